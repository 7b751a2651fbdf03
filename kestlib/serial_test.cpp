/*
 * Runs SN over a table in which each input has either its normal form or nothing, meaning a
 * refusal.
 */
#include "kestlib/serial.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestlib {
namespace {

TEST(SN, NormalisesOrRefuses) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> want;  // none: refused with "invalid SN"
  } cases[] = {
      {"blanks around and inside", "  ab-12 / 3  ", "AB-12/3"},
      {"every whitespace kind", "\ta\nb\fc\rd e", "ABCDE"},
      {"already normal", "SN.0001/X-9", "SN.0001/X-9"},
      {"one character", "z", "Z"},
      {"64 characters", std::string(64, 'a'), std::string(64, 'A')},
      {"65 characters", std::string(65, 'A'), std::nullopt},
      {"64 once blanks are gone", std::string(32, 'A') + "   " + std::string(32, 'B'), std::string(32, 'A') + std::string(32, 'B')},
      {"65 once blanks are gone", std::string(33, 'A') + "   " + std::string(32, 'B'), std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", " \t\r\n ", std::nullopt},
      {"underscore", "AB_12", std::nullopt},
      {"hash sign", "AB#12", std::nullopt},
      {"vertical tab is no blank", "AB\v12", std::nullopt},
      {"non-ASCII letter", "AB\xc3\xa9", std::nullopt},
      {"NUL byte", std::string("AB\0C", 4), std::nullopt},
  };
  // The limit applies after blanks are dropped: 32 + 3 + 32 characters leave 64 and pass, 33 + 3 +
  // 32 leave 65 and fail. The NUL case gives its length explicitly, since a plain literal would
  // end at the NUL and be accepted as AB.
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(SN(c.input), *c.want) << c.name;
      continue;
    }
    try {
      SN(c.input);
      // Reached only if SN returned; without it, a wrongly accepted input would pass.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_STREQ(e.what(), "invalid SN") << c.name;
    }
  }
}

}  // namespace
}  // namespace kestlib
