/*
 * Turns doubles into text in two steps: shortestDigits reduces the magnitude to a digit string and
 * a decimal point position, then plain or exponentForm lays these out. The two public formatters
 * differ in where they switch to an exponent and in how they pad it. The sign is added last, as
 * the digits come from the absolute value.
 */
#include "platform/json/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace platform::json {
namespace {

// The shortest round-trip digits of |value| and its decimal exponent: value = 0.d1d2... * 10^point.
struct Digits {
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

Digits shortestDigits(double value) {
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, end - buf);  // d.ddde±xx
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent counts from after the first digit, point from before it: 1.5e-7 becomes "15" with
  // point -6.
  return Digits{digits, exponent + 1};
}

// Three layouts by point: "1" with -2 gives 0.001, "1" with 21 gives 1 and twenty zeros, "125"
// with 2 gives 12.5.
std::string plain(const Digits& d) {
  if (d.digits == "0") return "0";
  std::string out;
  if (d.point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
  } else if (static_cast<std::size_t>(d.point) >= d.digits.size()) {
    out = d.digits + std::string(d.point - d.digits.size(), '0');
  } else {
    out = d.digits.substr(0, d.point) + "." + d.digits.substr(d.point);
  }
  return out;
}

std::string exponentForm(const Digits& d, int minExponentDigits, bool trimNegativeZero) {
  std::string out = d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  int exponent = d.point - 1;
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(exponent));
  // For 1e-7 trimming gives "1e-7"; without it the padding gives "1e-07".
  int width = (exponent < 0 && trimNegativeZero) ? 1 : minExponentDigits;
  if (static_cast<int>(e.size()) < width) e.insert(0, width - e.size(), '0');
  return out + e;
}

// signbit also sees the sign of -0.0, which a comparison with 0 would miss.
std::string sign(double value) { return std::signbit(value) ? "-" : ""; }

}  // namespace

std::string formatJsonDouble(double value) {
  double magnitude = std::fabs(value);
  Digits d = shortestDigits(value);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written with an exponent.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) return sign(value) + exponentForm(d, 2, true);
  return sign(value) + plain(d);
}

std::string formatShortG(double value) {
  // NaN and infinities must leave before shortestDigits, which expects digits and an exponent to
  // parse.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  Digits d = shortestDigits(value);
  int exponent = d.point - 1;
  if (value != 0 && (exponent < -4 || exponent >= 6)) return sign(value) + exponentForm(d, 2, false);
  return sign(value) + plain(d);
}

}  // namespace platform::json
