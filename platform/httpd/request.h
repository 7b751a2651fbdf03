// What a handler sees of one HTTP exchange: the request as received and the writer of the
// response. The server (server.h) builds both; tests and fuzzers may build a Request directly.
//
//   void serve(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r) {
//     w.header().set("Content-Type", "text/plain; charset=utf-8");
//     w.write("hello " + r.path);
//   }
#pragma once

#include <string>
#include <string_view>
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

struct Request {
  std::string method;      // as sent, letter case kept ("GET")
  std::string target;      // the raw request target: path and query exactly as received
  std::string path;        // the target's path, percent-decoded
  std::string rawQuery;    // the target's query after "?", not decoded; "" when none
  Headers headers;
  std::string body;
  std::string remoteAddr;  // the peer as "host:port" ("[::1]:5000"), IPv4-mapped addresses unmapped
};

// The response of one request. Headers may change until the status is written; the first
// write() sends status 200 when writeHeader() was not called.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Fixes the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  virtual bool headerWritten() const = 0;
};

}  // namespace platform::httpd
