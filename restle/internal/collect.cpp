/*
 * Gathers a request's named texts into one map, with later sources taking precedence: cookies
 * first, then the body for some methods, then the URL query. Body and query are each read into a
 * map of their own and merged only once read without error, so a failing source adds nothing,
 * though earlier ones stay in the result. Throughout, an empty optional means no error, not that
 * something was found.
 */
#include "restle/internal/collect.h"

#include "platform/form/cookies.h"
#include "platform/form/mediatype.h"
#include "platform/form/multipart.h"
#include "platform/form/urlform.h"
#include "platform/json/read.h"
#include "platform/json/textform.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/kind.hpp>
#include <boost/json/value.hpp>

#include <cmath>

namespace restle::internal {
namespace {

using platform::form::parseMediaType;
using platform::form::readCookies;
using platform::form::parseMultipart;
using platform::form::parseUrlEncoded;

// Every field of a form, every node of a JSON tree, costs far more memory than its bytes of input.
constexpr std::size_t kMaxUrlEncodedForm = 10 << 20;
// 10 << 20 is 10485760 bytes; a body of exactly that size is still read.
constexpr std::size_t kMaxJsonBody = 10 << 20;

// Searches nested arrays and objects too, so one infinite number deep inside refuses the whole
// body. Kinds other than double, array and object pass.
bool allFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& element : v.get_array()) {
        if (!allFinite(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : v.get_object()) {
        if (!allFinite(member.value())) return false;
      }
      return true;
    default: return true;
  }
}

// Reads the body by its media type into `out`.
std::optional<std::string> readBody(const platform::httpd::Request& request, Fields& out) {
  // A missing or unreadable type and "application/octet-stream" leave `out` empty without an
  // error, while a readable but unsupported type such as "text/plain" ends in the error at the
  // bottom.
  auto header = request.headers.get("Content-Type");
  if (header.empty()) return std::nullopt;
  auto media = parseMediaType(header);
  if (!media) return std::nullopt;  // an unreadable type leaves the body to the handler
  const std::string& type = media->type;
  if (type == "application/octet-stream") return std::nullopt;
  if (type == "application/json") {
    if (request.body.size() > kMaxJsonBody) return "http: POST too large";
    return readJsonBody(request.body, out);
  }
  if (type == "application/x-www-form-urlencoded") {
    if (request.body.size() > kMaxUrlEncodedForm) return "http: POST too large";
    return parseUrlEncoded(request.body, out);
  }
  if (type == "multipart/form-data") {
    auto boundary = media->params.find("boundary");
    if (boundary == media->params.end()) return "multipart: no boundary parameter in Content-Type";
    return parseMultipart(request.body, boundary->second, out, platform::form::kMaxFormMemory, nullptr,
                          request.memory.get());
  }
  return "invalid content-type '" + type + "'";
}

// Each name of `source` replaces what `into` held for it.
void replaceFrom(Fields& into, Fields&& source) {
  // Replaces whole value lists, never appends: a cookie a=1 followed by a query a=4 leaves only 4.
  // Names absent from `source` keep what they had.
  for (auto& [name, values] : source) into[name] = std::move(values);
}

}  // namespace

std::optional<std::string> readJsonBody(std::string_view body, Fields& out) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  unsigned char buffer[4096];
  // Small trees fit in the stack buffer and larger ones go on to the heap. The order of
  // declaration matters: `value` must be destroyed before `memory`, and `memory` before `buffer`.
  boost::json::monotonic_resource memory(buffer, sizeof buffer);
  std::error_code ec;
  boost::json::value value = platform::json::read(body, ec, &memory);
  if (ec) return "invalid JSON body: " + ec.message();
  const auto* object = value.if_object();
  if (object == nullptr) return "invalid JSON body: want an object, got " + std::string(boost::json::to_string(value.kind()));
  if (!allFinite(value)) return "invalid JSON body: number out of range";
  // All checks are done by now, so a refused body leaves `out` untouched. Keys and texts are
  // copied into strings because the tree dies on return.
  for (const auto& member : *object) {
    const auto* text = member.value().if_string();
    out[std::string(member.key())] = {text != nullptr ? std::string(*text) : platform::json::textForm(member.value())};
  }
  return std::nullopt;
}

std::optional<std::string> collectNamed(const platform::httpd::Request& request, Fields& out) {
  readCookies(request.headers, out);
  const std::string& m = request.method;
  // The comparison is exact: a body sent with DELETE or with a lower-case "post" is ignored, not
  // refused.
  if (m == "PUT" || m == "POST" || m == "PATCH") {
    Fields body;
    if (auto err = readBody(request, body)) return err;
    replaceFrom(out, std::move(body));
  }
  Fields query;
  if (auto err = parseUrlEncoded(request.rawQuery, query)) return err;
  replaceFrom(out, std::move(query));
  return std::nullopt;
}

}  // namespace restle::internal
