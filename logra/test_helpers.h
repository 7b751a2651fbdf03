// Helpers of the module's tests: a handler that keeps the records it receives, and a fixed
// local time zone for the duration of a test.
//
//   CapturedRecords captured;          // installed as the output until it goes out of scope
//   logra::Log("x");  captured.items().size() == 1
#pragma once

#include "logra/item.h"
#include "logra/log.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace logra_test {

class CaptureHandler : public logra::Handler {
 public:
  void Emit(logra::LogItem& item) override {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
  }
  std::vector<logra::LogItem> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logra::LogItem> items_;
};

// Installs a CaptureHandler as the output and puts the previous output back at the end.
class CapturedRecords {
 public:
  CapturedRecords() : handler_(std::make_shared<CaptureHandler>()), previous_(logra::SetOutput(handler_)) {}
  ~CapturedRecords() { logra::SetOutput(previous_); }
  CapturedRecords(const CapturedRecords&) = delete;
  CapturedRecords& operator=(const CapturedRecords&) = delete;

  std::vector<logra::LogItem> items() const { return handler_->items(); }

 private:
  std::shared_ptr<CaptureHandler> handler_;
  std::shared_ptr<logra::Handler> previous_;
};

// The record as Flush writes it, without the leading "- <time>: ".
inline std::string body(const logra::LogItem& item) {
  std::ostringstream out;
  logra::Flush(item, out);
  std::string text = out.str();
  auto colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// Sets the TZ variable (a POSIX zone such as "CST-8") while it lives.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace logra_test
