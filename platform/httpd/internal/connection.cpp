#include "platform/httpd/internal/connection.h"

#include "platform/httpd/internal/body_file.h"
#include "platform/stack/stack.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace platform::httpd::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request header fields may take this much in all (as much as common servers allow).
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// After an error answer, what the client still sends is read and dropped for at most this
// long, so that closing the socket does not reset the answer away before the client read it.
constexpr std::chrono::milliseconds kLinger{1000};

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDecimal(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isFieldName(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar); }

// A header value cannot end the field early: line breaks and NUL become spaces.
std::string fieldValue(std::string_view value) {
  std::string out(value);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return out;
}

// `text` for a log line: control bytes, which a decoded path or a raised text may hold, are
// shown as escapes so that they cannot end the line or forge another.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[u >> 4];
      out += kDigits[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The response writer of one request: everything is held until the handler returns.
class ConnectionWriter final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) {
      throw platform::stack::TracedError("httpd: invalid status code " + std::to_string(status));
    }
    status_ = status;
    sent_ = header_;
  }

  void write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (file_) throw platform::stack::TracedError("httpd: write after writeFile");
    body_.append(data);
  }

  bool headerWritten() const override { return status_ != 0; }

  void writeFile(const std::string& path) override {
    if (file_ || !body_.empty()) throw platform::stack::TracedError("httpd: writeFile after other body data");
    BodyFile opened(path);
    if (status_ == 0) writeHeader(200);
    beast::error_code ec;
    beast::file posix;
    posix.native_handle(opened.release());
    file_.emplace();
    file_->reset(std::move(posix), ec);
    if (ec) {
      file_.reset();
      throw FileError("read " + path + ": " + ec.message(), ec);
    }
  }

  int status() const { return status_; }
  const Headers& sentHeaders() const { return sent_; }
  std::string& body() { return body_; }
  std::optional<http::file_body::value_type>& file() { return file_; }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  std::optional<http::file_body::value_type> file_;
};

class Connection {
 public:
  Connection(tcp::socket& socket, Watchdog::Slot& slot, const ConnectionContext& context)
      : socket_(socket), slot_(slot), context_(context) {
    beast::error_code ec;
    peer_ = peerAddress(socket_.remote_endpoint(ec));
  }

  void run() {
    for (;;) {
      if (buffer_.size() == 0) {
        // Idle between requests: wait for the next one's first byte, at most one read time-out.
        // A draining server ends idle connections instead.
        if (!context_.watchdog.idle(slot_)) return;
        armIn(context_.options.readTimeout);
        beast::error_code ec;
        socket_.wait(tcp::socket::wait_read, ec);
        if (ec) return;
      }
      context_.watchdog.busy(slot_);
      if (!serveOne()) return;
    }
  }

 private:
  void armIn(std::chrono::milliseconds timeout) { context_.watchdog.arm(slot_, Watchdog::Clock::now() + timeout); }

  // Reads and answers one request; false when the connection must end.
  bool serveOne() {
    // One deadline for the whole request: a client that trickles bytes cannot extend it.
    armIn(context_.options.readTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's limit is applied once the path is known
    beast::error_code ec;
    http::read_header(socket_, buffer_, parser, ec);
    if (ec) return readFailed(ec);

    auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.remoteAddr = peer_;
    if (!splitTarget(request.target, request.path, request.rawQuery)) return answerAndClose(400, "400 Bad Request");
    for (const auto& field : message) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }

    Router::Match match = context_.router.lookup(request.path);
    std::uint64_t limit = match.bodyLimit();
    if (auto length = parser.content_length(); length && *length > limit) {
      return answerAndClose(413, "413 Request Entity Too Large");
    }
    if (!parser.is_done()) {
      parser.body_limit(limit);
      if (message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, message.version()};
        http::write(socket_, proceed, ec);
        if (ec) return false;
      }
      http::read(socket_, buffer_, parser, ec);
      if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
      if (ec) return readFailed(ec);
    }
    bool keepAlive = message.keep_alive();
    unsigned version = message.version();
    request.body = std::move(message.body());

    // The answer, handler included, must be written within the write time-out.
    armIn(context_.options.writeTimeout);
    ConnectionWriter writer;
    if (!runHandler(match, writer, request)) {
      ConnectionWriter failure;
      plainText(failure, 500, "500 Internal Server Error");
      send(failure, request.method == "HEAD", version, false);
      lingerClose();
      return false;
    }
    if (beast::iequals(writer.sentHeaders().get("Connection"), "close")) keepAlive = false;
    if (context_.watchdog.draining()) keepAlive = false;
    if (!send(writer, request.method == "HEAD", version, keepAlive)) return false;
    return keepAlive;
  }

  bool runHandler(const Router::Match& match, ConnectionWriter& writer, Request& request) {
    std::string failure;
    try {
      match.serve(writer, request);
      return true;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    context_.log(printable("httpd: handler of " + request.method + " " + request.path + " from " + peer_ +
                           " raised: " + failure));
    return false;
  }

  bool readFailed(const beast::error_code& ec) {
    // End of stream, a time-out or a reset: nobody is left to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    if (ec == http::error::header_limit) return answerAndClose(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
    return answerAndClose(400, "400 Bad Request");
  }

  bool answerAndClose(int status, std::string_view text) {
    armIn(context_.options.writeTimeout);
    ConnectionWriter writer;
    plainText(writer, status, text);
    send(writer, false, 11, false);
    lingerClose();
    return false;
  }

  void lingerClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    armIn(std::min(kLinger, context_.options.readTimeout));
    std::array<char, 16 * 1024> sink;
    while (!ec) socket_.read_some(asio::buffer(sink), ec);
  }

  template <class Body>
  void fillHeader(http::response<Body>& response, ConnectionWriter& writer, unsigned version, bool keepAlive) {
    auto status = static_cast<unsigned>(writer.status());
    response.version(version);
    response.result(status);
    if (http::obsolete_reason(http::int_to_status(status)) == "<unknown-status>") {
      response.reason("status code " + std::to_string(status));
    }
    for (const auto& [name, value] : writer.sentHeaders().fields()) {
      if (!isFieldName(name)) continue;
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      response.insert(name, fieldValue(value));
    }
    response.keep_alive(keepAlive);
  }

  // Writes the answer; false when the connection failed.
  bool send(ConnectionWriter& writer, bool head, unsigned version, bool keepAlive) {
    if (writer.status() == 0) writer.writeHeader(200);
    int status = writer.status();
    bool bodyless = status == 204 || status == 304;
    if (writer.file() && !bodyless) {
      http::response<http::file_body> response;
      fillHeader(response, writer, version, keepAlive);
      response.content_length(writer.file()->size());
      response.body() = std::move(*writer.file());
      return transmit(response, head);
    }
    http::response<http::string_body> response;
    fillHeader(response, writer, version, keepAlive);
    if (!bodyless) {
      std::string declared = writer.sentHeaders().get("Content-Length");
      if (head && writer.body().empty() && !declared.empty() && isDecimal(declared)) {
        response.set(http::field::content_length, declared);  // a HEAD answer may tell the length of what GET sends
      } else {
        response.content_length(writer.body().size());
      }
      if (!head) response.body() = std::move(writer.body());
    }
    return transmit(response, head);
  }

  // Writes `response`, only its header for a HEAD request; false when the connection failed.
  template <class Body>
  bool transmit(http::response<Body>& response, bool head) {
    beast::error_code ec;
    http::response_serializer<Body> serializer(response);
    if (head) {
      http::write_header(socket_, serializer, ec);
    } else {
      http::write(socket_, serializer, ec);
    }
    return !ec;
  }

  tcp::socket& socket_;
  Watchdog::Slot& slot_;
  const ConnectionContext& context_;
  std::string peer_;
  beast::flat_buffer buffer_;
};

}  // namespace

void serveConnection(tcp::socket& socket, Watchdog::Slot& slot, const ConnectionContext& context) {
  Connection(socket, slot, context).run();
}

std::string peerAddress(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(peer.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.empty() || target.front() != '/') return false;
  std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  rawQuery = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(rawPath.data(), rawPath.size()));
  if (!escaped) return false;
  path = escaped->decode();
  return true;
}

}  // namespace platform::httpd::internal
