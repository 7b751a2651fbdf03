// One client connection to the server, opened as utf8mb4 with found rows reported.
#pragma once

#include "rowkit/operator.h"
#include "rowkit/pool.h"

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

struct st_mysql;

namespace rowkit::internal {

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects; raises `DbError` when the server cannot be reached or refuses the login.
  static std::unique_ptr<Conn> open(const ConnParams& params);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with its arguments; raises `DbError` (and marks the connection broken
  // when the failure lies in the connection itself).
  Result exec(std::string_view query, std::span<const Value> args);
  Rows query(std::string_view query, std::span<const Value> args);

  // True once a failure showed that the connection cannot be used again.
  bool broken() const { return broken_; }
  // For an idle connection: false when the server closed it or sent something unasked.
  bool stillOpen();

  const Clock::time_point openedAt = Clock::now();
  Clock::time_point idleSince = openedAt;

 private:
  explicit Conn(st_mysql* m) : m_(m) {}
  void run(std::string_view query, std::span<const Value> args);
  [[noreturn]] void fail();

  st_mysql* m_;
  bool broken_ = false;
};

}  // namespace rowkit::internal
