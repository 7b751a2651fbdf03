/*
 * Runs a scheduler's HTTP API on a port of its own, with token, node and device tables held in
 * memory, and supplies the query decoding and request log types that go with it. A request goes
 * through State::serve, which records it, lets `answer` choose the reply, lets `wait` delay or
 * drop it, and then writes it. Replies queued for a path come first, then a fixed script, then the
 * route, then a 404. The routes set up in the constructor work on the same tables as the public
 * setters, under one mutex that is not recursive, so the order of locking and calling accepts()
 * matters.
 */
#include "tests/fakes/scheduler.h"

#include "kestlib/rand.h"
#include "platform/httpd/router.h"
#include "platform/httpd/server.h"
#include "platform/json/encode.h"

#include <boost/json/array.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace trov::fakes {

namespace bj = boost::json;

namespace {

// "2100-01-01": the expiry the login answers, far enough for any test.
constexpr std::int64_t kExpire = 4102444800000;

std::string first(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

// "k:v,k2:v2" as an object of texts, split at the first ":" of each item.
bj::object propsObject(const std::string& text) {
  // "a:1,b,c:x:y" gives {"a": "1", "b": "", "c": "x:y"}. Empty items, such as the one after a
  // final comma, are skipped, and of a repeated key the last value stays.
  bj::object props;
  std::size_t at = 0;
  while (at <= text.size() && !text.empty()) {
    std::size_t comma = std::min(text.find(',', at), text.size());
    std::string item = text.substr(at, comma - at);
    if (!item.empty()) {
      std::size_t colon = item.find(':');
      props[colon == std::string::npos ? item : item.substr(0, colon)] =
          colon == std::string::npos ? std::string() : item.substr(colon + 1);
    }
    at = comma + 1;
  }
  return props;
}

Reply refused() { return Reply::envelope(401, nullptr, "invalid token"); }

// A record's member as the integer of its decimal text (or of a number); 0 otherwise.
std::int64_t decimalOf(const bj::object& record, std::string_view key) {
  // from_chars reads the leading digits and ignores the rest, so "12ab" is 12. Text without
  // leading digits, or too large for 64 bits, leaves the 0.
  const bj::value* v = record.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (!v->is_string()) return 0;
  std::string_view text = v->get_string();
  std::int64_t out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::string textOf(const bj::object& record, std::string_view key) {
  const bj::value* v = record.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A column of the device query: "kestid", "network", ... or "props.<name>", as a text.
std::string columnOf(const bj::object& record, const std::string& column) {
  if (column.starts_with("props.")) {
    const bj::value* props = record.if_contains("props");
    if (props == nullptr || !props->is_object()) return {};
    return textOf(props->get_object(), column.substr(6));
  }
  return textOf(record, column);
}

// A missing or unreadable limit is 0, and the device query then answers an empty page, not an
// unlimited one.
std::size_t limitOf(const Recorded& r) {
  std::size_t limit = 0;
  std::string text = r.arg("limit");
  std::from_chars(text.data(), text.data() + text.size(), limit);
  return limit;
}

}  // namespace

// A percent-encoded piece decoded, "+" a space; a piece with a bad escape stays as written.
static std::string decoded(std::string_view raw) {
  // The check comes first because only a valid piece can be decoded. "a%2Bb+c" becomes "a+b c",
  // whereas "50%+x" is returned whole, its "+" included.
  auto valid = boost::urls::make_pct_string_view(boost::urls::string_view(raw.data(), raw.size()));
  if (valid.has_error()) return std::string(raw);
  return valid->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value: "a=1&&b=x%26y&c" gives
// a = "1", b = "x&y" and c = "". Order and repeated names are kept. The min() covers the last
// piece, which has no "&" after it.
Fields decodeQuery(std::string_view raw) {
  Fields out;
  while (!raw.empty()) {
    std::string_view piece = raw.substr(0, raw.find('&'));
    raw.remove_prefix(std::min(raw.size(), piece.size() + 1));
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    out.emplace_back(decoded(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decoded(piece.substr(eq + 1)));
  }
  return out;
}

// `code` goes into the JSON body only; the HTTP status stays at Reply's default, so a refusal with
// 401 here is not an HTTP 401.
Reply Reply::envelope(int code, bj::value data, std::string mesg) {
  bj::object body;
  body["code"] = code;
  body["data"] = std::move(data);
  body["mesg"] = std::move(mesg);
  return Reply{.body = platform::json::encode(body)};
}

Reply Reply::raw(std::string body, int status, std::string contentType) {
  return Reply{.status = status, .contentType = std::move(contentType), .body = std::move(body)};
}

Reply Reply::http(int status, std::string body) { return raw(std::move(body), status); }

Reply Reply::never() { return Reply{.hang = true}; }

std::string Recorded::arg(std::string_view name) const { return first(query, name); }
std::string Recorded::field(std::string_view name) const { return first(form, name); }
// Tells an argument sent empty from one not sent, which arg() answers alike with an empty text.
bool Recorded::hasArg(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& f) { return f.first == name; });
}
std::vector<std::string> Recorded::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& field : form) names.push_back(field.first);
  return names;
}

// `mutex` guards the log, the scripts, the routes and the tables, as well as `releases` and
// `stopping`, on which `wake` is waited for. The options, ident, router and server are in place
// before the server starts.
struct FakeScheduler::State {
  FakeSchedulerOptions options;
  // Uses `options`, which therefore has to stay declared above it: members are initialised in
  // declaration order.
  std::string ident = kestlib::createIdent(options.factory);
  platform::httpd::Router router;
  std::unique_ptr<platform::httpd::Server> server;

  mutable std::mutex mutex;
  std::condition_variable wake;
  // A counter, not a flag: a waiting request compares it with the value it began with, so one
  // release() ends the waits under way and leaves later ones alone, with nothing to reset.
  std::uint64_t releases = 0;
  bool stopping = false;
  std::vector<Recorded> seen;
  std::map<std::string, std::deque<Reply>> once;
  std::map<std::string, Reply> scripted;
  std::map<std::string, Route> routes;
  std::set<std::string> accepted;
  std::map<std::string, std::string> logins;  // user token -> scheduler token
  std::map<std::string, bj::array> nodes;
  std::map<std::string, bj::value> summaries;
  std::map<std::string, bj::value> topologies;
  bj::array devices;

  explicit State(FakeSchedulerOptions o) : options(std::move(o)) {}

  // The answer to `request`: a queued one, a scripted one, the route's own, or 404.
  Reply answer(const Recorded& request) {
    // Filled under the lock but called after its release. The built-in routes lock the same mutex,
    // directly and through accepts(), and would deadlock if it were still held.
    Route route;
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      if (auto queued = once.find(request.path); queued != once.end() && !queued->second.empty()) {
        Reply reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
      }
      if (auto found = scripted.find(request.path); found != scripted.end()) return found->second;
      if (auto found = routes.find(request.path); found != routes.end()) route = found->second;
    }
    if (!route) return Reply::envelope(404, nullptr, "no such API");
    return route(request);
  }

  // Waits out a delay or a hang; false when the request is to get no answer.
  bool wait(const Reply& reply) {
    std::unique_lock lock(mutex);
    // A release() cuts a delay short and the reply goes out at once; a hanging request ends
    // without an answer. While stopping, no reply is sent, whatever its delay.
    std::uint64_t seenReleases = releases;
    auto over = [&] { return stopping || releases != seenReleases; };
    if (reply.hang) {
      wake.wait(lock, over);
      return false;
    }
    if (reply.delay.count() > 0) wake.wait_for(lock, reply.delay, over);
    return !stopping;
  }

  void serve(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
    Recorded request{r.method, r.path, r.rawQuery, decodeQuery(r.rawQuery), {}, r.body, r.headers};
    if (r.headers.get("Content-Type").starts_with("application/x-www-form-urlencoded")) request.form = decodeQuery(r.body);
    // Records the request before any waiting, so a test can see a hanging request in requests()
    // and then call release().
    Reply reply = answer(request);
    if (!wait(reply)) return;  // the connection closes without an answer
    w.header().set("Content-Type", reply.contentType);
    w.writeHeader(reply.status);
    w.write(reply.body);
  }
};

FakeScheduler::FakeScheduler(FakeSchedulerOptions options) : state_(std::make_unique<State>(std::move(options))) {
  State& s = *state_;

  route("/api/auth", [this](const Recorded& r) {
    return accepts(r.arg("t")) ? Reply::envelope(200, nullptr, "OK") : refused();
  });

  // Swaps a user token known from setLoginToken for its scheduler token, which is accepted from
  // then on. The set is changed directly, as the mutex is already held.
  route("/api/login", [this](const Recorded& r) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->logins.find(r.arg("t"));
    if (found == state_->logins.end()) return Reply::envelope(401, nullptr, "token expired");
    state_->accepted.insert(found->second);
    return Reply::envelope(200, bj::object{{"token", found->second}, {"expire", kExpire}}, "OK");
  });

  // Stores nothing: answers the network as posted, its props text read into an object.
  route("/api/network", [this](const Recorded& r) {
    if (!accepts(r.field("t"))) return refused();
    std::int64_t valid = 0;
    // stoll throws for a missing or non-numeric text and for one out of range; all of these get
    // the 400.
    try {
      valid = std::stoll(r.field("valid"));
    } catch (const std::exception&) {
      return Reply::envelope(400, nullptr, "invalid valid");
    }
    bj::object network{{"name", r.field("name")}, {"title", r.field("title")}, {"valid", valid},
                       {"props", propsObject(r.field("props"))}};
    return Reply::envelope(200, std::move(network), "OK");
  });

  route("/api/node", [this](const Recorded& r) {
    // Has to come before the lock below, because accepts() takes the same mutex.
    if (!accepts(r.arg("t"))) return refused();
    std::string network = r.arg("network");
    std::lock_guard lock(state_->mutex);
    // An unknown network gets an empty list here, so reading it answers a total of 0 and no error.
    bj::array& list = state_->nodes[network];
    auto same = [&](const bj::value& node) {
      const auto* serial = node.as_object().if_contains("serial");
      return serial != nullptr && serial->is_string() && serial->get_string() == r.arg("serial");
    };
    if (r.method == "POST") {
      // A serial appears once after a POST, and a node posted again moves to the end: s1, s2, s1
      // leaves s2, s1.
      list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
      list.push_back(bj::object{{"serial", r.arg("serial")}, {"props", propsObject(r.arg("props"))}});
      return Reply::envelope(200, nullptr, "OK");
    }
    if (r.method == "DELETE") {
      // remove_if returns the end when nothing matched, which is how an unknown serial is noticed
      // before anything is erased.
      auto kept = std::remove_if(list.begin(), list.end(), same);
      if (kept == list.end()) return Reply::envelope(404, nullptr, "node not found");
      list.erase(kept, list.end());
      return Reply::envelope(200, nullptr, "OK");
    }
    return Reply::envelope(200, bj::object{{"total", list.size()}, {"list", list}}, "OK");
  });

  route("/api/node/summary", [this](const Recorded& r) {
    if (!accepts(r.arg("t"))) return refused();
    std::lock_guard lock(state_->mutex);
    auto found = state_->summaries.find(r.arg("network"));
    // A summary given by setSummary is answered as it is, even if it disagrees with the nodes;
    // otherwise the total is counted from the node list.
    bj::value data = found != state_->summaries.end()
                         ? found->second
                         : bj::value(bj::object{{"total", state_->nodes[r.arg("network")].size()}});
    return Reply::envelope(200, std::move(data), "OK");
  });

  route("/api/topology", [this](const Recorded& r) {
    if (!accepts(r.arg("t"))) return refused();
    std::lock_guard lock(state_->mutex);
    auto found = state_->topologies.find(r.arg("network"));
    bj::value data = found != state_->topologies.end()
                         ? found->second
                         : bj::value(bj::object{{"network", r.arg("network")}, {"nodes", bj::array()}});
    return Reply::envelope(200, std::move(data), "OK");
  });

  route("/api/device", [this](const Recorded& r) {
    std::string_view method = r.method;
    // The query wins over the form whenever it has the name, even with an empty value.
    auto param = [&](std::string_view name) { return r.hasArg(name) ? r.arg(name) : r.field(name); };
    if (!accepts(param("t"))) return refused();
    std::lock_guard lock(state_->mutex);
    bj::array& table = state_->devices;
    if (method == "POST") {
      std::string network = param("network"), kestid = param("kestid");
      bj::object* record = nullptr;
      for (auto& v : table) {
        bj::object& o = v.as_object();
        if (textOf(o, "network") == network && textOf(o, "kestid") == kestid) record = &o;
      }
      if (record == nullptr) {
        // The pointer is taken again after push_back, which may move the records. The new record
        // has no "updated", so the query by that order reads it as 0.
        table.push_back(bj::object{{"installed", "0"}, {"kestid", kestid}, {"network", network}, {"props", bj::object()}});
        record = &table.back().as_object();
      }
      bj::value& props = (*record)["props"];
      // A record from setDevices may lack props or hold something else there. The posted props are
      // then merged key by key: {"a": "1"} with "b:2" keeps both, and an equal key is overwritten.
      if (!props.is_object()) props = bj::object();
      for (auto& [key, value] : propsObject(param("props"))) props.as_object()[key] = value;
      return Reply::envelope(200, nullptr, "OK");
    }
    std::size_t limit = limitOf(r);
    bj::array page;
    if (r.arg("order") == "updated") {
      std::int64_t anchor = 0;
      std::string text = r.arg("anchor");
      std::from_chars(text.data(), text.data() + text.size(), anchor);
      // Each record's "updated" read once: tables of 100k records are paged in benchmarks.
      std::vector<std::pair<std::int64_t, const bj::object*>> from;
      // Covers all networks and answers whole records. The anchor is inclusive: with updated
      // values 5, 3, 5, 9, anchor 5 and limit 2, the page holds the two 5s in table order, which
      // the stable sort keeps. The pointers stay valid as the table is locked and unchanged.
      for (const auto& v : table) {
        std::int64_t updated = decimalOf(v.as_object(), "updated");
        if (updated >= anchor) from.emplace_back(updated, &v.as_object());
      }
      std::stable_sort(from.begin(), from.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& entry : from) {
        if (page.size() >= limit) break;
        page.push_back(*entry.second);
      }
      return Reply::envelope(200, std::move(page), "OK");
    }
    // "kestid,props.os" gives rows with exactly those two keys, "props.os" being one flat name. A
    // column the record lacks, or holds as something other than text, is an empty text.
    std::vector<std::string> columns;
    std::string output = r.arg("output");
    for (std::size_t at = 0; at <= output.size() && !output.empty();) {
      std::size_t comma = std::min(output.find(',', at), output.size());
      columns.push_back(output.substr(at, comma - at));
      at = comma + 1;
    }
    for (const auto& v : table) {
      if (page.size() >= limit) break;
      if (textOf(v.as_object(), "network") != r.arg("network")) continue;
      bj::object row;
      for (const auto& column : columns) row[column] = columnOf(v.as_object(), column);
      page.push_back(std::move(row));
    }
    return Reply::envelope(200, std::move(page), "OK");
  });

  s.router.mount("/", [this](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) { state_->serve(w, r); });
  platform::httpd::ServerOptions serverOptions;
  serverOptions.errorLog = [](const std::string&) {};
  s.server = std::make_unique<platform::httpd::Server>(s.router, serverOptions);
  s.server->listen(0, s.options.host);
  s.server->start();
}

// Hanging requests must be woken before stop(), as nothing else ends their wait. Setting the flag
// under the mutex ensures that a request about to sleep cannot miss it.
FakeScheduler::~FakeScheduler() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->server->stop();
}

const std::string& FakeScheduler::host() const { return state_->options.host; }
std::uint16_t FakeScheduler::port() const { return state_->server->port(); }
const std::string& FakeScheduler::ident() const { return state_->ident; }
const std::string& FakeScheduler::type() const { return state_->options.type; }
kestlib::SchedulerAddr FakeScheduler::addr() const { return {ident(), host(), port()}; }

// REPLACE lets a test write the row again with another status. `tcpPort` is only stored; the fake
// listens on port() alone.
void FakeScheduler::writeRow(rowkit::Operator& db, int status, int tcpPort) const {
  db.Exec("REPLACE INTO scheduler (ident,type,status,host,http_port,tcp_port) VALUES (?,?,?,?,?,?)", ident(), type(),
          status, host(), port(), tcpPort);
}

// Stays in force for the path until unscript(), ahead of any route, but after replies queued by
// scriptOnce().
void FakeScheduler::script(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[path] = std::move(reply);
}

void FakeScheduler::scriptOnce(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->once[path].push_back(std::move(reply));
}

void FakeScheduler::unscript(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.erase(path);
  state_->once.erase(path);
}

// Replaces a built-in route of the same path too, along with its token check.
void FakeScheduler::route(const std::string& path, Route route) {
  std::lock_guard lock(state_->mutex);
  state_->routes[path] = std::move(route);
}

void FakeScheduler::release() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->releases;
  }
  state_->wake.notify_all();
}

std::vector<Recorded> FakeScheduler::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<Recorded> FakeScheduler::requests(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Recorded> out;
  for (const auto& r : state_->seen) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeScheduler::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->seen.clear();
}

void FakeScheduler::acceptToken(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->accepted.insert(token);
}

// Leaves the login entry in place, so a later /api/login can make the same token accepted again.
void FakeScheduler::revokeToken(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->accepted.erase(token);
}

void FakeScheduler::setLoginToken(const std::string& userToken, const std::string& schedulerToken) {
  std::lock_guard lock(state_->mutex);
  state_->logins[userToken] = schedulerToken;
}

void FakeScheduler::setNodes(const std::string& network, bj::array nodes) {
  std::lock_guard lock(state_->mutex);
  state_->nodes[network] = std::move(nodes);
}

// Looks up with find, so asking for an unknown network does not create an entry.
bj::array FakeScheduler::nodes(const std::string& network) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->nodes.find(network);
  return found == state_->nodes.end() ? bj::array() : found->second;
}

void FakeScheduler::setSummary(const std::string& network, bj::value summary) {
  std::lock_guard lock(state_->mutex);
  state_->summaries[network] = std::move(summary);
}

void FakeScheduler::setTopology(const std::string& network, bj::value topology) {
  std::lock_guard lock(state_->mutex);
  state_->topologies[network] = std::move(topology);
}

// Each element must be an object, since the device route calls as_object() on it, which throws
// otherwise.
void FakeScheduler::setDevices(bj::array devices) {
  std::lock_guard lock(state_->mutex);
  state_->devices = std::move(devices);
}

bj::array FakeScheduler::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices;
}

// Locks the mutex itself, so it must not be called with the mutex held.
bool FakeScheduler::accepts(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return !token.empty() && state_->accepted.contains(token);
}

}  // namespace trov::fakes
