// A TCP proxy on loopback in front of one server, which a test holds and releases: while held,
// it accepts connections but passes no byte in either direction, as a stopped server whose
// system still accepts does; once released, every byte kept back goes on. A fault point of real
// sockets for the peers of the service (the object store), without stopping a shared emulator.
//
//   trov::blackbox::StallingProxy proxy("127.0.0.2", 4568);   // then point the service at proxy.url()
//   proxy.hold();
//   ... requests of the service now wait on it; proxy.stalled() tells how many ...
//   proxy.release();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trov::blackbox {

class StallingProxy {
 public:
  // Listens on 127.0.0.1 at a free port; each connection it accepts is joined to a new
  // connection to `host`:`port`. Raises when it cannot listen.
  StallingProxy(std::string host, std::uint16_t port);
  // Closes every connection and waits for the threads that served them.
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Keeps back every byte from now on, until `release`.
  void hold();
  void release();
  // How many connections have bytes that the hold keeps back now.
  int stalled() const;

 private:
  void acceptLoop();
  void pump(int client);
  // Waits while the proxy is held; false once it is closing.
  bool passing();

  std::string host_;
  std::uint16_t upstreamPort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};  // readable once the proxy closes: ends every poll
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool closing_ = false;
  int stalled_ = 0;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace trov::blackbox
