// The background task of the rotated-file handler: compresses rotated files and prunes old
// archives, one pass per rotated base name handed over.
//
//   internal::Housekeeper housekeeper(10);
//   housekeeper.handOver("/var/log/trov/log");   // returns at once; the pass runs later
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace logra::internal {

// Reports a failure of the log output on standard error: "ERROR: logra: <what>", then the
// frames of the caller's stack, each indented by three spaces.
void onErr(const std::string& what);

class Housekeeper {
 public:
  // At most `keep` - 1 archives of each base name stay after a pass; `keep` is at least 1.
  explicit Housekeeper(int keep);
  // Runs the passes still pending, then stops the task.
  ~Housekeeper();
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  // Asks for a pass over the rotated files of the active file `path`; never waits for a pass.
  void handOver(const std::string& path);

 private:
  void run();
  void pass(const std::string& path) const;

  const int keep_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> pending_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace logra::internal
