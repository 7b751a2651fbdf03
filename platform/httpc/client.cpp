/*
 * Makes outgoing HTTP requests with libcurl in three ways: call() collects a limited reply in
 * memory, fetch() follows redirects and lets the caller judge each address before connecting, and
 * stream() sends a file and hands the reply on piece by piece. Each one sets up a handle, runs it
 * through perform() and then turns what the callbacks recorded into a Response or an exception.
 * The callbacks never throw through curl: they store the failure, end the transfer, and the caller
 * raises it afterwards. call() and stream() share one handle per thread, while fetch() uses a
 * handle of its own.
 */
#include "platform/httpc/client.h"

#include "platform/httpc/url.h"
#include "platform/stack/stack.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <cerrno>
#include <exception>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace platform::httpc {

namespace {

// One easy handle per thread, reused so that connections to a peer stay open between calls.
CURL* threadHandle() {
  // Threads may arrive here together, and the global set-up must have finished before any of them
  // creates a handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  };
  // The handle and its open connections live until the thread ends. Only one transfer can run on
  // it at a time, so a room or sink callback must not start another request on the same thread.
  thread_local Handle handle;
  if (handle.curl == nullptr) throw platform::stack::TracedError("httpc: cannot create a curl handle");
  // Clears the options of the previous call but keeps the open connections, so each caller has to
  // set everything it needs.
  curl_easy_reset(handle.curl);
  return handle.curl;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A field name is a non-empty token without separators; a value holds no CR, LF or NUL.
bool validField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  // The explicit length 3 makes the NUL part of the set; as a plain C string the set would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void append(Slist& list, const std::string& line) {
  // On failure curl leaves the old list as it was, and `list` still owns and frees it.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw platform::stack::TracedError("httpc: out of memory");
  // The grown list usually has the same head as the old one, so ownership is let go first; a plain
  // reset() would free the nodes that `grown` points to.
  list.release();
  list.reset(grown);
}

// What the write callback fills: the body, up to the limit, in the room it is given.
struct BodySink {
  std::string& body;
  std::uint64_t limit;
  bool over = false;
  CURL* curl = nullptr;
  const BodyRoom* room = nullptr;
  std::uint64_t granted = 0;
  std::exception_ptr roomFailure;
};

constexpr std::uint64_t kFirstRoom = std::uint64_t{1} << 20;

// Makes the body's capacity at least `need` bytes within the room it is given.
void growBody(BodySink& sink, std::uint64_t need) {
  std::uint64_t target = need;
  // The first piece of the body has arrived, so the reply's headers are in and a Content-Length,
  // if sent, is known. Reserving that length at once avoids later moves; without one (-1) the
  // start is 1 MiB.
  if (sink.granted == 0) {
    curl_off_t length = -1;
    curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    target = std::max(need, length >= 0 ? static_cast<std::uint64_t>(length) : kFirstRoom);
  } else {
    // Doubling keeps the number of moves small: without a Content-Length the capacity goes 1 MiB,
    // 2 MiB, 4 MiB and so on.
    target = std::max(need, 2 * sink.granted);
  }
  // Never reserves past the limit unless `need` itself asks for it: with a limit of 3 MiB, the
  // step from 2 MiB goes to 3 and not to 4.
  target = std::min(target, std::max(need, sink.limit));
  std::uint64_t now = sink.body.capacity();
  // While the body moves, the old bytes and the new ones are both held.
  (*sink.room)(now + target);
  sink.body.reserve(static_cast<std::size_t>(target));
  (*sink.room)(target);
  // Set only once the room was given and the memory reserved; if either throws, the old grant
  // stands.
  sink.granted = target;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  // Compares with what is left rather than adding, so nothing can overflow, and the min() keeps
  // the subtraction from going below zero. With a limit of 10 and 8 bytes held, a piece of 2 fits
  // and one of 3 does not.
  if (n > sink->limit - std::min<std::uint64_t>(sink->limit, sink->body.size())) {
    sink->over = true;
    return 0;  // any count but n makes curl end the transfer
  }
  if (sink->room != nullptr && *sink->room && sink->body.size() + n > sink->granted) {
    try {
      growBody(*sink, sink->body.size() + n);
    } catch (...) {
      // An exception must not unwind through curl's C code; call() rethrows this one after the
      // transfer.
      sink->roomFailure = std::current_exception();
      return 0;
    }
  }
  sink->body.append(data, n);
  return n;
}

// The header lines of a request: exactly the caller's fields.
Slist headerLines(const Headers& headers) {
  Slist lines;
  for (const auto& [name, value] : headers.fields()) {
    // A line break would end the field early and let a value add fields of its own.
    if (!validField(name, value)) throw platform::stack::TracedError("httpc: invalid header field '" + name + "'");
    // In curl's list "Name;" sends a field with an empty value, whereas "Name:" would remove the
    // field.
    append(lines, value.empty() ? name + ";" : name + ": " + value);
  }
  // Nothing the caller did not ask for: no form type of curl's own, no waiting for 100 Continue.
  if (!headers.has("Content-Type")) append(lines, "Content-Type:");
  // A name with nothing after the colon tells curl to leave out the field it would add by itself.
  if (!headers.has("Expect")) append(lines, "Expect:");
  return lines;
}

// Runs the prepared transfer with exactly the caller's header fields; the handle keeps no
// pointer into this call afterwards.
CURLcode perform(CURL* curl, const Headers& headers) {
  Slist lines = headerLines(headers);
  // curl keeps only the pointer, so `lines` has to outlive the transfer, and the option is cleared
  // before the list is freed on return.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());
  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // The buffer is a local array of the caller, while the thread's handle lives on.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return code;
}

// The reason phrase of a status line "HTTP/1.1 503 Service Unavailable" (empty when none).
std::string_view reasonOf(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view rest = line.substr(space + 1);  // "503 Service Unavailable"
  std::size_t after = rest.find(' ');
  // A status line may end with its code, as in "HTTP/2 503"; the reason stays empty and
  // takeStatus() fills in the standard one.
  if (after == std::string_view::npos) return {};
  rest = rest.substr(after + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  // curl passes one complete header line per call, with its line end and without a terminating
  // NUL.
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 100 Continue).
    response->headers = Headers();
    response->reason = std::string(reasonOf(line));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response->headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other count would make curl fail the transfer, so lines that are neither a status nor a
  // field, such as the blank one at the end, are accepted too.
  return size * count;
}

// The failure text of curl, without anything of the URL's query.
std::string failureText(const std::string& url, CURLcode code, const char* detail) {
  // curl leaves the buffer empty when it has no detail; its general text for the code is used
  // then.
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  std::size_t question = url.find('?');
  if (question != std::string::npos && question + 1 < url.size()) {
    std::string query = url.substr(question + 1);
    for (std::size_t at; (at = text.find(query)) != std::string::npos;) text.replace(at, query.size(), "...");
  }
  return text;
}

}  // namespace

std::string standardReason(int status) {
  // The registered codes with their phrases (RFC 9110 and the RFCs that added codes since).
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto found = phrases.find(status);
  // A code that is not in the table gives an empty string, which statusLine() shows as the bare
  // number.
  return found == phrases.end() ? std::string() : std::string(found->second);
}

namespace {

void takeStatus(CURL* curl, Response& response) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  // The phrase the server sent wins over the standard one. This runs after the transfer, when
  // onHeader() has seen the last status line.
  if (response.reason.empty()) response.reason = standardReason(response.status);
}

}  // namespace

std::string Response::statusLine() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

Response call(std::string_view method, const std::string& url, std::chrono::milliseconds timeout,
              const Headers& headers, std::string_view body, std::uint64_t replyLimit, const BodyRoom& room) {
  std::string shown = std::string(method) + " " + redactedUrl(url);
  // curl takes a time-out of 0 as no time-out at all, so it is refused here.
  if (timeout.count() <= 0) throw platform::stack::TracedError("httpc: " + shown + ": time-out must be positive");
  CURL* curl = threadHandle();
  Response response;
  char detail[CURL_ERROR_SIZE] = {};
  std::string methodText(method);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Other schemes curl may support, such as file, are refused.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // peers are called directly, whatever the environment says
  // Keeps curl from using signals for time-outs, which do not work well with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  BodySink sink{response.body, replyLimit};
  sink.curl = curl;
  sink.room = &room;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  // A Content-Length over the limit ends the call before the body is read.
  if (replyLimit <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    // This catches only an announced length; onBody() still counts the bytes of a reply that comes
    // without one.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(replyLimit));
  }

  if (methodText == "HEAD") {
    // Sending HEAD as a mere custom method name would leave curl waiting for a body that never
    // comes. A `body` argument is ignored here.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (methodText == "GET" && body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method name; whether a body is sent depends on the options below. A DELETE
    // without a body therefore sets none of them, while a GET with a body comes this way too.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    if (!body.empty() || methodText == "POST" || methodText == "PUT" || methodText == "PATCH") {
      // The size is given because `body` may hold NUL bytes and need not end with one. curl does
      // not copy the bytes, so the view must stay valid until perform() returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
  }

  CURLcode code = perform(curl, headers);
  // The callback's own reasons are checked before `code`, which would report them only as a
  // general write error.
  if (sink.roomFailure) std::rethrow_exception(sink.roomFailure);
  if (sink.over || code == CURLE_FILESIZE_EXCEEDED) {
    throw platform::stack::TracedError("httpc: " + shown + ": reply body over " + std::to_string(replyLimit) + " bytes");
  }
  if (code != CURLE_OK) throw platform::stack::TracedError("httpc: " + shown + ": " + failureText(url, code, detail));
  takeStatus(curl, response);
  return response;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// What the open-socket callback of fetch() checks, and what it refused.
struct DestinationCheck {
  const FetchOptions& options;
  std::string refused;
};

// curl calls this with the resolved address each time it opens a connection, redirects included,
// so the decision rests on where a name leads and not on how it is written. Returning
// CURL_SOCKET_BAD gives up that address. Without an `allowDestination` every address gets its
// socket.
curl_socket_t openCheckedSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* check = static_cast<DestinationCheck*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && check->options.allowDestination) {
    boost::asio::ip::address ip;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      ip = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      // address_v6 takes its bytes in network order, so they are copied without swapping.
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      ip = boost::asio::ip::address_v6(bytes);
    } else {
      // An address that cannot be shown to the caller's check is refused rather than let through.
      check->refused = "of family " + std::to_string(address->family);
      return CURL_SOCKET_BAD;
    }
    if (!check->options.allowDestination(ip)) {
      check->refused = ip.to_string();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

Response fetch(const std::string& url, const FetchOptions& options) {
  std::string shown = "GET " + redactedUrl(url);
  if (options.timeout.count() <= 0) throw platform::stack::TracedError("httpc: " + shown + ": time-out must be positive");
  threadHandle();  // the library's global set-up
  // A new handle has no connections from earlier calls, which were opened without this destination
  // check.
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw platform::stack::TracedError("httpc: cannot create a curl handle");
  CURL* curl = handle.get();
  Response response;
  char detail[CURL_ERROR_SIZE] = {};
  DestinationCheck check{options, {}};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
  // Through a proxy, the socket callback would see the proxy's address instead of the
  // destination's.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A reused connection would open no socket and so skip the check; this one is also closed after
  // use.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &check);
  // No room is set, so onBody() checks the limit alone.
  BodySink sink{response.body, options.replyLimit};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  if (options.replyLimit <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.replyLimit));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);

  CURLcode code = perform(curl, {});
  if (sink.over || code == CURLE_FILESIZE_EXCEEDED) {
    throw platform::stack::TracedError("httpc: " + shown + ": reply body over " + std::to_string(options.replyLimit) +
                                       " bytes");
  }
  // `refused` counts only when the transfer failed: after a refusal curl may have reached another
  // address of the same name.
  if (code != CURLE_OK && !check.refused.empty()) {
    throw platform::stack::TracedError("httpc: " + shown + ": destination " + check.refused + " refused");
  }
  if (code != CURLE_OK) throw platform::stack::TracedError("httpc: " + shown + ": " + failureText(url, code, detail));
  takeStatus(curl, response);
  return response;
}

namespace {

// What the callbacks of a streamed call share.
struct StreamState {
  CURL* curl;
  const Transfer& transfer;
  Response& response;
  std::uint64_t sent = 0;
  bool over = false;
  bool readFailed = false;
  std::exception_ptr sinkFailure;
};

std::size_t onStreamBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a successful reply goes to the sink. The body of an error answer, or of any answer when
  // there is no sink, is collected in the Response under replyLimit.
  if (state->transfer.sink && status >= 200 && status < 300) {
    try {
      // The view points into curl's buffer and is valid only during this call.
      state->transfer.sink(std::string_view(data, n));
    } catch (...) {
      state->sinkFailure = std::current_exception();
      return 0;
    }
    return n;
  }
  std::string& body = state->response.body;
  if (n > state->transfer.replyLimit - std::min<std::uint64_t>(state->transfer.replyLimit, body.size())) {
    state->over = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

std::size_t onStreamRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  std::uint64_t left = state->transfer.uploadSize - state->sent;
  // Never asks for more than uploadSize announced, even if the file has grown since: with 100
  // bytes to send and 80 sent, at most 20 are read. At 0 the upload is complete.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  ssize_t n;
  do {
    // Reads at an explicit offset, so the descriptor's own position is neither used nor moved.
    n = ::pread(state->transfer.uploadFd, buffer, want, static_cast<off_t>(state->sent));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // A body that ends early or cannot be read must not go out as a shorter one.
    state->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  state->sent += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

}  // namespace

Response stream(std::string_view method, const std::string& url, const Headers& headers, const Transfer& transfer) {
  std::string shown = std::string(method) + " " + redactedUrl(url);
  CURL* curl = threadHandle();
  Response response;
  char detail[CURL_ERROR_SIZE] = {};
  std::string methodText(method);
  StreamState state{curl, transfer, response};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.connectTimeout.count()));
  // There is no limit on the total time, as a large transfer may take long. It ends when the speed
  // stays below lowSpeedBytes per second for lowSpeedTime.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, transfer.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transfer.lowSpeedTime.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  // CURLOPT_MAXFILESIZE_LARGE is left unset because replyLimit does not apply to what the sink
  // receives.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  // A descriptor decides first: with one, the request uploads whatever the method is.
  if (transfer.uploadFd >= 0) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.uploadSize));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onStreamRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    // CURLOPT_UPLOAD makes the request a PUT; another method only changes the name sent.
    if (methodText != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else if (methodText == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (methodText == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }
  CURLcode code = perform(curl, headers);
  // The sink's exception reaches the caller unchanged, ahead of curl's report of the aborted
  // write.
  if (state.sinkFailure) std::rethrow_exception(state.sinkFailure);
  if (state.over) {
    throw platform::stack::TracedError("httpc: " + shown + ": reply body over " + std::to_string(transfer.replyLimit) +
                                       " bytes");
  }
  // Checked before `code`, which would only say that a callback aborted the transfer.
  if (state.readFailed) throw platform::stack::TracedError("httpc: " + shown + ": request body could not be read");
  if (code != CURLE_OK) throw platform::stack::TracedError("httpc: " + shown + ": " + failureText(url, code, detail));
  takeStatus(curl, response);
  return response;
}

}  // namespace platform::httpc
