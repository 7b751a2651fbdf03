/*
 * Turns a scheduler's reply body into the reply for this service's client, either through
 * decodeEnvelope or by re-encoding its text into a temporary file. check() parses a large body
 * first; the later steps index the text without testing its syntax, so Reencoder and topMembers
 * may run only on what it accepted. topMembers finds the envelope's parts, a small envelope
 * without the data settles code and mesg, and only then are room and a file taken. Reencoder
 * appends to a shared buffer that its flush callback empties into the file. relayCall makes the
 * scheduler call first and carries one reservation and one deadline through both.
 */
#include "kestlib/scheduler_relay.h"

#include "platform/encoding/utf8.h"
#include "platform/json/encode.h"
#include "platform/json/number.h"
#include "platform/json/read.h"
#include "platform/stack/stack.h"

#include <boost/json/basic_parser_impl.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

namespace kestlib {
namespace {

namespace bj = boost::json;

// The buffer of encoded text written to the file at a time.
constexpr std::size_t kFlushAt = std::size_t{1} << 20;
// What the member list of an object being written holds per member.
constexpr std::size_t kMemberBytes = 16;
constexpr std::string_view kWhat = "a relayed scheduler reply";

// Checks a body as the value reader does (same parser and options) without building anything;
// counts the object members and notes numbers that no JSON text can carry.
struct CheckingHandler {
  // The parser requires these four limits of its handler. Taken from the value containers, they
  // refuse lengths that those containers could not hold.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // The most members that the objects open at one time hold: the encoder keeps the member list
  // of each object it is inside.
  std::uint64_t members = 0;
  bool nonFinite = false;
  // Collects the text of a number that the parser hands over in parts; cleared at the end of each
  // number so that the next one starts empty.
  std::string number;
  // One entry per object or array the parser is inside, the innermost last. Arrays have no member
  // list, but must pass on what the objects inside them hold.
  struct Open {
    bool object;
    std::uint64_t members = 0;
    std::uint64_t below = 0;  // the most that objects inside it hold at once
  };
  std::vector<Open> open;

  // Takes the maximum over siblings, whose lists live one after the other, and adds a parent's own
  // members, whose list lives at the same time. For {"a":1,"b":{"c":2,"d":3}} the inner object
  // closes with 2, which becomes `below` of the outer one, and that closes with 2 + 2 = 4.
  void close() {
    Open done = open.back();
    open.pop_back();
    std::uint64_t held = (done.object ? done.members : 0) + done.below;
    std::uint64_t& outer = open.empty() ? members : open.back().below;
    outer = std::max(outer, held);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open.push_back({true});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    close();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open.push_back({false});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    close();
    return true;
  }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) {
    ++open.back().members;
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) {
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) {
    number.clear();
    return true;
  }
  // Converts the text with numberValue, as Reencoder::number does, so that both agree on which
  // numbers overflow. 1e400 is not finite and sends the whole body to the tree's path.
  bool on_double(double, bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    if (!std::isfinite(platform::json::numberValue(number))) nonFinite = true;
    number.clear();
    return true;
  }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

struct Checked {
  bool valid = false;
  std::uint64_t members = 0;
  bool nonFinite = false;
};

// Returns the default, not valid, for a refused body; the caller then lets decodeEnvelope raise
// the error, so the parser's error code is dropped here.
Checked check(std::string_view body) {
  bj::parse_options options;
  options.allow_invalid_utf8 = true;
  bj::basic_parser<CheckingHandler> parser(options);
  bj::error_code ec;
  // The first argument says that no more input follows, so a body cut off in the middle is an
  // error. The parser stops after one complete value, so in `{"code":200} {}` the second object
  // leaves `used` short of the size.
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used < body.size()) return {};
  return {true, parser.handler().members, parser.handler().nonFinite};
}

// Needs four hex digits at the front of `s`; the callers take them from escapes that check() has
// already parsed, so the conversion result is not looked at.
std::uint32_t hex4(std::string_view s) {
  std::uint32_t unit = 0;
  std::from_chars(s.data(), s.data() + 4, unit, 16);
  return unit;
}

// Walks a JSON text that check() accepted and writes it as the encoder writes the value the
// reader makes of it: objects in byte order of their keys with the last of duplicate keys,
// numbers by their value, texts decoded and quoted again, four spaces a level.
class Reencoder {
 public:
  // Keeps a view of `in` and a reference to `out`, so both must outlive the walker. `flush` has to
  // empty `out`, or each later value would call it again.
  Reencoder(std::string_view in, std::string& out, std::function<void()> flush)
      : in_(in), out_(out), flush_(std::move(flush)) {}

  // Expects `pos` on the first byte of a value and leaves it just past the last. `depth` is the
  // indentation level of the line the value begins on; the buffer is flushed only between values,
  // never inside a text.
  void value(std::size_t& pos, int depth) {
    if (out_.size() >= kFlushAt) flush_();
    switch (in_[pos]) {
      case '{': object(pos, depth); break;
      case '[': array(pos, depth); break;
      case '"': {
        std::size_t end = stringEnd(pos);
        quoted(pos + 1, end);
        pos = end + 1;
        break;
      }
      case 't': out_ += "true"; pos += 4; break;
      case 'f': out_ += "false"; pos += 5; break;
      case 'n': out_ += "null"; pos += 4; break;
      default: number(pos);
    }
  }

  // Moves `pos` past the value there.
  void skip(std::size_t& pos) const {
    // Texts are jumped over whole, so a bracket inside one does not count: in ["]"] the first ]
    // belongs to the text and only the second closes the array. One counter serves both kinds of
    // bracket because check() has proved that they match.
    char c = in_[pos];
    if (c == '"') {
      pos = stringEnd(pos) + 1;
      return;
    }
    if (c != '{' && c != '[') {
      while (pos < in_.size() && isNumberOrWordChar(in_[pos])) ++pos;
      return;
    }
    int open = 0;
    do {
      c = in_[pos];
      if (c == '"') {
        pos = stringEnd(pos) + 1;
        // Goes on to the loop's condition, which holds here: the value began with a bracket, so
        // `open` is at least 1 whenever a quote is met.
        continue;
      }
      if (c == '{' || c == '[') ++open;
      if (c == '}' || c == ']') --open;
      ++pos;
    } while (open > 0);
  }

  void space(std::size_t& pos) const {
    while (pos < in_.size() && (in_[pos] == ' ' || in_[pos] == '\t' || in_[pos] == '\n' || in_[pos] == '\r')) ++pos;
  }

  // The closing quote of the text opening at `pos`.
  std::size_t stringEnd(std::size_t pos) const {
    // Looks for the next quote and counts the backslashes directly before it. In "a\"b" the first
    // candidate has one and is passed over; in "a\\" it has two, which are an escaped backslash,
    // so the quote closes the text. A closing quote must exist, since the result of memchr is used
    // unchecked.
    ++pos;
    for (;;) {
      const char* at = static_cast<const char*>(std::memchr(in_.data() + pos, '"', in_.size() - pos));
      std::size_t quote = static_cast<std::size_t>(at - in_.data());
      // Escaped when an odd run of backslashes stands before it.
      std::size_t slashes = 0;
      while (quote - slashes > pos && in_[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return quote;
      pos = quote + 1;
    }
  }

  // The bytes of the text between `begin` and `end` with its escapes decoded.
  std::string decoded(std::size_t begin, std::size_t end) const {
    std::string text;
    text.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (in_[i] != '\\') {
        text.push_back(in_[i]);
        continue;
      }
      char e = in_[++i];
      switch (e) {
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4(in_.substr(i + 1, 4));
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {  // the checker let only whole pairs through
            std::uint32_t low = hex4(in_.substr(i + 3, 4));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          platform::encoding::appendUtf8(text, cp);
          break;
        }
        default: text.push_back(e);  // " \ /
      }
    }
    return text;
  }

 private:
  // Holds positions in the body instead of copies of keys and values, so a member costs the same
  // however long its texts are.
  struct Member {
    std::uint32_t key;    // after the opening quote
    std::uint32_t keyEnd; // at the closing quote
    std::uint32_t value;
    bool escaped;
  };
  // The reservation in relayedReply multiplies the member count by kMemberBytes; a field added
  // here without changing that constant would make it count too little.
  static_assert(sizeof(Member) == kMemberBytes);

  static bool isNumberOrWordChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' ||
           (c >= 'a' && c <= 'z');
  }

  // A text without a backslash is passed on as a view of the body; only one with escapes is copied
  // to be decoded.
  void quoted(std::size_t begin, std::size_t end) {
    std::string_view raw = in_.substr(begin, end - begin);
    if (raw.find('\\') == std::string_view::npos) {
      platform::json::appendQuoted(out_, raw);
    } else {
      platform::json::appendQuoted(out_, decoded(begin, end));
    }
  }

  // Integers that fit 64 bits are written digit for digit, as a double would round them:
  // 9223372036854775807 stays exact. One that overflows, such as 18446744073709551616, fails
  // from_chars and falls through to the double below, as does text with a point or exponent.
  void number(std::size_t& pos) {
    std::size_t begin = pos;
    while (pos < in_.size() && isNumberOrWordChar(in_[pos])) ++pos;
    std::string_view text = in_.substr(begin, pos - begin);
    if (text.find_first_of(".eE") == std::string_view::npos) {
      const char* last = text.data() + text.size();
      if (text.front() == '-') {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(text.data(), last, i);
        if (ec == std::errc() && end == last) {
          // -0 parses as the integer 0, which has no sign; writing it as a double keeps its
          // negative zero.
          out_ += i == 0 ? platform::json::formatJsonDouble(-0.0) : std::to_string(i);
          return;
        }
      } else {
        std::uint64_t u = 0;
        auto [end, ec] = std::from_chars(text.data(), last, u);
        if (ec == std::errc() && end == last) {
          out_ += std::to_string(u);
          return;
        }
      }
    }
    out_ += platform::json::formatJsonDouble(platform::json::numberValue(text));
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 4, ' ');
  }

  void array(std::size_t& pos, int depth) {
    ++pos;
    space(pos);
    // An empty array is written without a line break, as is an empty object in object().
    if (in_[pos] == ']') {
      out_ += "[]";
      ++pos;
      return;
    }
    out_ += '[';
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      newline(depth + 1);
      value(pos, depth + 1);
      space(pos);
      if (in_[pos++] == ']') break;
      space(pos);
    }
    newline(depth);
    out_ += ']';
  }

  // The members of the object opening at `pos`, in the order written, with `pos` moved past it.
  std::vector<Member> members(std::size_t& pos) const {
    // Walks the members twice: first only to count them, so that the list is allocated once at its
    // exact size. A list growing by push_back could hold more room than the count that check()
    // reports.
    std::size_t count = 0;
    std::size_t scan = pos + 1;
    space(scan);
    if (in_[scan] != '}') {
      for (;;) {
        scan = stringEnd(scan) + 1;
        space(scan);
        ++scan;  // ':'
        space(scan);
        skip(scan);
        space(scan);
        ++count;
        if (in_[scan++] == '}') break;
        space(scan);
      }
    }
    std::vector<Member> out;
    out.reserve(count);
    ++pos;
    space(pos);
    if (count == 0) {
      ++pos;
      return out;
    }
    for (;;) {
      std::size_t end = stringEnd(pos);
      Member m{static_cast<std::uint32_t>(pos + 1), static_cast<std::uint32_t>(end), 0, false};
      m.escaped = in_.substr(pos + 1, end - pos - 1).find('\\') != std::string_view::npos;
      pos = end + 1;
      space(pos);
      ++pos;
      space(pos);
      m.value = static_cast<std::uint32_t>(pos);
      skip(pos);
      space(pos);
      out.push_back(m);
      // Steps over the comma or the closing brace, whichever follows the value; after the brace
      // `pos` is past the object.
      if (in_[pos++] == '}') break;
      space(pos);
    }
    return out;
  }

  bool keyLess(const Member& a, const Member& b) const {
    if (!a.escaped && !b.escaped) {
      return in_.substr(a.key, a.keyEnd - a.key) < in_.substr(b.key, b.keyEnd - b.key);
    }
    return decoded(a.key, a.keyEnd) < decoded(b.key, b.keyEnd);
  }

  // The list stays alive while the values are written, so nested objects hold theirs at the same
  // time; CheckingHandler::close counts exactly these.
  void object(std::size_t& pos, int depth) {
    std::vector<Member> list = members(pos);
    if (list.empty()) {
      out_ += "{}";
      return;
    }
    // The sort must be stable: it leaves equal keys in the order written, so the last of a run is
    // the last in the body. For a:1, b:2, a:3 the order becomes a:1, a:3, b:2 and the loop drops
    // a:1.
    std::stable_sort(list.begin(), list.end(), [this](const Member& a, const Member& b) { return keyLess(a, b); });
    out_ += '{';
    bool first = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Of members with one key the last written counts, as the reader keeps it.
      if (i + 1 < list.size() && !keyLess(list[i], list[i + 1])) continue;
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      quoted(list[i].key, list[i].keyEnd);
      out_ += ": ";
      // Values are visited in key order, so each is walked from its own position; `pos` was
      // already moved past the object by members().
      std::size_t at = list[i].value;
      value(at, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  std::string_view in_;
  std::string& out_;
  std::function<void()> flush_;
};

// The span of the members "code", "data" and "mesg" of the top object, the last of each.
struct Spans {
  std::string_view code, data, mesg;
};

Spans topMembers(std::string_view body, const Reencoder& walker) {
  Spans spans;
  std::size_t pos = 0;
  walker.space(pos);
  ++pos;  // '{'
  walker.space(pos);
  if (body[pos] == '}') return spans;
  for (;;) {
    std::size_t keyEnd = walker.stringEnd(pos);
    std::string key = walker.decoded(pos + 1, keyEnd);
    pos = keyEnd + 1;
    walker.space(pos);
    ++pos;
    walker.space(pos);
    std::size_t valueBegin = pos;
    walker.skip(pos);
    std::string_view value = body.substr(valueBegin, pos - valueBegin);
    if (key == "code") spans.code = value;
    if (key == "data") spans.data = value;
    if (key == "mesg") spans.mesg = value;
    walker.space(pos);
    if (body[pos++] == '}') break;
    walker.space(pos);
  }
  return spans;
}

// A file of the temporary folder, removed when the last holder lets go.
std::shared_ptr<const std::string> temporaryFile(int& fd) {
  std::string path = (std::filesystem::temp_directory_path() / "trov-relay-XXXXXX").string();
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) throw platform::stack::TracedError("relay: cannot create a file in " + path + ": " + std::strerror(errno));
  return std::shared_ptr<const std::string>(new std::string(path), [](const std::string* p) {
    ::unlink(p->c_str());
    delete p;
  });
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data, so the rest is offered again; an interrupted call is
  // repeated. A result of zero counts as a failure, which keeps the loop from running forever.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw platform::stack::TracedError("relay: cannot write " + path + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

HttpReply relayedReply(std::string body, const RelayOptions& options) {
  if (body.size() < options.streamFrom) return relayable(decodeEnvelope(body));
  Checked checked = check(body);
  std::size_t first = body.find_first_not_of(" \t\r\n");
  // Whatever the encoder or the envelope check refuses is answered by the tree's path, exactly.
  if (!checked.valid || checked.nonFinite || first == std::string::npos || body[first] != '{') {
    return relayable(decodeEnvelope(body));
  }
  std::string out;
  std::string path;
  int fd = -1;
  // Captures `fd` and `path` by reference because the file does not exist yet. That is sound as
  // long as nothing is written before it is created, and topMembers only reads.
  Reencoder walker(body, out, [&] {
    writeAll(fd, out, path);
    out.clear();
  });
  Spans spans = topMembers(body, walker);
  // Builds an envelope without the data, so decodeEnvelope applies its usual checks to code and
  // mesg at little cost. A body {"data":{"a":1}} becomes {} here and is refused for its missing
  // code.
  std::string head = "{";
  if (!spans.code.empty()) head += "\"code\":" + std::string(spans.code);
  if (!spans.mesg.empty()) head += std::string(head.size() > 1 ? "," : "") + "\"mesg\":" + std::string(spans.mesg);
  HttpReply envelope = decodeEnvelope(head + "}");
  HttpReply relayed = relayable(envelope);
  // relayable changes some codes, as 302 to 502. Such a reply leaves before any room is reserved
  // or a file is created.
  if (relayed.Code != envelope.Code) return relayed;  // its data is not relayed

  // The body, the member lists of the objects being written and the write buffer.
  const std::uint64_t needed = body.capacity() + checked.members * kMemberBytes + 2 * kFlushAt;
  platform::budget::Reservation own;
  if (options.held != nullptr) {
    // `needed` includes the body that the caller's reservation already counts, so the room is
    // resized to the total and not added to it.
    options.held->resize(needed, options.deadline, kWhat);
  } else {
    platform::budget::Budget& budget = options.budget != nullptr ? *options.budget : platform::budget::process();
    own = budget.reserve(needed, options.deadline, kWhat);
  }
  // Created after the room is granted, so a refused reply leaves no file behind. If a later step
  // throws, this holder removes the file.
  auto file = temporaryFile(fd);
  path = *file;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  out.reserve(2 * kFlushAt);
  // The three keys are written by hand in byte order, the order the encoder gives them, and a
  // missing data becomes null.
  out += "{\n    \"code\": " + std::to_string(envelope.Code) + ",\n    \"data\": ";
  if (spans.data.empty()) {
    out += "null";
  } else {
    // Turns the view back into a position in the body; depth 1 indents the contents of data below
    // the top object.
    std::size_t at = static_cast<std::size_t>(spans.data.data() - body.data());
    walker.value(at, 1);
  }
  out += ",\n    \"mesg\": ";
  platform::json::appendQuoted(out, envelope.Mesg);
  out += "\n}\n";
  // Writes what is left in the buffer. The reply gets the file only after this, so it never names
  // a partly written one.
  writeAll(fd, out, path);
  envelope.EnvelopeFile = std::move(file);
  return envelope;
}

void relayCall(const SchedulerAddr& at, const SchedulerCall& call, const RelayOptions& options) {
  auto deadline = platform::budget::Clock::now() + call.timeout;
  platform::budget::Budget& budget = options.budget != nullptr ? *options.budget : platform::budget::process();
  // Starts empty and grows as the call reports bytes. It lives until the raised reply leaves this
  // function, so the room is held during the encoding and given back afterwards.
  platform::budget::Reservation held = budget.reserve(0, deadline, kWhat);
  auto answer = callScheduler(at, call, [&](std::uint64_t bytes) { held.resize(bytes, deadline, kWhat); });
  // A status other than 200 is raised before the body is looked at, even when the body is a valid
  // envelope.
  requireStatus200(answer);
  throw relayedReply(std::move(answer.body),
                     {.streamFrom = options.streamFrom, .budget = &budget, .deadline = deadline, .held = &held});
}

}  // namespace kestlib
