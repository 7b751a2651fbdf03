// What a handler sees of one HTTP exchange: the request as received and the writer of the
// response. The server (server.h) builds both; tests and fuzzers may build a Request directly.
//
//   void serve(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r) {
//     w.header().set("Content-Type", "text/plain; charset=utf-8");
//     w.write("hello " + r.path);
//   }
#pragma once

#include "platform/httpd/body.h"
#include "platform/httpd/exchange.h"
#include "platform/stack/stack.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::httpd {

// Header fields in the order received; names compare without regard to letter case.
class Headers {
 public:
  // Appends one field.
  void add(std::string name, std::string value);
  // Replaces every field named `name` by one field.
  void set(std::string name, std::string value);
  // Removes every field named `name`.
  void remove(std::string_view name);
  // The value of the first field named `name`, or "" when there is none.
  std::string get(std::string_view name) const;
  // The values of every field named `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  using Field = std::pair<std::string, std::string>;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// True when `a` and `b` are equal ignoring ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Memory that serving a request holds besides its body (the fields of a parsed form), counted
// with the bodies held in memory against the server's budget; what is still taken when the
// request ends is given back then.
class MemoryCharge {
 public:
  virtual ~MemoryCharge() = default;
  // Counts `n` more bytes; false (counting nothing) when the budget has no room for them. The
  // server's charge, short of room, may first wait a bounded time for room to be given back
  // (ServerOptions::bodyMemoryWait): call it holding no lock and no other resource.
  virtual bool take(std::uint64_t n) = 0;
  // Gives back `n` of the bytes taken, once they are freed.
  virtual void give(std::uint64_t n) = 0;
};

struct Request {
  std::string method;      // as sent, letter case kept ("GET")
  std::string target;      // the raw request target: path and query exactly as received (of an
                           // absolute-form target, what follows its authority, which is Host)
  std::string path;        // the target's path, percent-decoded
  std::string rawQuery;    // the target's query after "?", not decoded; "" when none
  Headers headers;
  Body body;               // in memory, or in a temporary file when the route spills it
  std::string remoteAddr;  // the peer as "host:port" ("[::1]:5000"), IPv4-mapped addresses unmapped
  // Where readers of the body count what they hold; null outside a server (nothing counted).
  std::shared_ptr<MemoryCharge> memory;
};

// The response of one request. Headers may change until the status is written; the first
// write() sends status 200 when writeHeader() was not called.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Fixes the status (200 to 999); later calls are ignored.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  virtual bool headerWritten() const = 0;
  // Sends the regular file at `path` whole as (the rest of) the body, without holding it in
  // memory where the writer can; raises FileError, before anything is written, when the file
  // cannot be opened or is not a regular file. This default copies the file through write().
  virtual void writeFile(const std::string& path);
  // Like writeFile(), but sends only the `length` bytes from `offset` on (cut to what the file
  // holds). This default reads the stretch through write().
  virtual void writeFilePart(const std::string& path, std::uint64_t offset, std::uint64_t length);
  // Parks the exchange (exchange.h): once the handler returns its thread is free, and the reply
  // is written by the handle's resume(). Raises platform::stack::TracedError where the writer
  // cannot park (this default: writers outside the server, compressing writers).
  virtual std::shared_ptr<ParkedExchange> park(ParkOptions options);
};

// The `length` of writeFilePart() that stands for the rest of the file.
inline constexpr std::uint64_t kWholeFile = UINT64_MAX;

// A file that writeFile() could not send; `code()` tells a missing file
// (std::errc::no_such_file_or_directory) from other failures.
class FileError : public platform::stack::TracedError {
 public:
  FileError(const std::string& message, std::error_code code);
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// Answers `status` with `text` as the whole plain-text body ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff").
void plainText(ResponseWriter& w, int status, std::string_view text);

// Answers a redirect with `status` (301, 302, 303, 307 or 308) to `location`.
void redirect(ResponseWriter& w, std::string_view location, int status);

}  // namespace platform::httpd
