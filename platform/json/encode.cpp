/*
 * Walks a Boost.JSON tree recursively and appends its text to one output string. Writer::value
 * dispatches on the kind, and array and object call it again one level deeper, so call depth grows
 * with the nesting of the value. Keys and string values both go through appendQuoted, which keeps
 * their escaping the same. Nothing is rolled back when a number is refused, so text written before
 * the exception remains in the output.
 */
#include "platform/json/encode.h"

#include "platform/encoding/utf8.h"
#include "platform/json/number.h"

#include <boost/json.hpp>

#include <cmath>

namespace platform::json {
namespace {

class Writer {
 public:
  Writer(std::string& out, const EncodeOptions& options) : out_(out), options_(options) {}

  void value(const boost::json::value& v, int depth) {
    switch (v.kind()) {
      case boost::json::kind::null: out_ += "null"; break;
      case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: out_ += std::to_string(v.get_int64()); break;
      case boost::json::kind::uint64: out_ += std::to_string(v.get_uint64()); break;
      case boost::json::kind::double_: number(v.get_double()); break;
      case boost::json::kind::string: appendQuoted(out_, v.get_string(), options_.escapeHtml); break;
      case boost::json::kind::array: array(v.get_array(), depth); break;
      case boost::json::kind::object: object(v.get_object(), depth); break;
    }
  }

 private:
  void number(double d) {
    // JSON has no token for these, so the check comes before any digits are appended; formatShortG
    // supplies the name for the message, such as "NaN" or "+Inf".
    if (!std::isfinite(d)) throw EncodeError("json: unsupported value: " + formatShortG(d));
    out_ += formatJsonDouble(d);
  }

  void newline(int depth) {
    // Compact output needs no separate path: with indent 0 this adds nothing. At depth 2 with
    // indent 4 it writes a line break and 8 spaces.
    if (options_.indent <= 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth * options_.indent), ' ');
  }

  void array(const boost::json::array& a, int depth) {
    // Returning early keeps an empty array as "[]" in indented output, with no line break between
    // the brackets.
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : a) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      value(element, depth + 1);
    }
    // Back at the container's own depth, so the closing bracket lines up with the line that opened
    // it.
    newline(depth);
    out_ += ']';
  }

  void object(const boost::json::object& o, int depth) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& member : o) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      appendQuoted(out_, member.key(), options_.escapeHtml);
      out_ += options_.indent > 0 ? ": " : ":";
      value(member.value(), depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  std::string& out_;
  const EncodeOptions& options_;
};

}  // namespace

void appendQuoted(std::string& out, std::string_view text, bool escapeHtml) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = platform::encoding::utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      // The mask 0xfe in the condition ignores the lowest bit, so A8 and A9 both match and are
      // told apart here.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void encodeTo(std::string& out, const boost::json::value& value, const EncodeOptions& options) {
  Writer(out, options).value(value, 0);
  if (options.newline) out += '\n';
}

std::string encode(const boost::json::value& value, const EncodeOptions& options) {
  std::string out;
  encodeTo(out, value, options);
  return out;
}

}  // namespace platform::json
