#include "platform/httpd/internal/connection.h"

#include "platform/httpd/exchange.h"
#include "platform/httpd/internal/body_file.h"
#include "platform/httpd/internal/target.h"
#include "platform/httpd/internal/tokens.h"
#include "platform/stack/stack.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>

namespace platform::httpd::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Response bodies sent from (a stretch of) a file.
using WindowBody = http::basic_file_body<WindowFile>;

// Request header fields may take this much in all (as much as common servers allow).
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// A connection keeps the buffer of its last reply body for the next one up to this capacity.
constexpr std::size_t kKeptReplyBuffer = 64 << 10;
// After an error answer, what the client still sends is read and dropped for at most this
// long, so that closing the socket does not reset the answer away before the client read it.
constexpr std::chrono::milliseconds kLinger{1000};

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

void armIn(Link& link, std::chrono::milliseconds timeout) { Watchdog::arm(link.slot, Watchdog::Clock::now() + timeout); }

class Exchange;

// The response writer of one request: everything is held until the handler returns.
class ConnectionWriter final : public ResponseWriter {
 public:
  explicit ConnectionWriter(const ConnectionContext* context = nullptr) : context_(context) {}

  // Once the status is written the fields sent are fixed: later changes go to a copy of them,
  // made only when a handler asks for the fields that late.
  Headers& header() override {
    if (status_ == 0) return header_;
    if (!late_) late_.emplace(header_);
    return *late_;
  }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) {
      throw platform::stack::TracedError("httpd: invalid status code " + std::to_string(status));
    }
    status_ = status;
  }

  void write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (file_) throw platform::stack::TracedError("httpd: write after writeFile");
    body_.append(data);
  }

  bool headerWritten() const override { return status_ != 0; }

  void writeFile(const std::string& path) override { writeFilePart(path, 0, kWholeFile); }

  void writeFilePart(const std::string& path, std::uint64_t offset, std::uint64_t length) override {
    if (file_ || !body_.empty()) throw platform::stack::TracedError("httpd: writeFile after other body data");
    BodyFile opened(path);
    std::uint64_t size = opened.size();
    offset = std::min(offset, size);
    length = std::min(length, size - offset);
    if (status_ == 0) writeHeader(200);
    beast::error_code ec;
    file_.emplace();
    file_->reset(WindowFile(opened.release(), offset, length), ec);
    if (ec) {
      file_.reset();
      throw FileError("read " + path + ": " + ec.message(), ec);
    }
  }

  std::shared_ptr<ParkedExchange> park(ParkOptions options) override;

  int status() const { return status_; }
  const Headers& sentHeaders() const { return header_; }
  std::string& body() { return body_; }
  std::optional<WindowBody::value_type>& file() { return file_; }
  const std::shared_ptr<Exchange>& parked() const { return parked_; }
  // Once the exchange holds this writer: it must not hold itself.
  void forgetParked() { parked_.reset(); }

 private:
  const ConnectionContext* context_;
  Headers header_;
  std::optional<Headers> late_;
  int status_ = 0;
  std::string body_;
  std::optional<WindowBody::value_type> file_;
  std::shared_ptr<Exchange> parked_;
};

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

// Writes `response`, only its header for a HEAD request; false when the connection failed.
template <class Body>
bool transmit(tcp::socket& socket, http::response<Body>& response, bool head) {
  beast::error_code ec;
  http::response_serializer<Body> serializer(response);
  if (head) {
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, serializer, ec);
  }
  return !ec;
}

// Appends one header field, its value unable to end the field early.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  std::size_t start = out.size();
  out += value;
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  out += "\r\n";
}

// The head of a reply held in memory, as Beast's serializer writes it for fillHeader()'s
// response: status line, the writer's fields in order, Connection as keep-alive needs it,
// Content-Length. Built in `out`, whose capacity serves the connection's next reply too.
void buildHead(std::string& out, ConnectionWriter& writer, bool head, unsigned version, bool keepAlive) {
  auto status = static_cast<unsigned>(writer.status());
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  auto reason = http::obsolete_reason(http::int_to_status(status));
  if (reason == "<unknown-status>") {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  std::string_view declared;
  for (const auto& [name, value] : writer.sentHeaders().fields()) {
    if (!isFieldName(name)) continue;
    if (beast::iequals(name, "Content-Length")) {
      if (declared.empty()) declared = value;
      continue;
    }
    if (beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) continue;
    appendField(out, name, value);
  }
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  if (writer.status() != 204 && writer.status() != 304) {
    if (head && writer.body().empty() && isDecimal(declared)) {
      appendField(out, "Content-Length", declared);  // a HEAD answer may tell the length of what GET sends
    } else {
      appendField(out, "Content-Length", std::to_string(writer.body().size()));
    }
  }
  out += "\r\n";
}

// Writes the answer, its head built in `scratch`; false when the connection failed.
bool send(tcp::socket& socket, ConnectionWriter& writer, bool head, unsigned version, bool keepAlive,
          std::string& scratch) {
  if (writer.status() == 0) writer.writeHeader(200);
  int status = writer.status();
  bool bodyless = status == 204 || status == 304;
  if (writer.file() && !bodyless) {
    http::response<WindowBody> response;
    fillHeader(response, writer, version, keepAlive);
    response.content_length(writer.file()->size());
    response.body() = std::move(*writer.file());
    return transmit(socket, response, head);
  }
  buildHead(scratch, writer, head, version, keepAlive);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(scratch), asio::const_buffer()};
  if (!head && !bodyless) buffers[1] = asio::buffer(writer.body());
  beast::error_code ec;
  asio::write(socket, buffers, ec);
  return !ec;
}

bool send(tcp::socket& socket, ConnectionWriter& writer, bool head, unsigned version, bool keepAlive) {
  std::string scratch;
  return send(socket, writer, head, version, keepAlive, scratch);
}

void lingerClose(Link& link, const ConnectionContext& context) {
  beast::error_code ec;
  link.socket.shutdown(tcp::socket::shutdown_send, ec);
  armIn(link, std::min(kLinger, context.options.readTimeout));
  std::array<char, 16 * 1024> sink;
  while (!ec) link.socket.read_some(asio::buffer(sink), ec);
}

// Runs `answer`; false (logged, naming the request that `what` gives) when it raised.
template <class What, class Body>
bool runAnswer(const ConnectionContext& context, const What& what, const std::string& peer, const Body& answer) {
  std::string failure;
  try {
    answer();
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  context.log(printable("httpd: handler of " + what() + " from " + peer + " raised: " + failure));
  return false;
}

// A parked exchange: owned by the handler's handle, the waiting room's watch and the worker
// job, whichever runs last.
class Exchange final : public ParkedExchange, public Waiter, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const ConnectionContext& context, ParkOptions options) : context_(context), options_(std::move(options)) {}

  // Called by the connection once the handler returned: the exchange takes the link over.
  void attach(std::unique_ptr<Link> link, ConnectionWriter writer, std::string what, bool head, unsigned version,
              bool keepAlive) {
    std::unique_lock lock(mutex_);
    link_ = std::move(link);
    writer_ = std::move(writer);
    writer_.forgetParked();
    what_ = std::move(what);
    head_ = head;
    version_ = version;
    keepAlive_ = keepAlive;
    Watchdog::busy(link_->slot);
    if (state_ == State::resumeAsked) {
      state_ = State::resuming;
      lock.unlock();
      reply();  // resumed before the handler returned: still on the connection's thread
      return;
    }
    state_ = State::parked;
    lock.unlock();
    auto self = shared_from_this();
    context_.waitingRoom.enter(self);
    asio::post(context_.waitingRoom.io(), [self] { self->watch(); });
  }

  bool resume(Answer answer) override {
    std::unique_lock lock(mutex_);
    if (state_ == State::handler) {
      answer_ = std::move(answer);
      state_ = State::resumeAsked;
      return true;
    }
    if (state_ != State::parked) return false;
    answer_ = std::move(answer);
    state_ = State::resuming;
    lock.unlock();
    leaveRoom();
    return true;
  }

  void stop() override {
    std::unique_lock lock(mutex_);
    if (state_ != State::parked) return;
    answer_ = options_.onStop ? options_.onStop : Answer([](ResponseWriter& w) {
      plainText(w, 503, "503 Service Unavailable");
    });
    keepAlive_ = false;
    state_ = State::resuming;
    lock.unlock();
    leaveRoom();
  }

 private:
  enum class State { handler, resumeAsked, parked, resuming, done };

  // On the waiting-room thread: waits for the socket to turn readable, which while no request
  // is due means the client hung up (or the watchdog shut the socket down at the deadline).
  void watch() {
    std::lock_guard lock(mutex_);
    if (state_ != State::parked) return;
    auto self = shared_from_this();
    link_->socket.async_wait(tcp::socket::wait_read, [self](const beast::error_code& ec) { self->readable(ec); });
  }

  void readable(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::unique_lock lock(mutex_);
    if (state_ != State::parked) return;
    char probe = 0;
    ssize_t n = ::recv(link_->socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // the client sent its next request already: it is still there
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      auto self = shared_from_this();
      link_->socket.async_wait(tcp::socket::wait_read, [self](const beast::error_code& e) { self->readable(e); });
      return;
    }
    state_ = State::done;
    std::unique_ptr<Link> link = std::move(link_);
    lock.unlock();
    context_.waitingRoom.leave(this);
    if (options_.onHangUp) {
      try {
        options_.onHangUp();
      } catch (...) {
        context_.log("httpd: the hang-up callback of " + printable(what_) + " raised");
      }
    }
    endLink(std::move(link), context_.watchdog);
  }

  // Stops the watch (on its own thread, the only one touching the socket while parked), then
  // has a worker write the reply.
  void leaveRoom() {
    context_.waitingRoom.leave(this);
    auto self = shared_from_this();
    asio::post(context_.waitingRoom.io(), [self] {
      beast::error_code ignored;
      self->link_->socket.cancel(ignored);
      self->context_.waitingRoom.post([self] { self->reply(); });
    });
  }

  void reply() {
    ConnectionWriter& writer = writer_;
    Answer answer = std::move(answer_);
    bool ok = runAnswer(context_, [&] { return what_; }, link_->peer, [&] { answer(writer); });
    std::unique_ptr<Link> link;
    {
      std::lock_guard lock(mutex_);
      state_ = State::done;
      link = std::move(link_);
    }
    bool keepAlive = keepAlive_ && ok && !context_.watchdog.draining() &&
                     !beast::iequals(writer.sentHeaders().get("Connection"), "close");
    // The reply gets a whole write time-out of its own, however long it was parked.
    armIn(*link, context_.options.writeTimeout);
    if (!ok) {
      ConnectionWriter failure;
      plainText(failure, 500, "500 Internal Server Error");
      send(link->socket, failure, head_, version_, false);
      lingerClose(*link, context_);
    } else if (!send(link->socket, writer, head_, version_, keepAlive, link->head)) {
      keepAlive = false;
    }
    if (keepAlive) {
      context_.handBack(std::move(link));
    } else {
      endLink(std::move(link), context_.watchdog);
    }
  }

  const ConnectionContext& context_;
  const ParkOptions options_;
  std::mutex mutex_;
  State state_ = State::handler;
  Answer answer_;
  std::unique_ptr<Link> link_;
  ConnectionWriter writer_;
  std::string what_;
  bool head_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = false;
};

std::shared_ptr<ParkedExchange> ConnectionWriter::park(ParkOptions options) {
  if (context_ == nullptr) throw platform::stack::TracedError("httpd: this response cannot be parked");
  if (parked_) throw platform::stack::TracedError("httpd: the exchange is parked already");
  parked_ = std::make_shared<Exchange>(*context_, std::move(options));
  return parked_;
}

// 1 when `fd` turned readable (or hung up) within `timeout`, 0 when it did not, -1 on error.
int waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n;
  }
}

// Reads through the parser's feed() until the request's header is read, or with `whole` the
// request: like http::read_header and http::read, but what feed() refuses ends the read at
// once, not at the read time-out.
void readRequest(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool whole,
                 beast::error_code& ec) {
  parser.eager(whole);
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.feed(buffer.data(), ec));
      if (ec && ec != http::error::need_more) return;
      if (whole ? parser.is_done() : parser.is_header_done()) {
        ec = {};
        return;
      }
    }
    std::size_t size = beast::read_size(buffer, 64 << 10);
    if (size == 0) {
      ec = http::error::buffer_overflow;
      return;
    }
    std::size_t n = socket.read_some(buffer.prepare(size), ec);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) return;
  }
}

// An idle keep-alive connection waiting in the waiting room for its next request, without a
// thread. Its slot is parked: the idle deadline is kept by a timer of the reactor instead of
// the watchdog's sweep. The deadline, a drain or a stop shut the socket down, which ends the
// wait.
class IdleWait : public std::enable_shared_from_this<IdleWait> {
 public:
  IdleWait(std::unique_ptr<Link> link, const ConnectionContext& context)
      : link_(std::move(link)), context_(context), deadline_(context.waitingRoom.io()) {}

  void start() {
    context_.watchdog.park(link_->slot);
    auto self = shared_from_this();
    asio::post(context_.waitingRoom.io(), [self] {
      self->timeOut();
      self->wait();
    });
  }

 private:
  // Everything below runs on the reactor's one thread, the only one touching the link now.
  void timeOut() {
    std::int64_t at = link_->slot.deadline.load(std::memory_order_relaxed);
    if (at == 0) return;
    deadline_.expires_at(Watchdog::Clock::time_point(Watchdog::Clock::duration(at)));
    auto self = shared_from_this();
    deadline_.async_wait([self](const beast::error_code& ec) {
      if (!ec && self->link_) ::shutdown(self->link_->socket.native_handle(), SHUT_RDWR);
    });
  }

  void wait() {
    auto self = shared_from_this();
    link_->socket.async_wait(tcp::socket::wait_read, [self](const beast::error_code&) { self->readable(); });
  }

  void readable() {
    char probe = 0;
    ssize_t n = ::recv(link_->socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return wait();
    deadline_.cancel();
    if (n > 0) {
      // The next request: a thread again, timed by the sweep again.
      context_.watchdog.unpark(link_->slot);
      return context_.handBack(std::move(link_));
    }
    endLink(std::move(link_), context_.watchdog);
  }

  std::unique_ptr<Link> link_;
  const ConnectionContext& context_;
  asio::steady_timer deadline_;
};

class Connection {
 public:
  Connection(std::unique_ptr<Link> link, const ConnectionContext& context) : link_(std::move(link)), context_(context) {}

  void run() {
    for (;;) {
      if (link_->buffer.size() == 0) {
        // Idle between requests: wait for the next one's first byte, at most one read time-out.
        // A draining server ends idle connections instead.
        if (!context_.watchdog.idle(link_->slot)) break;
        armIn(*link_, context_.options.readTimeout);
        int ready = waitReadable(link_->socket.native_handle(), context_.options.idleLinger);
        if (ready < 0) break;
        if (ready == 0) {
          // An idle connection holds no reply buffers: thousands may wait.
          std::string().swap(link_->head);
          std::string().swap(link_->body);
          std::make_shared<IdleWait>(std::move(link_), context_)->start();
          return;
        }
      }
      Watchdog::busy(link_->slot);
      if (!serveOne()) break;
      if (!link_) return;  // parked: the exchange has the link now
    }
    endLink(std::move(link_), context_.watchdog);
  }

 private:
  // Reads and answers one request; false when the connection must end.
  bool serveOne() {
    // One deadline for the whole request from its first byte: a client that trickles bytes
    // cannot extend it, and its headers must come sooner still.
    const auto start = Watchdog::Clock::now();
    const auto& options = context_.options;
    Watchdog::arm(link_->slot, start + std::min(options.headerTimeout, options.readTimeout));
    Request request;
    RequestParser parser(request, context_.budget);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's limit is applied once the path is known
    beast::error_code ec;
    readRequest(link_->socket, link_->buffer, parser, false, ec);
    if (ec) return readFailed(ec, parser);

    request.remoteAddr = link_->peer;
    if (!readTarget(request)) return answerAndClose(400, "400 Bad Request");
    Router::Match match = context_.router.lookup(request.path);
    const RouteOptions& route = match.options();
    if (auto length = parser.content_length(); length && *length > route.bodyLimit) {
      return answerAndClose(413, "413 Request Entity Too Large");
    }
    if (!parser.is_done()) {
      Watchdog::arm(link_->slot, start + options.readTimeout);
      parser.body_limit(route.bodyLimit);
      parser.bodyPolicy(route.spillAbove, options.spillDirectory);
      if (parser.httpVersion() >= 11 && beast::iequals(request.headers.get("Expect"), "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, parser.httpVersion()};
        http::write(link_->socket, proceed, ec);
        if (ec) return false;
      }
      readRequest(link_->socket, link_->buffer, parser, true, ec);
      if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
      if (ec == asio::error::no_buffer_space) return bodyRefused(parser);
      if (ec) return readFailed(ec, parser);
    }
    try {
      request.body = parser.takeBody();
    } catch (const std::exception& e) {
      context_.log(std::string(e.what()));
      return answerAndClose(503, "503 Service Unavailable");
    }
    bool keepAlive = parser.keep_alive();
    unsigned version = parser.httpVersion();
    bool head = request.method == "HEAD";

    // The handler runs untimed: it is bounded by its own peers' time-outs, and cutting the
    // socket under it would only lose an answer it is about to give. The write time-out
    // starts once it returned and covers the writing alone.
    const auto requestRead = Watchdog::Clock::now();
    Watchdog::disarm(link_->slot);
    ConnectionWriter writer(&context_);
    writer.body().swap(link_->body);  // the buffer of the connection's last reply
    auto what = [&] { return request.method + " " + request.path; };
    if (!runAnswer(context_, what, link_->peer, [&] { match.serve(writer, request); })) {
      armIn(*link_, options.writeTimeout);
      ConnectionWriter failure;
      plainText(failure, 500, "500 Internal Server Error");
      send(link_->socket, failure, head, version, false);
      lingerClose(*link_, context_);
      return false;
    }
    if (auto parked = writer.parked()) {
      // A parked exchange waits at most one write time-out from the end of its request.
      Watchdog::arm(link_->slot, requestRead + options.writeTimeout);
      parked->attach(std::move(link_), std::move(writer), what(), head, version, keepAlive);
      return true;
    }
    // The handler is done with the body: it leaves the budget before the answer goes out, so
    // that a client which has read the answer finds the room again.
    request.body = Body();
    parser.releaseBudget();
    if (beast::iequals(writer.sentHeaders().get("Connection"), "close")) keepAlive = false;
    if (context_.watchdog.draining()) keepAlive = false;
    armIn(*link_, options.writeTimeout);
    bool sent = send(link_->socket, writer, head, version, keepAlive, link_->head);
    keepBuffer(writer.body());
    return sent && keepAlive;
  }

  // Keeps `body`'s capacity for the connection's next reply unless a large reply grew it.
  void keepBuffer(std::string& body) {
    if (body.capacity() > kKeptReplyBuffer) return;
    body.clear();
    link_->body.swap(body);
  }

  bool bodyRefused(const RequestParser& parser) {
    if (!parser.overBudget()) context_.log("httpd: request body from " + link_->peer + ": " + parser.spillError());
    return answerAndClose(503, "503 Service Unavailable");
  }

  bool readFailed(const beast::error_code& ec, const RequestParser& parser) {
    // End of stream, a time-out or a reset: nobody is left to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    if (parser.codingNotImplemented()) return answerAndClose(501, "501 Not Implemented");
    if (ec == http::error::header_limit) return answerAndClose(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
    return answerAndClose(400, "400 Bad Request");
  }

  bool answerAndClose(int status, std::string_view text) {
    armIn(*link_, context_.options.writeTimeout);
    ConnectionWriter writer;
    plainText(writer, status, text);
    send(link_->socket, writer, false, 11, false);
    lingerClose(*link_, context_);
    return false;
  }

  std::unique_ptr<Link> link_;
  const ConnectionContext& context_;
};

}  // namespace

void serveConnection(std::unique_ptr<Link> link, const ConnectionContext& context) {
  Connection(std::move(link), context).run();
}

void endLink(std::unique_ptr<Link> link, Watchdog& watchdog) {
  // Unwatched before the descriptor is closed: the watchdog can never shut down a descriptor
  // number that a new connection has taken meanwhile.
  watchdog.unwatch(link->slot);
  beast::error_code ec;
  link->socket.shutdown(tcp::socket::shutdown_both, ec);
  link->socket.close(ec);
  link.reset();
  // The last touch of the server: once every link left, stop() may destroy it.
  watchdog.leave();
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

}  // namespace platform::httpd::internal
