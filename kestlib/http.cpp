#include "kestlib/http.h"

#include "kestlib/rand.h"

#include "logra/callstack.h"
#include "logra/catch.h"
#include "platform/json/encode.h"
#include "platform/stack/stack.h"
#include "restle/unsafe.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace kestlib {
namespace {

// Query parameters whose values never reach a log line: tokens, one-time codes, passwords (the
// old one of a password change too) and authorisation codes.
constexpr std::array<std::string_view, 9> kCredentials = {
    "t", "token", "otp", "pass", "password", "opToken", "code", "auth", "access_token",
};
constexpr std::string_view kMask = "***";
// The most of a target a request line carries; a longer one is cut and its length told.
constexpr std::size_t kLoggedTarget = 4096;

// A parameter name as the parser reads it: percent escapes decoded, "+" a space; a name with a
// bad escape stays as written.
std::string decodedName(std::string_view raw) {
  auto valid = boost::urls::make_pct_string_view(raw);
  if (valid.has_error()) return std::string(raw);
  return valid->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

bool isCredential(std::string_view rawName) {
  auto listed = [](std::string_view name) {
    return std::find(kCredentials.begin(), kCredentials.end(), name) != kCredentials.end();
  };
  // Most names have nothing to decode.
  if (rawName.find_first_of("%+") == std::string_view::npos) return listed(rawName);
  return listed(decodedName(rawName));
}

// Appends `target` to `out` with the value of every credential parameter of its query replaced
// by the mask.
void appendMaskedTarget(fmt::memory_buffer& out, std::string_view target) {
  auto append = [&](std::string_view text) { out.append(text.data(), text.data() + text.size()); };
  auto question = target.find('?');
  if (question == std::string_view::npos) return append(target);
  append(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  for (bool first = true;; first = false) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out.push_back('&');
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && eq + 1 < piece.size() && isCredential(piece.substr(0, eq))) {
      append(piece.substr(0, eq + 1));
      append(kMask);
    } else {
      append(piece);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// Appends `target` masked, cut to kLoggedTarget bytes with its full length told.
void appendLoggedTarget(fmt::memory_buffer& out, std::string_view target) {
  std::size_t start = out.size();
  appendMaskedTarget(out, target);
  if (out.size() - start <= kLoggedTarget) return;
  out.resize(start + kLoggedTarget);
  fmt::format_to(std::back_inserter(out), "... ({} bytes)", target.size());
}

// The buffer a log line is formatted in, one per thread: a record costs no allocation before
// the logger takes it.
fmt::memory_buffer& lineBuffer() {
  thread_local fmt::memory_buffer line;
  line.clear();
  return line;
}

std::string_view text(const fmt::memory_buffer& buffer) { return std::string_view(buffer.data(), buffer.size()); }

boost::json::array textList(const std::vector<std::string>& lines) {
  boost::json::array list;
  for (const auto& line : lines) list.emplace_back(line);
  return list;
}

// The raising machinery of the framework's own error, which would otherwise head its frames.
constexpr std::array<std::string_view, 5> kRaisingFrames = {
    "restle::exception::", "restle::internal::raise", "restle::Assert", "void restle::Assert",
    "[[noreturn]] void restle::Assert",
};

// The frames of `error`'s raise, from the function that raised outward.
std::vector<std::string> raiseFrames(const platform::stack::TracedError& error) {
  std::vector<std::string> lines = logra::Callstack(error);
  auto raising = [](const std::string& line) {
    auto at = line.find(") ");
    std::string_view function = at == std::string::npos ? std::string_view() : std::string_view(line).substr(at + 2);
    return std::any_of(kRaisingFrames.begin(), kRaisingFrames.end(),
                       [&](std::string_view prefix) { return function.starts_with(prefix); });
  };
  lines.erase(lines.begin(), std::find_if_not(lines.begin(), lines.end(), raising));
  return lines;
}

// A fresh request id: 8 lowercase hexadecimal digits. Ids only tell the records of one request
// from those of others and are no secret, so each thread draws them from a generator of its own
// (seeded once from the cryptographic source) instead of taking that source's locks per request.
std::string requestId() {
  struct Generator {
    std::uint64_t state;
    Generator() {
      std::string seed = uuid(8);
      std::memcpy(&state, seed.data(), sizeof state);
    }
    // splitmix64
    std::uint64_t next() {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    }
  };
  thread_local Generator generator;
  constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t bits = generator.next();
  std::string id(8, '0');
  for (char& digit : id) {
    digit = kDigits[bits & 0xf];
    bits >>= 4;
  }
  return id;
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Writes `reply`, whose data it may take.
void writeReply(platform::httpd::ResponseWriter& w, HttpReply& reply) {
  if (isRedirect(reply.Code)) {
    if (const auto* location = reply.Data.if_string()) {
      platform::httpd::redirect(w, std::string_view(location->data(), location->size()), reply.Code);
    } else {
      platform::httpd::plainText(w, 200, "kestlib.Ret: redirect location is not a text");
    }
    return;
  }
  if (reply.EnvelopeFile) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeFile(*reply.EnvelopeFile);
    return;
  }
  boost::json::object envelope;
  envelope.reserve(3);
  envelope["code"] = reply.Code;
  envelope["data"] = std::move(reply.Data);
  envelope["mesg"] = reply.Mesg;
  std::string body;
  try {
    body = platform::json::encode(envelope);
  } catch (const platform::json::EncodeError& e) {
    platform::httpd::plainText(w, 200, std::string("kestlib.Ret: ") + e.what());
    return;
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.write(body);
}

void writeStderr(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

HttpReply toHttpReply(std::exception_ptr raised) {
  if (!raised) return Reply(200, nullptr, "");
  try {
    std::rethrow_exception(raised);
  } catch (const HttpReply& reply) {
    return reply;
  } catch (const HttpReply* reply) {
    if (reply == nullptr) return Reply(200, nullptr, "");
    return *reply;
  } catch (const platform::stack::TracedError& e) {
    return Reply(500, textList(raiseFrames(e)), e.what());
  } catch (const std::exception& e) {
    return Reply(500, textList(logra::Callstack()), e.what());
  } catch (...) {
    return Reply(500, textList(logra::Callstack()), logra::ErrorText(raised));
  }
}

Ret::Ret(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r, const platform::net::NetworkSet* cidrs,
         Logger logger)
    : w_(&w), logger_(std::move(logger)), id_(requestId()) {
  std::string version = r.headers.get("X-Version");
  if (version.empty()) version = "unknown";
  auto& line = lineBuffer();
  fmt::format_to(std::back_inserter(line), "[{}@{}]{}> {} ", id_, version, r.remoteAddr, r.method);
  appendLoggedTarget(line, r.target);
  log(text(line));
  if (restle::IsUnsafe(r, cidrs)) {
    auto& rejected = lineBuffer();
    fmt::format_to(std::back_inserter(rejected), "[{}] rejected due to requestor address control", id_);
    log(text(rejected));
    platform::httpd::plainText(w, 404, "Not Found");
    return;
  }
  start_ = std::chrono::steady_clock::now();
  served_ = true;
}

Ret::Ret(Ret&& other) noexcept
    : w_(other.w_), logger_(std::move(other.logger_)), id_(std::move(other.id_)), start_(other.start_),
      served_(other.served_), finished_(other.finished_) {
  other.finished_ = true;
}

void Ret::log(std::string_view line) const {
  if (logger_) {
    logger_(line);
  } else {
    writeStderr(std::string(line));
  }
}

void Ret::finish(std::exception_ptr raised, platform::httpd::ResponseWriter& w) {
  w_ = &w;
  finish(std::move(raised));
}

void Ret::finish(std::exception_ptr raised) {
  if (!served_ || finished_) return;
  finish(toHttpReply(std::move(raised)));
}

void Ret::finish(HttpReply reply) {
  if (!served_ || finished_) return;
  finished_ = true;
  auto logElapsed = [this] {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    auto& line = lineBuffer();
    fmt::format_to(std::back_inserter(line), "[{}] elapsed {} millis", id_, millis.count());
    log(text(line));
  };
  if (reply.Code != 0) {
    auto& line = lineBuffer();
    fmt::format_to(std::back_inserter(line), "[{}] {} {}", id_, reply.Code, reply.Mesg);
    log(text(line));
    try {
      writeReply(*w_, reply);
    } catch (...) {
      logElapsed();
      throw;
    }
  }
  logElapsed();
}

void checkArgs(const restle::Result& result) {
  if (result.Errs().empty()) return;
  boost::json::array errs;
  for (const auto& err : result.Errs()) errs.emplace_back(err);
  Emit(400, std::move(errs), "调用参数错误");
}

bool fromDevOps(const platform::httpd::Request& r) {
  std::string agent = r.headers.get("User-Agent");
  std::transform(agent.begin(), agent.end(), agent.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return agent.find("android") != std::string::npos || agent.find("plovermast") != std::string::npos;
}

}  // namespace kestlib
