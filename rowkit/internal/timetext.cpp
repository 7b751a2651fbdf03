/*
 * Converts moments to and from the texts of the server and of the records, using the process's
 * local zone for output. The parsers chain `digits`, `literal` and `fraction` over one shared
 * position, and the first mismatch ends the chain with a null result. Both RFC 3339 writers end in
 * `rfc3339OfTm`, which needs a `tm` whose offset was filled in by `localtime_r` or `mktime`.
 * `ZeroTime` and the server's all-zero date skip the zone conversion and share one fixed text.
 */
#include "rowkit/internal/timetext.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace rowkit::internal {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

struct LocalParts {
  std::tm tm{};
  int micros = 0;
};

LocalParts toLocal(TimePoint t) {
  // Rounding down keeps the fraction positive before 1970: -0.25 s becomes second -1 and 750000
  // microseconds.
  auto secs = std::chrono::floor<seconds>(t);
  LocalParts parts;
  parts.micros = static_cast<int>((t - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &parts.tm);
  return parts;
}

// "Z" or "+hh:mm"/"-hh:mm" of an offset east of UTC in seconds.
std::string offsetText(long gmtoff) {
  if (gmtoff == 0) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  // The sign is taken off before dividing: -12600 gives 210 minutes and the text "-03:30".
  long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

// ".ddd" of a fraction's digits without its trailing zeros; empty when nothing is left.
std::string fractionText(std::string_view digits) {
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  // "120000" becomes ".12", and "000000" becomes an empty text without a dot.
  return digits.empty() ? std::string() : "." + std::string(digits);
}

// The fraction arrives as digits, not as a number, so the server's precision is passed on without
// rounding.
std::string rfc3339OfTm(const std::tm& tm, std::string_view fractionDigits) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fractionText(fractionDigits), offsetText(tm.tm_gmtoff));
}

// Reads exactly `width` decimal digits at `pos`, advancing it.
bool digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // On failure neither `pos` nor `out` changes.
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The digits of a fraction after a dot at `pos`, if there is one.
bool fraction(std::string_view text, std::size_t& pos, std::string_view& out) {
  out = {};
  // A missing dot is a success with an empty fraction, but a dot without digits after it fails.
  if (pos >= text.size() || text[pos] != '.') return true;
  std::size_t start = ++pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos == start) return false;
  out = text.substr(start, pos - start);
  return true;
}

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

}  // namespace

std::string localDateTime(TimePoint t) {
  LocalParts p = toLocal(t);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                                 p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  // Padded to six digits, because 5000 microseconds must read ".005000" and not ".5000".
  if (p.micros != 0) text += fmt::format(".{:06d}", p.micros);
  return text;
}

std::string rfc3339Local(TimePoint t) {
  // Checked before the conversion, which would write this moment in the local offset instead of
  // the fixed text.
  if (t == ZeroTime) return std::string(kZeroTimeText);
  LocalParts p = toLocal(t);
  return rfc3339OfTm(p.tm, fmt::format("{:06d}", p.micros));
}

std::optional<std::string> serverDateTimeToRfc3339(std::string_view text) {
  std::size_t pos = 0;
  // The time defaults to zero because a DATE text ends after the day and is read as local
  // midnight.
  int year, month, day, hour = 0, minute = 0, second = 0;
  std::string_view frac;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    if (!literal(text, pos, ' ') || !digits(text, pos, 2, hour) || !literal(text, pos, ':') ||
        !digits(text, pos, 2, minute) || !literal(text, pos, ':') || !digits(text, pos, 2, second) ||
        !fraction(text, pos, frac) || pos != text.size()) {
      return std::nullopt;
    }
  }
  // Must come before `mktime`, which would turn month 0 and day 0 into 30 November of an earlier
  // year.
  if (year == 0 && month == 0 && day == 0) return std::string(kZeroTimeText);
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets `mktime` decide whether summer time applies; a fixed 0 would move summer times by an
  // hour.
  tm.tm_isdst = -1;
  // mktime normalises the fields and fills in the offset that the local zone has then.
  std::time_t tt = std::mktime(&tm);
  (void)tt;
  return rfc3339OfTm(tm, frac);
}

std::optional<TimePoint> parseRfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  std::string_view frac;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day) || !literal(text, pos, 'T') ||
      !digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !literal(text, pos, ':') || !digits(text, pos, 2, second) || !fraction(text, pos, frac)) {
    return std::nullopt;
  }
  int offset = 0;
  if (literal(text, pos, 'Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !literal(text, pos, ':') || !digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 19800 seconds.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole input invalid.
  if (pos != text.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses dates such as 30 February, and also a leap second written as 60.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int micros = 0;
  // Exactly six digits are used, padded or cut: ".5" gives 500000 and ".1234567" gives 123456.
  for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  TimePoint t = std::chrono::sys_days{ymd};
  t += std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second} + microseconds{micros};
  // Local time is ahead of UTC by the offset, so 12:00 at "+05:30" is 06:30 UTC.
  return t - seconds{offset};
}

}  // namespace rowkit::internal
