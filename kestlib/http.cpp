#include "kestlib/http.h"

#include "kestlib/rand.h"

#include "logra/callstack.h"
#include "logra/catch.h"
#include "platform/encoding/hex.h"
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
  std::string name = decodedName(rawName);
  return std::find(kCredentials.begin(), kCredentials.end(), name) != kCredentials.end();
}

// `target` with the value of every credential parameter of its query replaced by the mask.
std::string maskedTarget(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  for (bool first = true;; first = false) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && eq + 1 < piece.size() && isCredential(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// `target` masked, then cut to kLoggedTarget bytes with its full length told.
std::string loggedTarget(std::string_view target) {
  std::string masked = maskedTarget(target);
  if (masked.size() <= kLoggedTarget) return masked;
  std::string cut = masked.substr(0, kLoggedTarget);
  return fmt::format("{}... ({} bytes)", cut, target.size());
}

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

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

void writeReply(platform::httpd::ResponseWriter& w, const HttpReply& reply) {
  if (isRedirect(reply.Code)) {
    if (const auto* location = reply.Data.if_string()) {
      platform::httpd::redirect(w, std::string_view(location->data(), location->size()), reply.Code);
    } else {
      platform::httpd::plainText(w, 200, "kestlib.Ret: redirect location is not a text");
    }
    return;
  }
  boost::json::object envelope;
  envelope["code"] = reply.Code;
  envelope["data"] = reply.Data;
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
    : w_(&w), logger_(std::move(logger)), id_(platform::encoding::hexEncode(uuid(4))) {
  std::string version = r.headers.get("X-Version");
  if (version.empty()) version = "unknown";
  log(fmt::format("[{}@{}]{}> {} {}", id_, version, r.remoteAddr, r.method, loggedTarget(r.target)));
  if (restle::IsUnsafe(r, cidrs)) {
    log(fmt::format("[{}] rejected due to requestor address control", id_));
    platform::httpd::plainText(w, 404, "Not Found");
    return;
  }
  start_ = std::chrono::steady_clock::now();
  served_ = true;
}

void Ret::log(const std::string& line) const {
  if (logger_) {
    logger_(line);
  } else {
    writeStderr(line);
  }
}

void Ret::finish(std::exception_ptr raised, platform::httpd::ResponseWriter& w) {
  w_ = &w;
  finish(std::move(raised));
}

void Ret::finish(std::exception_ptr raised) {
  if (!served_ || finished_) return;
  finished_ = true;
  HttpReply reply = toHttpReply(std::move(raised));
  auto logElapsed = [this] {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    log(fmt::format("[{}] elapsed {} millis", id_, millis.count()));
  };
  if (reply.Code != 0) {
    log(fmt::format("[{}] {} {}", id_, reply.Code, reply.Mesg));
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
