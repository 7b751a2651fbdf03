// Number texts shared by the encoder and the text form of body values.
#pragma once

#include <string>

namespace platform::json {

// The shortest text that reads back as `value`, in plain notation, in exponent form below
// 1e-6 or from 1e21 up in magnitude ("1e-7", "1e+21"); a whole value has no ".0".
// NaN and infinities are the caller's to refuse.
std::string formatJsonDouble(double value);

// The shortest text that reads back as `value`, in exponent form (at least two exponent
// digits) when its decimal exponent is below -4 or at least 6: "1e+06", "1.23456789e+08", "1".
std::string formatShortG(double value);

}  // namespace platform::json
