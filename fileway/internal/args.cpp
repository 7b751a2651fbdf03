/*
 * Turns one HTTP request into checked uploadArgs, or throws httpReply to refuse it. Field values
 * gather in one map, cookies first, then the body, then the query, so a later source replaces an
 * earlier one name by name. File contents are collected while the body is read, but their names
 * are settled only once the query is merged. Numbers, token and names are checked after that.
 */
#include "fileway/internal/args.h"

#include "fileway/exception.h"

#include "platform/crypto/digest.h"
#include "platform/encoding/decimal.h"
#include "platform/encoding/hex.h"
#include "platform/files/names.h"
#include "platform/form/cookies.h"
#include "platform/form/mediatype.h"
#include "platform/form/multipart.h"
#include "platform/form/urlform.h"

#include <fmt/printf.h>

#include <map>
#include <memory>
#include <optional>

namespace fileway::internal {
namespace {

using platform::form::Fields;

// A URL-encoded body costs far more memory as fields than as bytes.
constexpr std::size_t kMaxUrlEncodedBody = 10 << 20;
// The value fields of a multipart form held in memory together.
constexpr std::size_t kMaxMultipartValues = 1 << 20;

const std::string* first(const Fields& values, const std::string& name) {
  auto found = values.find(name);
  if (found == values.end() || found->second.empty()) return nullptr;
  return &found->second.front();
}

std::string valueOf(const Fields& values, const std::string& name) {
  const std::string* v = first(values, name);
  return v != nullptr ? *v : std::string();
}

// Each name of `source` replaces what `into` held for it.
void replaceFrom(Fields& into, Fields&& source) {
  for (auto& [name, list] : source) into[name] = std::move(list);
}

std::int64_t integer(const Fields& values, const std::string& name, std::int64_t fallback) {
  const std::string* text = first(values, name);
  if (text == nullptr) return fallback;
  // A decimal integer with an optional sign; leading zeros stay decimal.
  auto n = platform::encoding::signedDecimal(*text);
  if (!n) throw httpReply(400, "not a valid integer");
  return *n;
}

// The client's address without its port or brackets.
std::string clientHost(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    // For "[::1]:80" `close` is 4, so 3 characters from position 1 give "::1"; without a closing
    // bracket the rest is taken.
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) return std::string(remote.substr(0, colon));
  return std::string(remote);
}

// A file field's name: "file" followed by nothing but digits.
bool fileField(std::string_view field) {
  // A bare "file" passes too, since the loop then has nothing to reject; "filename" fails at its
  // "n".
  if (!field.starts_with("file")) return false;
  for (char c : field.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A body that does not read as the form it claims: 500 with the failure's caller lines.
[[noreturn]] void unreadable(const std::string& text) {
  // Raised and caught on the spot so that the exception's Stack() can be joined into the reply's
  // data.
  try {
    internal::raise(text);
  } catch (...) {
    auto e = allege(std::current_exception());
    std::string lines;
    for (const auto& line : e->Stack()) lines += (lines.empty() ? "" : "\n") + line;
    throw httpReply(500, text, lines);
  }
}

// `bytes` must lie within `body.view()`: a part starting 500 bytes into the view gets offset 500
// in the body's file.
Content contentOf(const platform::httpd::Body& body, std::string_view bytes) {
  Content c{bytes};
  if (body.inFile()) {
    c.fd = body.fd();
    c.offset = static_cast<std::uint64_t>(bytes.data() - body.view().data());
  }
  return c;
}

}  // namespace

// Members initialise in declaration order, `text_` last, so it reads `Code` and `Mesg` already
// set; the parameter `mesg` has been moved from by then.
httpReply::httpReply(int code, std::string mesg, std::string data)
    : Code(code), Data(std::move(data)), Mesg(std::move(mesg)), text_(fmt::sprintf("%d %s", Code, Mesg)) {}

uploadArgs parseArgs(const platform::httpd::Request& r) {
  std::string error;
  auto media = platform::form::parseMediaType(r.headers.get("Content-Type"), error);
  if (!media) throw httpReply(400, error);

  Fields values;
  platform::form::readCookies(r.headers, values);
  uploadArgs args;
  // A multipart file field: the value that names its file, and the file name the part carries.
  struct FileField {
    std::string nameKey;  // "name2" for "file2"
    std::string carried;
  };
  std::vector<FileField> fileFields;
  std::shared_ptr<std::string> fileValue;
  const std::string& type = media->type;
  if (type == "multipart/form-data") {
    auto boundary = media->params.find("boundary");
    if (boundary == media->params.end()) unreadable("multipart: no boundary parameter in Content-Type");
    Fields body;
    platform::form::FileParts parts;
    if (auto err = platform::form::parseMultipart(r.body, boundary->second, body, kMaxMultipartValues, &parts, r.memory.get())) {
      unreadable(*err);
    }
    replaceFrom(values, std::move(body));
    // Grouping exposes a repeated field as a list longer than one. The map sorts by text, so
    // "file10" comes before "file2"; `fileFields` grows in step with `args.files`, which keeps
    // names and contents paired by index.
    std::map<std::string, std::vector<const platform::form::FilePart*>> fields;
    for (const auto& part : parts) {
      if (fileField(part.field)) fields[part.field].push_back(&part);
    }
    if (fields.empty()) throw httpReply(400, "invalid multipart form (no matching file component)");
    for (const auto& [field, list] : fields) {
      if (list.size() != 1) throw httpReply(400, "invalid multipart form (file header count not 1)");
      args.files.push_back(contentOf(r.body, list.front()->content));
      fileFields.push_back({"name" + field.substr(4), list.front()->filename});
    }
  } else if (type == "application/octet-stream") {
    args.files.push_back(contentOf(r.body, r.body.view()));
  } else {
    const std::string& m = r.method;
    // Other types and methods raise no error here and add no values; without a "file" value from
    // cookies or query, `files` then stays empty.
    if ((m == "POST" || m == "PUT" || m == "PATCH") && type == "application/x-www-form-urlencoded") {
      if (r.body.size() > kMaxUrlEncodedBody) unreadable("http: POST too large");
      Fields body;
      if (auto err = platform::form::parseUrlEncoded(r.body, body)) unreadable(*err);
      replaceFrom(values, std::move(body));
    }
  }
  Fields query;
  if (auto err = platform::form::parseUrlEncoded(r.rawQuery, query)) throw httpReply(400, *err);
  replaceFrom(values, std::move(query));

  if (!fileFields.empty()) {
    for (const auto& field : fileFields) {
      std::string given = valueOf(values, field.nameKey);
      args.names.push_back(given.empty() ? field.carried : given);
    }
  } else {
    std::string name = valueOf(values, "name");
    if (name.empty()) throw httpReply(400, "missing 'name'");
    args.names.push_back(name);
    // Presence decides, not length: an empty "file" value still makes a file. The text goes to the
    // heap because `values` dies on return and the content is only a view.
    if (args.files.empty() && values.contains("file")) {
      fileValue = std::make_shared<std::string>(valueOf(values, "file"));
      args.files.push_back(Content{*fileValue});
    }
  }

  args.cnt = integer(values, "cnt", 1);
  if (args.cnt < 1) throw httpReply(400, fmt::sprintf("'cnt' must be positive, given '%d'", args.cnt));
  // One `cnt` and `idx` serve the whole request, so they cannot number the chunks of several
  // files.
  if (args.cnt > 1 && args.files.size() > 1) throw httpReply(400, "chunked transfer not possible for multiple files");
  args.idx = integer(values, "idx", 1);
  if (args.idx < 1) throw httpReply(400, fmt::sprintf("'idx' must be positive, given '%d'", args.idx));
  // Zero, the default, switches off the size comparison in receiveChunk.
  args.size = integer(values, "size", 0);
  if (args.size < 0) throw httpReply(400, fmt::sprintf("'size' must not be negative, given '%d'", args.size));
  args.md5 = valueOf(values, "md5");
  // receive.cpp compares this as text with hexEncode's output, so letter case matters.
  for (char& c : args.md5) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (const std::string* t = first(values, "t")) {
    if (!platform::files::isPlainFileName(*t)) throw httpReply(400, "invalid upload token");
    args.token = *t;
  } else {
    args.token = platform::encoding::hexEncode(
        platform::crypto::md5(fmt::sprintf("%s:%s", clientHost(r.remoteAddr), args.names.front())));
  }
  for (const auto& name : args.names) {
    if (!platform::files::isPlainFileName(name)) throw httpReply(400, fmt::sprintf("invalid file name '%s'", name));
  }
  args.keep = std::move(fileValue);
  return args;
}

}  // namespace fileway::internal
