// The decimal reading of the device APIs.
#include "trov/devices/decimal.h"

#include <gtest/gtest.h>

namespace {

TEST(DecimalOr0, ReadsOneOptionalSignAndDigitsAlone) {
  // The last two values sit on either side of the 64-bit limit: 9223372036854775807 is kept, one
  // more reads as 0. "010" gives 10, so a leading zero does not mean octal.
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"10", 10},          {"+10", 10},   {"-10", -10}, {"010", 10},   {"0", 0},
      {"+-10", 0},         {"-+10", 0},   {"++10", 0},  {"+", 0},      {"", 0},
      {"0x10", 0},         {"1e3", 0},    {" 10", 0},   {"10 ", 0},    {"1_0", 0},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(trov::decimalOr0(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
