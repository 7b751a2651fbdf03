// Numeric cells as Excel shows them: General form and the plain formats.
#include "platform/xlsx/internal/numfmt.h"

#include <gtest/gtest.h>

namespace platform::xlsx::internal {
namespace {

// The table goes from General, through plain digit, grouping, scaling and percent codes, to codes
// that must fall back to General. Raw values are the strings a cell stores, so text that is no
// finite number has to come back unchanged.
TEST(NumberFormat, ShowsNumbersAsExcelDoes) {
  struct Case {
    const char* code;  // nullptr: General
    const char* raw;
    const char* shown;
  };
  // A comma behind the last digit place divides by a thousand: 12345 is 12.345 and shows 12. A
  // percent sign multiplies by a hundred: 0.256 is 25.6 and shows 26%. The sign of -0.4 survives
  // rounding under "0", while General drops the sign of -0.
  const Case cases[] = {
      {nullptr, "100000001", "100000001"},
      {nullptr, "1.5E+3", "1500"},
      {nullptr, "1E+20", "100000000000000000000"},
      {nullptr, "123456789012345678", "123456789012345680"},  // the nearest double, in full
      {nullptr, "0.5", "0.5"},
      {nullptr, "0.30000000000000004", "0.3"},
      {nullptr, "3.3333333333333335E-2", "0.0333333333333333"},
      {nullptr, "-2", "-2"},
      {nullptr, "-0", "0"},
      {nullptr, "1E-20", "1e-20"},
      {nullptr, "abc", "abc"},  // no number: as stored
      {nullptr, "1e999", "1e999"},
      {"000000000", "12345678", "012345678"},
      {"000000000", "1234567890", "1234567890"},
      {"0", "2.5", "3"},
      {"0", "-0.4", "-0"},
      {"0.00", "3", "3.00"},
      {"0.00", "-1.005", "-1.01"},  // 15 significant digits first, then half away from zero
      {"0.00", "0.995", "1.00"},
      {"000", "0.0004", "000"},
      {"0.0#", "1.5", "1.5"},
      {"0.0#", "1.25", "1.25"},
      {"0.0#", "1.256", "1.26"},
      {"#.00", "0.5", ".50"},
      {"#,##0", "1234567.8", "1,234,568"},
      {"#,##0.00", "-1234.5", "-1,234.50"},
      {"0,", "12345", "12"},
      {"0%", "0.256", "26%"},
      {"0.00%", "0.256", "25.60%"},
      {"@", "012", "12"},              // text format: General
      {"yyyy-mm-dd", "45000", "45000"},  // other codes: General
      {"0.00E+00", "12345", "12345"},
      {"0;-0", "5", "5"},
      {"0.0.0", "5", "5"},
  };
  for (const Case& c : cases) {
    // General is tested through a default-made format, without parse.
    NumberFormat f = c.code ? NumberFormat::parse(c.code) : NumberFormat{};
    EXPECT_EQ(f.show(c.raw), c.shown) << (c.code ? c.code : "General") << " of " << c.raw;
  }
}

TEST(NumberFormat, BuiltinIdsOfPlainFormats) {
  struct Case {
    int id;
    const char* shown;  // of 1234.5
  };
  // Id 1 expects 1235, which rounding half to even would miss with 1234. Ids 14 and 49 expect the
  // General form.
  const Case cases[] = {{0, "1234.5"}, {1, "1235"}, {2, "1234.50"}, {3, "1,235"}, {4, "1,234.50"},
                        {9, "123450%"}, {10, "123450.00%"}, {14, "1234.5"}, {49, "1234.5"}};
  for (const Case& c : cases) EXPECT_EQ(NumberFormat::builtin(c.id).show("1234.5"), c.shown) << "id " << c.id;
}

}  // namespace
}  // namespace platform::xlsx::internal
