/*
 * Turns the stored text of a number into the text a cell shows. `parse` reduces a format code to a
 * few counts and flags, and `show` applies them in a fixed order: scale, round to decimal digits,
 * trim, pad, group, then add sign and percent signs. Rounding works on digit strings, not on the
 * binary value, and whatever is not a plain format falls back to generalText.
 */
#include "platform/xlsx/internal/numfmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace platform::xlsx::internal {
namespace {

// std::from_chars takes no leading plus, so it is skipped first. The whole text must be used up,
// which refuses "12a", and isfinite refuses the "inf" and "nan" that from_chars accepts.
bool parseDouble(std::string_view raw, double& value) {
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last && std::isfinite(value);
}

// The integer and fraction digits of `magnitude` (not negative) rounded to `places` fraction
// digits as Excel rounds: first to 15 significant digits, then half away from zero.
std::pair<std::string, std::string> decimalDigits(double magnitude, int places) {
  if (magnitude == 0) return {"0", std::string(static_cast<std::size_t>(places), '0')};
  std::string sci = fmt::format("{:.14e}", magnitude);  // d.dddddddddddddde±x
  std::string digits = sci.substr(0, 1) + sci.substr(2, 14);
  // For 1234.5 the exponent is 3, so `point` is 4 and the digits split into "1234" and "5000...".
  // For 0.05 it is -1, which puts one zero before the digits.
  int point = std::atoi(sci.c_str() + sci.find('e') + 1) + 1;  // digits before the decimal point
  std::string whole;
  std::string frac;
  if (point <= 0) {
    whole = "0";
    frac = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<std::size_t>(point));
    frac = digits.substr(static_cast<std::size_t>(point));
  }
  const auto keep = static_cast<std::size_t>(places);
  // Must be read before the resize cuts this digit off. 1.005 is stored slightly below its value,
  // but its 15 digits read 1.00500000000000, so two places give 1.01.
  bool up = frac.size() > keep && frac[keep] >= '5';
  frac.resize(keep, '0');
  if (up) {
    // The carry runs through both parts as one string: 9.96 to one place has "99", which turns to
    // "00" and gains a 1, giving "10" and "0".
    std::string all = whole + frac;
    std::size_t i = all.size();
    while (i > 0 && all[i - 1] == '9') all[--i] = '0';
    if (i == 0) all.insert(all.begin(), '1');
    else ++all[i - 1];
    whole = all.substr(0, all.size() - keep);
    frac = all.substr(all.size() - keep);
  }
  return {whole, frac};
}

}  // namespace

std::string generalText(double value) {
  // Also catches negative zero, which would otherwise show a minus sign.
  if (value == 0) return "0";
  if (std::trunc(value) == value) return fmt::format("{:.0f}", value);
  return fmt::format("{:.15g}", value);
}

NumberFormat NumberFormat::parse(std::string_view code) {
  NumberFormat f;
  bool point = false;
  bool digits = false;
  int commasAfterDigit = 0;  // commas since the last digit place of the integer part
  for (char c : code) {
    switch (c) {
      case '0':
      case '#':
        digits = true;
        if (point) {
          ++f.maxFrac_;
          if (c == '0') f.minFrac_ = f.maxFrac_;
        } else {
          // A comma counts as grouping only once another digit place follows, as in "#,##0".
          // Commas with none after them, as in "0,,", end up in scale_ instead.
          if (commasAfterDigit > 0) f.group_ = true;
          commasAfterDigit = 0;
          if (c == '0') ++f.minInt_;
        }
        break;
      case '.':
        if (point) return NumberFormat{};
        point = true;
        f.scale_ += commasAfterDigit;
        commasAfterDigit = 0;
        break;
      case ',':
        if (!point && digits) ++commasAfterDigit;
        break;
      case '%':
        ++f.percent_;
        break;
      default:
        return NumberFormat{};
    }
  }
  if (!digits) return NumberFormat{};
  if (!point) f.scale_ += commasAfterDigit;
  f.general_ = false;
  return f;
}

NumberFormat NumberFormat::builtin(int id) {
  switch (id) {
    case 1: return parse("0");
    case 2: return parse("0.00");
    case 3: return parse("#,##0");
    case 4: return parse("#,##0.00");
    case 9: return parse("0%");
    case 10: return parse("0.00%");
    default: return NumberFormat{};
  }
}

std::string NumberFormat::show(std::string_view raw) const {
  double value = 0;
  if (!parseDouble(raw, value)) return std::string(raw);
  if (general_) return generalText(value);

  const bool negative = value < 0;
  double magnitude = std::fabs(value);
  // Scaling comes before rounding: 0.12345 under "0.00%" becomes 12.345 and then "12.35%".
  for (int i = 0; i < percent_; ++i) magnitude *= 100;
  for (int i = 0; i < scale_; ++i) magnitude /= 1000;
  auto [wholeDigits, fracDigits] = decimalDigits(magnitude, maxFrac_);
  std::string_view whole = wholeDigits;
  std::string_view frac = fracDigits;
  while (static_cast<int>(frac.size()) > minFrac_ && frac.back() == '0') frac.remove_suffix(1);
  // Without a required integer digit, 0.5 under "#.00" shows as ".50".
  if (whole == "0" && minInt_ == 0) whole = {};

  std::string digits;
  for (int pad = minInt_ - static_cast<int>(whole.size()); pad > 0; --pad) digits.push_back('0');
  digits.append(whole);

  std::string out;
  if (negative) out.push_back('-');
  if (group_) {
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A comma goes where a multiple of three digits remains: 1234567 gets one before index 1 and
      // one before index 4. Padding zeros are grouped as well.
      if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
      out.push_back(digits[i]);
    }
  } else {
    out += digits;
  }
  if (!frac.empty()) {
    out.push_back('.');
    out.append(frac);
  }
  out.append(static_cast<std::size_t>(percent_), '%');
  return out;
}

}  // namespace platform::xlsx::internal
