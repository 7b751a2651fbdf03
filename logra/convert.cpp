/*
 * Turns text, numbers, times, durations and exceptions into the strings that attribute values
 * hold. Text goes through `strs`, which decodes one code point at a time, breaks lines, blanks
 * white space, drops unprintable characters and encodes the rest again; `textValue` then picks the
 * single-line or multi-line form. Times and durations share `withFraction` for their decimals, and
 * floating-point durations are split into whole seconds and nanoseconds before they take the
 * integer path. The functions keep no state of their own, but `timeText` depends on the process's
 * local time zone.
 */
#include "logra/convert.h"

#include "platform/encoding/hex.h"
#include "platform/json/number.h"

#include <boost/core/demangle.hpp>

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace logra {

namespace internal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`; a malformed byte reads as U+FFFD so
// that it stays visible without breaking the record.
char32_t decodeRune(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // `i` must be below `text.size()`, since the lead byte is read unchecked.
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length = 0;
  char32_t rune = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Only the lead byte is consumed, so the bytes after it are decoded again on their own: E4 B8 at
  // the end of a text gives two U+FFFD, not one.
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    rune = (rune << 6) | (next & 0x3F);
  }
  // Well-formed bits can still spell an overlong form, a surrogate or a value past the Unicode
  // range. ED A0 80 gives 0xD800 and is rejected here; A0 and 80 then fail as lead bytes, so three
  // marks result.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return rune;
}

// Expects a valid code point, as `decodeRune` returns; surrogates are not checked. 0xE9 becomes C3
// A9.
void encodeRune(char32_t rune, std::string& out) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// The Unicode white-space characters.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Characters that would corrupt or disguise a record: control and format characters (among
// them the bidirectional overrides), private-use code points and non-characters.
bool isUnprintable(char32_t r) {
  // Tab and U+0085 also match here, so `strs` has to ask `isSpace` first or they would vanish
  // instead of becoming blanks.
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return true;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return true;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return true;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return true;
  // The mask catches the last two code points of each plane, such as 0x1FFFE. U+FFFD masks to
  // 0xFFFC, so the replacement mark survives.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return true;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return true;
  return false;
}

std::string twoDigits(long value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02ld", value);
  return buf;
}

// `value` / `unit` with the remainder as a decimal fraction trimmed of trailing zeros.
std::string withFraction(std::uint64_t value, std::uint64_t unit) {
  std::string out = std::to_string(value / unit);
  std::uint64_t rest = value % unit;
  if (rest == 0) return out;
  std::string digits;
  // `unit` must be a power of ten for `u` to step through the decimal places. 1500 / 1000 leaves
  // 500, read as "500" and trimmed to "5", giving "1.5".
  for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + (rest / u) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, or the loop would never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Value::Lines strs(std::string_view text) {
  // Trimming before the split keeps "line\n" from gaining an empty last line. It looks at ASCII
  // bytes only, so a trailing no-break space stays as a blank.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  // Starting with one line means the result is never empty; `textValue` relies on this when it
  // takes `front()`.
  Value::Lines lines(1);
  for (std::size_t i = 0; i < text.size();) {
    // Skipping the CR of a CR LF makes the pair break the line once. In "a\r\r\nb" the first CR
    // breaks by itself, giving "a", "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    char32_t rune = decodeRune(text, i);
    if (rune == '\r' || rune == '\n') {
      lines.emplace_back();
    } else if (isSpace(rune)) {
      lines.back() += ' ';
    } else if (!isUnprintable(rune)) {
      encodeRune(rune, lines.back());
    }
  }
  return lines;
}

Value textValue(std::string_view text) {
  Value::Lines lines = strs(text);
  if (lines.size() == 1) return Value(std::move(lines.front()));
  return Value(std::move(lines));
}

std::string hexValue(std::uint64_t value, int digits) {
  // `digits` is a minimum width: a longer value is written in full, and 0 means no padding.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::string hexBytes(std::string_view bytes) { return platform::encoding::hexEncode(bytes); }

std::string doubleText(double value) { return platform::json::formatShortG(value); }

std::string complexText(double real, double imag) {
  std::string im = doubleText(imag);
  // The sign is what separates the two parts, so 2 becomes "+2" while "-0.5" stays as it is.
  if (im.front() != '+' && im.front() != '-') im.insert(0, "+");
  return "(" + doubleText(real) + im + "i)";
}

std::string timeText(std::int64_t unixSeconds, std::int64_t nanos) {
  std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // A time whose year does not fit `std::tm` falls back to the plain count of seconds.
  if (localtime_r(&seconds, &local) == nullptr) return std::to_string(unixSeconds) + "s";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    // `nanos` must be below one second, so that the text starts with "0." and cutting one
    // character leaves ".5" for 500000000.
    std::string fraction = withFraction(static_cast<std::uint64_t>(nanos), 1000000000);
    out += fraction.substr(1);  // drop the leading "0"
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the rest works on the magnitude: 19800 seconds are 330
  // minutes, written "05:30".
  offset = std::labs(offset) / 60;
  return out + twoDigits(offset / 60) + ":" + twoDigits(offset % 60);
}

std::string durationText(std::int64_t seconds, std::int64_t nanos) {
  bool negative = seconds < 0 || nanos < 0;
  auto magnitude = [](std::int64_t v) {
    // Negating in unsigned arithmetic keeps the smallest int64 from overflowing.
    return v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  };
  std::uint64_t s = magnitude(seconds);
  std::uint64_t ns = magnitude(nanos);
  if (s == 0 && ns == 0) return "0s";
  std::string out = negative ? "-" : "";
  if (s == 0) {
    if (ns < 1000) return out + std::to_string(ns) + "ns";
    if (ns < 1000000) return out + withFraction(ns, 1000) + "\u00b5s";
    return out + withFraction(ns, 1000000) + "ms";
  }
  std::uint64_t hours = s / 3600, minutes = s / 60 % 60, rest = s % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes) + "m";
  // Joining seconds and nanoseconds gives one decimal number: 3 s and 500000000 ns become "3.5". A
  // fraction is written even when `rest` is 0.
  if (rest > 0 || ns > 0) out += withFraction(rest * 1000000000 + ns, 1000000000) + "s";
  return out;
}

std::string floatDurationText(double seconds) {
  // Casting a non-finite or larger value to int64 would be undefined; the bound lies just below
  // 2^63.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return doubleText(seconds) + "s";
  double whole = std::trunc(seconds);
  auto s = static_cast<std::int64_t>(whole);
  auto ns = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  // Rounding can fill a whole second: 1.9999999999 rounds to 1000000000 ns, which is carried to
  // give 2 s and 0 ns.
  if (ns >= 1000000000) s += 1, ns -= 1000000000;
  if (ns <= -1000000000) s -= 1, ns += 1000000000;
  return durationText(s, ns);
}

std::string errorText(const std::exception_ptr& error) {
  if (!error) return "<nil>";
  // Rethrowing is how the held object's type is found. A null pointer must be turned away first,
  // as rethrowing it is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? text : "<nil>";
  } catch (const std::string& text) {
    return text;
  } catch (std::string_view text) {
    return std::string(text);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "unknown exception of type " + (type ? readableTypeName(type->name()) : std::string("?"));
  }
}

std::string readableTypeName(const char* mangled) {
  std::string name = boost::core::demangle(mangled);
  replaceAll(name, "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string");
  replaceAll(name, "std::basic_string_view<char, std::char_traits<char> >", "std::string_view");
  // This has to come last: the string pattern above contains the same prefix and would no longer
  // match once it was stripped.
  replaceAll(name, "std::__cxx11::", "std::");
  return name;
}

}  // namespace internal
}  // namespace logra
