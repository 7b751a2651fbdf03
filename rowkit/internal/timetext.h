// Conversions between points in time and the texts the database and the records use.
#pragma once

#include "rowkit/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace rowkit::internal {

// "YYYY-MM-DD HH:MM:SS" in the local zone, with ".ffffff" when the microseconds are not zero:
// the form date-time arguments take (servers in strict mode refuse zone offsets).
std::string localDateTime(TimePoint t);

// RFC 3339 in the local offset ("Z" at offset zero), the fraction trimmed of trailing zeros.
std::string rfc3339Local(TimePoint t);

// A DATE, DATETIME or TIMESTAMP text of the server ("YYYY-MM-DD[ HH:MM:SS[.f...]]", local
// time) as RFC 3339 in the local offset; the all-zero date gives the text of `ZeroTime`.
// Null when the text has another form.
std::optional<std::string> serverDateTimeToRfc3339(std::string_view text);

// An RFC 3339 text ("T" between date and time, optional fraction, "Z" or "±hh:mm"); null when
// the text has another form or names no valid moment.
std::optional<TimePoint> parseRfc3339(std::string_view text);

}  // namespace rowkit::internal
