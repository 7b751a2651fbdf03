// Internal to the server: where parked exchanges wait. One thread runs the I/O context that
// watches their sockets; a few worker threads write their replies.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::httpd::internal {

// What a stop must answer.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Answers the waiter as the server stops.
  virtual void stop() = 0;
};

class WaitingRoom {
 public:
  explicit WaitingRoom(std::size_t workers);
  // Ends the threads; the jobs still queued run first.
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // The context of every socket of the server; its thread runs the watches.
  boost::asio::io_context& io() { return io_; }
  // Runs `job` on a worker thread.
  void post(std::function<void()> job);
  // Files `waiter` for stopAll() until leave().
  void enter(const std::shared_ptr<Waiter>& waiter);
  void leave(const Waiter* waiter);
  // Calls stop() of every waiter filed now, and of every one filed from now on.
  void stopAll();
  bool stopping();

 private:
  void work();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  std::mutex mutex_;
  std::condition_variable jobsReady_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters_;
  bool stopping_ = false;
  bool quit_ = false;
  std::thread ioThread_;
  std::vector<std::thread> workers_;
};

}  // namespace platform::httpd::internal
