/*
 * Serves an upload request from start to end: the arguments are parsed, the token is checked, the
 * token's chunk folder is entered, and receive does the work there and returns a code. That code
 * decides which text goes into data or mesg of the JSON envelope and whether the chunk folder may
 * go. Copies of a handler share one State, whose settings stay fixed once NewHandler has built it,
 * while its record of folders in use changes with the requests. A request has to enter its folder
 * before receive runs, and leaves it on the failure path too.
 */
#include "fileway/handler.h"

#include "fileway/exception.h"
#include "fileway/internal/args.h"
#include "fileway/internal/folders.h"
#include "fileway/internal/receive.h"

#include "platform/crypto/digest.h"
#include "platform/encoding/hex.h"
#include "platform/json/encode.h"

#include <boost/json/object.hpp>
#include <fmt/printf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace fileway {

struct uploadHandler::State {
  Config cfg;
  LogFunc log;
  AuthFunc auth;
  // Kept from removal while requests write in them.
  mutable internal::ChunkFolders folders;

  // Calls log without taking a lock, so the log function itself has to cope with calls from
  // parallel requests.
  template <class... Args>
  void logf(std::string format, const Args&... args) const {
    if (!format.ends_with('\n')) format += '\n';
    log(fmt::sprintf(format, args...));
  }
};

namespace {

namespace fs = std::filesystem;
using internal::httpReply;

constexpr std::uint64_t kSpillAbove = 1 << 20;

// The chunk folder of a token: named by its digest, so that no token lies in a path.
std::string chunkFolder(const Config& cfg, const std::string& token) {
  // A SHA-256 digest is 64 hex digits, so the folder name has the same length for every token.
  return cfg.Queue + "/" + platform::encoding::hexEncode(platform::crypto::sha256(token));
}

void writeEnvelope(platform::httpd::ResponseWriter& w, int code, const std::string& data, const std::string& mesg) {
  boost::json::object envelope;
  envelope["code"] = code;
  envelope["data"] = data;
  envelope["mesg"] = mesg;
  std::string body = platform::json::encode(envelope, {.indent = 0, .newline = true, .escapeHtml = true});
  // A failed write ends here, so that the caller still gets to leave the chunk folder.
  try {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(200);
    w.write(body);
  } catch (const std::exception& e) {
    std::cerr << "fileway: write reply: " << e.what() << '\n';
  }
}

// Null for a code without a fixed text. Callers assign the result to a std::string, so they may
// ask only for the codes listed.
const char* mesgOf(int code) {
  switch (code) {
    case 100: return "awaiting next chunk";
    case 200: return "file uploaded successfully";
    case 207: return "multiple status reported";
    case 500: return "internal server error";
    case 504: return "file processing timeout";
    default: return nullptr;
  }
}

// Mode 0777 less the umask for what is created; a folder that exists keeps the mode its
// operator gave it.
void makeFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

}  // namespace

void uploadHandler::operator()(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) const {
  const State& s = *state_;
  if (s.cfg.CORS) {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
    w.header().set("Access-Control-Allow-Headers",
                   "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
    if (r.method == "OPTIONS") {
      w.writeHeader(200);
      return;
    }
  }
  internal::uploadArgs args;
  try {
    args = internal::parseArgs(r);
    // Runs after parsing, so a malformed request gets its 400 even with a token that would be
    // refused.
    if (s.auth) {
      if (auto refused = s.auth(args.token, r)) throw httpReply(403, *refused);
    }
  } catch (const httpReply& reply) {
    writeEnvelope(w, reply.Code, reply.Data, reply.Mesg);
    return;
  }

  std::string folder = chunkFolder(s.cfg, args.token);
  // A clean-up removes the folder only once no request is writing in it.
  internal::ChunkFolders::Use inFolder = s.folders.enter(folder);
  std::string lastResult;
  internal::Received received;
  try {
    received = internal::receive(s.cfg, args, folder, lastResult);
  } catch (...) {
    auto failure = allege(std::current_exception());
    s.logf("%s", failure->Error());
    inFolder.leave(true);
    writeEnvelope(w, 500, lastResult, mesgOf(500));
    return;
  }

  int code = received.code;
  std::string data;
  std::string mesg;
  // For 100 and 207 the text is data for the client; for a refusal such as 413 it becomes mesg and
  // data stays empty.
  if (code == 100 || code == 207) {
    data = received.text;
    mesg = mesgOf(code);
  } else if (code == 200 || code == 504) {
    mesg = mesgOf(code);
  } else {
    mesg = received.text;
  }
  writeEnvelope(w, code, data, mesg);

  // A 207 counts as finished only if each result is "0"; one other value keeps the folder, as do
  // 100 and the refusals, so that the client can go on with its chunks.
  bool finished = code == 200 || (code == 207 && std::all_of(received.results.begin(), received.results.end(),
                                                             [](const std::string& r) { return r == "0"; }));
  if (auto ec = inFolder.leave(finished)) s.logf("uploadCleanUp: %s", ec.message());
}

platform::httpd::HandlerFunc uploadHandler::route() const {
  return [handler = *this](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) { handler(w, r); };
}

platform::httpd::RouteOptions uploadHandler::routeOptions() const {
  // A negative Limit counts as 0. The extra 1 MiB lets a file just over the limit reach the
  // handler and be refused in an envelope: with Limit 2 MiB, bodies up to 3 MiB are read.
  auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(state_->cfg.Limit, 0));
  return {.bodyLimit = limit + kSpillAbove, .spillAbove = kSpillAbove};
}

const Config& uploadHandler::cfg() const { return state_->cfg; }

uploadHandler NewHandler(std::optional<Config> settings, LogFunc log, AuthFunc auth) {
  auto state = std::make_shared<uploadHandler::State>();
  if (settings) {
    state->cfg = std::move(*settings);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    state->cfg.Store = root + "/fileway";
    state->cfg.Queue = state->cfg.Store + "/queue";
  }
  makeFolder(state->cfg.Queue);
  makeFolder(state->cfg.Store);
  state->log = log ? std::move(log) : LogFunc([](const std::string& line) { std::fputs(line.c_str(), stdout); });
  state->auth = std::move(auth);
  uploadHandler handler;
  handler.state_ = std::move(state);
  return handler;
}

}  // namespace fileway
