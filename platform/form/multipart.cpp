#include "platform/form/multipart.h"

#include "platform/form/mediatype.h"

#include "platform/httpd/request.h"

#include <utility>
#include <vector>

namespace platform::form {
namespace {

using Header = std::pair<std::string, std::string>;

// Header lines of all parts together: each costs far more memory than its few bytes of input.
constexpr std::size_t kMaxHeaderLines = 10000;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

const std::string* headerValue(const std::vector<Header>& headers, std::string_view wanted) {
  for (const auto& [name, value] : headers) {
    if (platform::httpd::equalsIgnoreCase(name, wanted)) return &value;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended parameter value, charset'language'percent-escaped text: the text with its escapes
// decoded (its bytes are kept as sent, whatever the charset); a value of another form as it is.
std::string decodeExtended(std::string_view value) {
  auto first = value.find('\'');
  auto second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::string(value);
  std::string_view text = value.substr(second + 1);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Where a delimiter's tail (after "--boundary") leaves off.
enum class Tail { next, last, none };

// `rest` follows "--boundary": "--" ends the form, blanks and a line end start the next part.
Tail readTail(std::string_view rest, std::string_view nl, std::size_t& consumed) {
  if (rest.starts_with("--")) {
    consumed = 2;
    return Tail::last;
  }
  auto after = skipBlanks(rest);
  if (!after.starts_with(nl)) return Tail::none;
  consumed = rest.size() - after.size() + nl.size();
  return Tail::next;
}

class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary, Fields& out, std::size_t maxMemory, FileParts* files)
      : body_(body), dash_("--" + std::string(boundary)), out_(out), files_(files), memoryLeft_(maxMemory) {}

  std::optional<std::string> run() {
    if (dash_.size() == 2) return "multipart: no boundary parameter in Content-Type";
    Tail tail = openingDelimiter();
    if (tail == Tail::none) return "multipart: no opening boundary line";
    while (tail == Tail::next) {
      std::vector<Header> headers;
      if (auto err = readHeaders(headers)) return err;
      std::string_view content;
      tail = readContent(content);
      if (tail == Tail::none) return "multipart: unexpected end of body (no closing boundary)";
      if (auto err = take(headers, content)) return err;
    }
    return std::nullopt;
  }

 private:
  // Skips the preamble up to the first delimiter line, which also fixes the line end in use.
  Tail openingDelimiter() {
    while (pos_ < body_.size()) {
      auto end = body_.find('\n', pos_);
      auto line = body_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos_);
      pos_ = end == std::string_view::npos ? body_.size() : end + 1;
      if (!line.starts_with(dash_)) continue;
      auto rest = line.substr(dash_.size());
      if (rest.starts_with("--")) return Tail::last;
      rest = skipBlanks(rest);
      if (rest == "\r\n" || rest == "\n") {
        nl_ = rest;
        nlDash_ = std::string(nl_) + dash_;
        return Tail::next;
      }
    }
    return Tail::none;
  }

  std::optional<std::string> readHeaders(std::vector<Header>& headers) {
    for (;;) {
      auto end = body_.find('\n', pos_);
      if (end == std::string_view::npos) return "multipart: unexpected end of part headers";
      auto line = body_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) return std::nullopt;
      if (++headerLines_ > kMaxHeaderLines) return "multipart: message too large";
      if (isBlank(line.front()) && !headers.empty()) {  // a folded continuation line
        headers.back().second += ' ';
        headers.back().second += trim(line);
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || trim(line.substr(0, colon)).empty()) {
        constexpr std::size_t kShown = 64;
        return "multipart: malformed MIME header line: " + std::string(line.substr(0, kShown));
      }
      headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  }

  // The content up to the next delimiter; a delimiter may also stand right after the headers.
  Tail readContent(std::string_view& content) {
    std::size_t consumed = 0;
    if (body_.substr(pos_).starts_with(dash_)) {
      Tail tail = readTail(body_.substr(pos_ + dash_.size()), nl_, consumed);
      if (tail != Tail::none) {
        content = body_.substr(pos_, 0);  // empty, but within the body like every content
        pos_ += dash_.size() + consumed;
        return tail;
      }
    }
    for (std::size_t from = pos_;;) {
      auto found = body_.find(nlDash_, from);
      if (found == std::string_view::npos) return Tail::none;
      Tail tail = readTail(body_.substr(found + nlDash_.size()), nl_, consumed);
      if (tail != Tail::none) {
        content = body_.substr(pos_, found - pos_);
        pos_ = found + nlDash_.size() + consumed;
        return tail;
      }
      from = found + 1;
    }
  }

  std::optional<std::string> take(const std::vector<Header>& headers, std::string_view content) {
    const std::string* disposition = headerValue(headers, "Content-Disposition");
    if (disposition == nullptr) return std::nullopt;
    auto parsed = parseMediaType(*disposition);
    if (!parsed || parsed->type != "form-data") return std::nullopt;
    auto name = parsed->params.find("name");
    if (name == parsed->params.end() || name->second.empty()) return std::nullopt;
    auto filename = parsed->params.find("filename");
    auto extended = parsed->params.find("filename*");
    if (filename != parsed->params.end() || extended != parsed->params.end()) {
      if (files_ == nullptr) return std::nullopt;
      const std::string* type = headerValue(headers, "Content-Type");
      files_->push_back({name->second,
                         filename != parsed->params.end() ? filename->second : decodeExtended(extended->second),
                         type != nullptr ? *type : std::string(), content});
      return std::nullopt;
    }
    if (content.size() > memoryLeft_) return "multipart: message too large";
    memoryLeft_ -= content.size();
    out_[name->second].emplace_back(content);
    return std::nullopt;
  }

  std::string_view body_;
  std::string dash_;
  Fields& out_;
  FileParts* files_;
  std::size_t memoryLeft_;
  std::size_t pos_ = 0;
  std::size_t headerLines_ = 0;
  std::string_view nl_ = "\r\n";
  std::string nlDash_;
};

}  // namespace

std::optional<std::string> parseMultipart(std::string_view body, std::string_view boundary, Fields& out,
                                          std::size_t maxMemory, FileParts* files) {
  return Reader(body, boundary, out, maxMemory, files).run();
}

}  // namespace platform::form
