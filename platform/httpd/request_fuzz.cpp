// Reads arbitrary bytes as what a client sent on a connection, the way the server reads a
// request through the parser's feed(): its header, its target, then its body. The first byte
// sets how many bytes each read brings. The request read (or its refusal, and whether it is the
// 501 of a coding not implemented) must not depend on how the bytes were split, and a request
// read must have one plain framing: chunked alone in HTTP/1.1, or one decimal length.
#include "platform/httpd/internal/request_parser.h"
#include "platform/httpd/internal/target.h"
#include "platform/httpd/internal/tokens.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace http = boost::beast::http;
using platform::httpd::Request;
using platform::httpd::internal::BodyBudget;
using platform::httpd::internal::RequestParser;

struct Outcome {
  enum { waiting, refused, notImplemented, badTarget, read } state = waiting;
  bool headerRead = false;
  std::size_t used = 0;  // the bytes the request took
  Request request;
};

bool same(const Request& a, const Request& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.rawQuery == b.rawQuery &&
         a.headers.fields() == b.headers.fields() && a.body == b.body.view();
}

// Reads one request from `input`, `step` bytes at a time.
Outcome readRequest(std::string_view input, std::size_t step) {
  static BodyBudget budget(std::uint64_t{1} << 30, std::chrono::milliseconds(0));
  Outcome out;
  RequestParser parser(out.request, budget);
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  std::size_t given = 0;
  auto more = [&] {
    if (given == input.size()) return false;
    std::size_t n = std::min(step, input.size() - given);
    auto room = buffer.prepare(n);
    std::copy_n(input.data() + given, n, static_cast<char*>(room.data()));
    buffer.commit(n);
    given += n;
    return true;
  };
  auto refusal = [&] { return parser.codingNotImplemented() ? Outcome::notImplemented : Outcome::refused; };
  boost::beast::error_code ec;
  while (!parser.is_header_done()) {
    if (!more()) return out;
    std::size_t used = parser.feed(buffer.data(), ec);
    buffer.consume(used);
    out.used += used;
    if (ec && ec != http::error::need_more) {
      out.state = refusal();
      return out;
    }
  }
  out.headerRead = true;
  if (!platform::httpd::internal::readTarget(out.request)) {
    out.state = Outcome::badTarget;
    return out;
  }
  parser.bodyPolicy(std::uint64_t{1} << 20, "/tmp");
  parser.eager(true);
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      std::size_t used = parser.feed(buffer.data(), ec);
      buffer.consume(used);
      out.used += used;
      if (parser.is_done()) break;
      if (ec && ec != http::error::need_more) {
        out.state = refusal();
        return out;
      }
    }
    if (!more()) return out;
  }
  out.request.body = parser.takeBody();
  out.state = Outcome::read;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 16;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = readRequest(input, input.size() + 1);
  Outcome split = readRequest(input, step);
  // A fault of the header may be found only once the header's end came: read in pieces, the
  // parser may wait for that end where, read whole, it refused at once. Past the header,
  // nothing waits that would be refused.
  bool deferred = whole.state == Outcome::refused && !whole.headerRead && split.state == Outcome::waiting &&
                  !split.headerRead;
  if (whole.state != split.state && !deferred) std::abort();
  if (whole.state != Outcome::read) return 0;
  if (whole.used != split.used || !same(whole.request, split.request)) std::abort();

  const Request& r = whole.request;
  auto codings = r.headers.values("Transfer-Encoding");
  auto lengths = r.headers.values("Content-Length");
  if (!codings.empty()) {
    if (codings.size() != 1 || !platform::httpd::equalsIgnoreCase(codings[0], "chunked") || !lengths.empty()) {
      std::abort();
    }
  }
  if (lengths.size() > 1) std::abort();
  if (lengths.size() == 1) {
    const std::string& text = lengths[0];
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (!platform::httpd::internal::isDecimal(text) || error != std::errc() || end != text.data() + text.size() ||
        length != r.body.size()) {
      std::abort();
    }
  }
  if (r.target.empty() || r.target.front() != '/' || r.path.empty() || r.path.front() != '/') std::abort();
  return 0;
}
