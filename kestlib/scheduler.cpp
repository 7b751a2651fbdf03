/*
 * Calls a scheduler over HTTP and turns its JSON envelope into an HttpReply. schedulerAddr reads a
 * registry row, schedulerUrl checks the port, callScheduler sends, and requireStatus200 and
 * decodeEnvelope judge the answer; validateScheduler runs this whole chain for a token. Problems
 * surface as exceptions: a TracedError for a bad address, status or format, a thrown HttpReply
 * when the scheduler's own refusal is passed on.
 */
#include "kestlib/scheduler.h"

#include "kestlib/peer_turn.h"
#include "platform/json/tree.h"
#include "rowkit/rows.h"
#include "platform/stack/stack.h"

#include <boost/json/object.hpp>

#include <limits>
#include <system_error>

namespace kestlib {

namespace {

[[noreturn]] void invalidReply(const std::string& why) {
  throw platform::stack::TracedError("invalid scheduler reply: " + why, 1);
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The body of a URL-encoded form with the fields in order.
std::string formBody(const platform::httpc::QueryParams& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    // After the first field the body holds at least "=", so this test works even for an empty
    // name. Fields a=1 and b=2 give "a=1&b=2".
    if (!body.empty()) body += '&';
    body += platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return body;
}

}  // namespace

SchedulerAddr schedulerAddr(const rowkit::Record& row) {
  return SchedulerAddr{row.Str("ident"), row.Str("host"), row.Int("http_port")};
}

std::string schedulerUrl(const SchedulerAddr& at, const std::vector<std::string>& path,
                         const platform::httpc::QueryParams& query) {
  // Checked before the cast to 16 bits, which would wrap: 65616 would become port 80.
  if (at.httpPort < 1 || at.httpPort > 65535) {
    throw platform::stack::TracedError("scheduler '" + at.ident + "': invalid http_port " + std::to_string(at.httpPort));
  }
  return platform::httpc::buildUrl("http", at.host, static_cast<std::uint16_t>(at.httpPort), path, query);
}

platform::httpc::Response callScheduler(const SchedulerAddr& at, const SchedulerCall& call,
                                        const platform::httpc::BodyRoom& room) {
  // Stands before the URL is built, so a missing peer turn is reported ahead of a bad address.
  requirePeerTurn("scheduler");
  std::string url = schedulerUrl(at, call.path, call.query);
  platform::httpc::Headers headers;
  std::string body;
  if (call.form) {
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    body = formBody(*call.form);
  }
  return platform::httpc::call(call.method, url, call.timeout, headers, body, call.replyLimit, room);
}

void requireStatus200(const platform::httpc::Response& response) {
  if (response.status != 200) throw platform::stack::TracedError(response.statusLine());
}

HttpReply decodeEnvelope(std::string_view body) {
  boost::json::value parsed;
  try {
    parsed = platform::json::parse(body, {.allowInvalidUtf8 = true});
  } catch (const std::system_error& e) {
    invalidReply(e.code().message());
  }
  auto* object = parsed.if_object();
  if (object == nullptr) invalidReply("not a JSON object");

  // An integer: a number written without fraction or exponent (200.0 and 2e2 are not).
  const boost::json::value* code = object->if_contains("code");
  if (code == nullptr || !(code->is_int64() || code->is_uint64())) invalidReply("no integer code");
  // An integer above the int64 range is held as uint64, so 9223372036854775808 passes as an
  // integer but is out of range, as 3000000000 is for a 32-bit int. The kind is tested first
  // because as_int64 throws on another one.
  if (!code->is_int64() || code->as_int64() < std::numeric_limits<int>::min() ||
      code->as_int64() > std::numeric_limits<int>::max()) {
    invalidReply("code out of range");
  }
  std::int64_t number = code->as_int64();

  std::string mesg;
  if (const auto* text = object->if_contains("mesg"); text != nullptr && !text->is_null()) {
    if (!text->is_string()) invalidReply("mesg is not a text");
    mesg = std::string(text->get_string());
  }
  boost::json::value data;
  // `parsed` can give up its data because code and mesg are already copied out. Without the
  // member, `data` stays JSON null.
  if (auto* given = object->if_contains("data")) data = std::move(*given);
  return HttpReply(static_cast<int>(number), std::move(data), std::move(mesg));
}

HttpReply relayable(HttpReply envelope) {
  // 304 is not among the codes of isRedirect, so it is relayed unchanged, like 403.
  if (envelope.Code == 0 || isRedirect(envelope.Code)) {
    return Reply(502, nullptr, "invalid scheduler reply (code " + std::to_string(envelope.Code) + ")");
  }
  return envelope;
}

void relay(HttpReply envelope) { throw relayable(std::move(envelope)); }

void validateScheduler(rowkit::Operator& db, const std::string& ident, const std::string& token) {
  rowkit::Records rows = rowkit::FetchRows(db.Query("SELECT ident,host,http_port FROM scheduler WHERE ident=?", ident));
  // Emit raises, so rows.front() below is reached with at least one row.
  if (rows.empty()) Emit(403, nullptr, "unknown identity: " + ident);
  SchedulerAddr at = schedulerAddr(rows.front());
  auto answer = callScheduler(at, {.path = {"api", "auth"},
                                   .query = {{"t", token}},
                                   .timeout = kSchedulerTimeout,
                                   .replyLimit = kSchedulerAuthReplyLimit});
  // The HTTP status is tested before the body is parsed, so a 503 with an HTML page is reported by
  // its status line and not as an invalid reply. The envelope's code is a second status, tested
  // after it.
  requireStatus200(answer);
  HttpReply envelope = decodeEnvelope(answer.body);
  if (envelope.Code != 200) relay(std::move(envelope));
}

// Keeps just the text; the envelope's code and data are dropped, unlike in relay.
void raiseMesg(const HttpReply& envelope) { throw platform::stack::TracedError(envelope.Mesg, 1); }

}  // namespace kestlib
