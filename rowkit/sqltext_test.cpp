/*
 * Checks the client-side conversions between values, SQL text and date-time text by comparing
 * tables of inputs with the exact output expected. Question marks are located, then filled with
 * literals through a marking escaper; times go to local and RFC 3339 text and back. The fixture
 * sets the process's time zone before each of its tests, because the expected times depend on it.
 */
#include "rowkit/internal/sqltext.h"

#include "rowkit/internal/timetext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

using namespace std::chrono;
using rowkit::TimePoint;
using rowkit::Value;

TEST(SqlText, PlaceholdersOutsideQuotes) {
  struct Case {
    const char* query;
    // Byte offsets of the question marks that take an argument, in query order.
    std::vector<std::size_t> at;
  };
  // A doubled quote keeps the text open: in 'it''s ?' the mark at offset 14 is still text, so only
  // the one at 18 counts. An unclosed quote runs to the end of the query.
  Case cases[] = {
      {"SELECT ?", {7}},
      {"?,?", {0, 2}},
      {"SELECT '?'", {}},
      {"SELECT \"?\", `?`", {}},
      {"SELECT 'it''s ?', ?", {18}},
      {R"(SELECT 'a\'?', ?)", {15}},
      {R"(SELECT "a\"?", ?)", {15}},
      {R"(SELECT `a\`, ?)", {13}},  // no escapes inside back-quotes
      {"SELECT `a``?`, ?", {15}},
      {"SELECT '?", {}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(rowkit::internal::placeholders(c.query), c.at) << c.query;
}

class SqlLiteral : public ::testing::Test {
 protected:
  // Setting the variable alone need not reach localtime_r; tzset makes the C library read it.
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  // Marks what the escaper received, to show which arguments go through it.
  static void mark(std::string& out, std::string_view raw) { out += "<" + std::string(raw) + ">"; }
};

TEST_F(SqlLiteral, EachKindOfArgument) {
  const TimePoint t = sys_days{year{2023} / August / 7} + hours{10} + minutes{10} + seconds{5};
  struct Case {
    const char* name;
    Value arg;
    std::string literal;
  };
  // The quotes stand outside the marks, so interpolate writes them itself and the escaper gets the
  // raw content; numbers and times bypass it. 10:10:05 UTC becomes 18:10:05 at +08:00, and 1500
  // microseconds print as six digits, .001500.
  Case cases[] = {
      {"null", Value(), "NULL"},
      {"empty optional", std::optional<std::string>(), "NULL"},
      {"negative", -42, "-42"},
      {"int64 bounds", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 top", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"bool", true, "1"},
      {"double", 0.1, "0.1"},
      {"large double", 1e21, "1e+21"},
      {"text", "a'b", "'<a'b>'"},
      {"bytes", rowkit::Bytes{"x"}, "_binary'<x>'"},
      {"time, local text", t, "'2023-08-07 18:10:05'"},
      {"time with fraction", t + microseconds{1500}, "'2023-08-07 18:10:05.001500'"},
  };
  for (auto& c : cases) {
    std::vector<Value> args{c.arg};
    EXPECT_EQ(rowkit::internal::interpolate("v=?", args, mark), "v=" + c.literal) << c.name;
  }
}

TEST_F(SqlLiteral, PlaceholdersInQuotesStayAndCountsMustMatch) {
  // Of the four question marks only the second and fourth are unquoted, so they take 1 and "x".
  std::vector<Value> two{1, "x"};
  EXPECT_EQ(rowkit::internal::interpolate("SELECT '?', ? FROM `t?` WHERE a=?", two, mark),
            "SELECT '?', 1 FROM `t?` WHERE a='<x>'");
  std::vector<Value> none;
  EXPECT_ANY_THROW(rowkit::internal::interpolate("SELECT ?", none, mark));
  EXPECT_ANY_THROW(rowkit::internal::interpolate("SELECT 1", two, mark));
  // SQL has no literal for NaN or infinity, so both must raise.
  std::vector<Value> nan{std::nan("")};
  EXPECT_ANY_THROW(rowkit::internal::interpolate("SELECT ?", nan, mark));
  std::vector<Value> inf{std::numeric_limits<double>::infinity()};
  EXPECT_ANY_THROW(rowkit::internal::interpolate("SELECT ?", inf, mark));
}

TEST_F(SqlLiteral, ServerDateTimesBecomeRfc3339) {
  struct Case {
    const char* zone;
    const char* server;
    std::optional<std::string> rfc;
  };
  // Trailing zeros of a fraction go, and .000 disappears whole. Zero dates become year 1 in UTC
  // whatever the zone. The New York pair shows that the offset is the one in force on that date,
  // not today's.
  Case cases[] = {
      {"Asia/Shanghai", "2023-08-07 18:10:05", "2023-08-07T18:10:05+08:00"},
      {"Asia/Shanghai", "2023-08-07 18:10:05.120", "2023-08-07T18:10:05.12+08:00"},
      {"Asia/Shanghai", "2023-08-07 18:10:05.000", "2023-08-07T18:10:05+08:00"},
      {"Asia/Shanghai", "2023-08-07", "2023-08-07T00:00:00+08:00"},
      {"Asia/Shanghai", "0000-00-00 00:00:00", "0001-01-01T00:00:00Z"},
      {"Asia/Shanghai", "0000-00-00", "0001-01-01T00:00:00Z"},
      {"UTC", "2023-08-07 18:10:05.5", "2023-08-07T18:10:05.5Z"},
      {"America/New_York", "2023-01-07 18:10:05", "2023-01-07T18:10:05-05:00"},
      {"America/New_York", "2023-07-07 18:10:05", "2023-07-07T18:10:05-04:00"},
      {"Asia/Kolkata", "2023-07-07 18:10:05", "2023-07-07T18:10:05+05:30"},
      {"UTC", "18:10:05", std::nullopt},
      {"UTC", "2023-08-07T18:10:05", std::nullopt},
  };
  // The zone stays changed after the loop; SetUp sets it again for the next test.
  for (auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(rowkit::internal::serverDateTimeToRfc3339(c.server), c.rfc) << c.zone << " " << c.server;
  }
}

TEST_F(SqlLiteral, TimesInBothDirections) {
  const TimePoint t = sys_days{year{2023} / August / 7} + hours{10} + microseconds{123400};
  EXPECT_EQ(rowkit::internal::localDateTime(t), "2023-08-07 18:00:00.123400");
  EXPECT_EQ(rowkit::internal::rfc3339Local(t), "2023-08-07T18:00:00.1234+08:00");
  // The offset in the text leads back to the same instant, microseconds included.
  EXPECT_EQ(rowkit::internal::parseRfc3339(rowkit::internal::rfc3339Local(t)), t);
  EXPECT_EQ(rowkit::internal::rfc3339Local(rowkit::ZeroTime), "0001-01-01T00:00:00Z");
}

}  // namespace
