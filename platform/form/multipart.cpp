#include "platform/form/multipart.h"

#include "platform/form/mediatype.h"

#include "platform/httpd/request.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::form {
namespace {

using Header = std::pair<std::string, std::string>;

// Header lines of all parts together: each costs far more memory than its few bytes of input.
constexpr std::size_t kMaxHeaderLines = 10000;

// Upper bounds of what the allocator takes for what the parse holds. A block costs its
// rounding and bookkeeping besides its bytes; a text within the small-string buffer costs
// nothing of its own.
constexpr std::size_t kBlock = 32;
std::size_t textCost(std::size_t n) { return n < 16 ? 0 : n + 1 + kBlock; }
// Each element added to a growing vector: while it reallocates, it holds its old and its new
// block, three times its size at most.
std::size_t grownCost(std::size_t elementSize) { return 3 * elementSize + kBlock; }
// `n` bytes appended to a growing text, by the same reckoning.
std::size_t appendCost(std::size_t n) { return 3 * n + kBlock; }
// A map node of Fields: the tree's links, the name and the vector of values.
constexpr std::size_t kFieldNode = 4 * sizeof(void*) + sizeof(std::string) + sizeof(std::vector<std::string>) + kBlock;
// Parsing the media type `value`: the type, and for each parameter (one after each ";") a map
// node of two texts, whose bytes together are at most those of `value`, growing as they are
// unquoted.
std::size_t mediaTypeCost(std::string_view value) {
  auto params = static_cast<std::size_t>(std::count(value.begin(), value.end(), ';'));
  return textCost(value.size()) + params * (4 * sizeof(void*) + 2 * sizeof(std::string) + 2 * kBlock) +
         appendCost(value.size());
}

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
  Reader(std::string_view body, std::string_view boundary, Fields& out, std::size_t maxMemory, FileParts* files,
         platform::httpd::MemoryCharge* memory)
      : body_(body), dash_("--" + std::string(boundary)), out_(out), files_(files), memoryLeft_(maxMemory),
        memory_(memory) {}

  // What each part held only while it was read is given back once it is freed; what the
  // results hold stays taken.
  ~Reader() {
    givePart();
    if (ownHeld_ > 0) memory_->give(ownHeld_);
  }

  std::optional<std::string> run() {
    if (dash_.size() == 2) return "multipart: no boundary parameter in Content-Type";
    // The delimiters it looks for, with and without the line end before them.
    if (memory_ != nullptr) {
      if (!memory_->take(2 * textCost(dash_.size() + 2))) return std::string(kNoMemory);
      ownHeld_ = 2 * textCost(dash_.size() + 2);
    }
    Tail tail = openingDelimiter();
    if (tail == Tail::none) return "multipart: no opening boundary line";
    while (tail == Tail::next) {
      std::vector<Header> headers;
      if (auto err = readHeaders(headers)) return err;
      std::string_view content;
      tail = readContent(content);
      if (tail == Tail::none) return "multipart: unexpected end of body (no closing boundary)";
      if (auto err = take(headers, content)) return err;
      std::vector<Header>().swap(headers);
      givePart();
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
        if (!holdForPart(appendCost(1 + trim(line).size()))) return std::string(kNoMemory);
        headers.back().second += ' ';
        headers.back().second += trim(line);
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || trim(line.substr(0, colon)).empty()) {
        constexpr std::size_t kShown = 64;
        return "multipart: malformed MIME header line: " + std::string(line.substr(0, kShown));
      }
      auto name = trim(line.substr(0, colon));
      auto value = trim(line.substr(colon + 1));
      if (!holdForPart(grownCost(sizeof(Header)) + textCost(name.size()) + textCost(value.size()))) {
        return std::string(kNoMemory);
      }
      headers.emplace_back(std::string(name), std::string(value));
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
    if (!holdForPart(mediaTypeCost(*disposition))) return std::string(kNoMemory);
    auto parsed = parseMediaType(*disposition);
    if (!parsed || parsed->type != "form-data") return std::nullopt;
    auto name = parsed->params.find("name");
    if (name == parsed->params.end() || name->second.empty()) return std::nullopt;
    auto filename = parsed->params.find("filename");
    auto extended = parsed->params.find("filename*");
    if (filename != parsed->params.end() || extended != parsed->params.end()) {
      if (files_ == nullptr) return std::nullopt;
      const std::string* type = headerValue(headers, "Content-Type");
      std::size_t cost = grownCost(sizeof(FilePart)) + textCost(name->second.size()) +
                         (type != nullptr ? textCost(type->size()) : 0) +
                         (filename != parsed->params.end() ? textCost(filename->second.size())
                                                           : appendCost(extended->second.size()));
      if (!hold(cost)) return std::string(kNoMemory);
      files_->push_back({name->second,
                         filename != parsed->params.end() ? filename->second : decodeExtended(extended->second),
                         type != nullptr ? *type : std::string(), content});
      return std::nullopt;
    }
    if (content.size() > memoryLeft_) return "multipart: message too large";
    memoryLeft_ -= content.size();
    std::size_t cost = grownCost(sizeof(std::string)) + textCost(content.size());
    auto field = out_.find(name->second);
    if (field == out_.end()) cost += kFieldNode + textCost(name->second.size());
    if (!hold(cost)) return std::string(kNoMemory);
    if (field == out_.end()) field = out_.emplace(name->second, std::vector<std::string>()).first;
    field->second.emplace_back(content);
    return std::nullopt;
  }

  // Takes `n` bytes that the results keep.
  bool hold(std::size_t n) { return memory_ == nullptr || memory_->take(n); }
  // Takes `n` bytes that the part being read holds until it is done.
  bool holdForPart(std::size_t n) {
    if (!hold(n)) return false;
    if (memory_ != nullptr) partHeld_ += n;
    return true;
  }
  void givePart() {
    if (partHeld_ > 0) memory_->give(partHeld_);
    partHeld_ = 0;
  }

  std::string_view body_;
  std::string dash_;
  Fields& out_;
  FileParts* files_;
  std::size_t memoryLeft_;
  platform::httpd::MemoryCharge* memory_;
  std::size_t partHeld_ = 0;
  std::size_t ownHeld_ = 0;
  std::size_t pos_ = 0;
  std::size_t headerLines_ = 0;
  std::string_view nl_ = "\r\n";
  std::string nlDash_;
};

}  // namespace

std::optional<std::string> parseMultipart(std::string_view body, std::string_view boundary, Fields& out,
                                          std::size_t maxMemory, FileParts* files,
                                          platform::httpd::MemoryCharge* memory) {
  return Reader(body, boundary, out, maxMemory, files, memory).run();
}

}  // namespace platform::form
