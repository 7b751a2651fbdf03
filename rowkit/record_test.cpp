/*
 * Checks the readers of Record and its JSON form on records built in memory, with no database.
 * Tables of texts and expected results drive the reader tests, and each table is followed or
 * joined by the NULL and missing-column cases. The last two tests cover values that are not texts
 * and the exact encoded JSON.
 */
#include "rowkit/record.h"

#include "platform/json/encode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

using rowkit::Record;
using rowkit::TimePoint;
using namespace std::chrono;

TEST(Record, TextReaders) {
  Record r{{"null", rowkit::Value()}, {"empty", ""}, {"text", "x"}};
  struct Case {
    const char* column;
    std::string str;
    bool present;
  };
  // Three of these columns read as the empty text; only the flag of NStr tells the stored empty
  // text from NULL and a missing column.
  Case cases[] = {{"null", "", false}, {"empty", "", true}, {"text", "x", true}, {"missing", "", false}};
  for (auto& c : cases) {
    EXPECT_EQ(r.Str(c.column), c.str) << c.column;
    EXPECT_EQ(r.NStr(c.column), std::pair(c.str, c.present)) << c.column;
  }
}

TEST(Record, Int) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // Signed and zero-padded numbers, then texts that are not wholly an integer, then both ends of
  // the range: 9223372036854775807 is read exactly, and one more is held at the same value.
  Case cases[] = {
      {"0012", 12}, {"+5", 5}, {"-17", -17}, {"0", 0}, {"-0", 0},
      {"1.5", 0}, {"abc", 0}, {"", 0}, {"+", 0}, {"-", 0}, {" 5", 0}, {"5 ", 0}, {"0x10", 0}, {"1_000", 0},
      {"9223372036854775807", max}, {"9223372036854775808", max}, {"99999999999999999999999", max},
      {"-9223372036854775808", min}, {"-9223372036854775809", min}, {"-99999999999999999999999", min},
  };
  for (auto& c : cases) EXPECT_EQ((Record{{"v", c.text}}.Int("v")), c.value) << '"' << c.text << '"';
  EXPECT_EQ((Record{{"v", nullptr}}.Int("v")), 0);
  EXPECT_EQ(Record{}.Int("v"), 0);
}

TEST(Record, Time) {
  // 2023-08-07T10:10:05Z
  const TimePoint base = sys_days{year{2023} / August / 7} + hours{10} + minutes{10} + seconds{5};
  struct Case {
    const char* text;
    std::optional<TimePoint> value;
  };
  // The first three name one instant: 18:10:05 at +08:00 and 05:40:05 at -04:30 are both 10:10:05
  // UTC. Digits past the microsecond are cut, so .123456789 gives 123456 microseconds. The rows
  // with nullopt must be refused, among them a time without an offset and one with a trailing
  // space.
  Case cases[] = {
      {"2023-08-07T18:10:05+08:00", base},
      {"2023-08-07T10:10:05Z", base},
      {"2023-08-07T05:40:05-04:30", base},
      {"2023-08-07T18:10:05.25+08:00", base + milliseconds{250}},
      {"2023-08-07T18:10:05.123456789+08:00", base + microseconds{123456}},
      {"0001-01-01T00:00:00Z", rowkit::ZeroTime},
      {"2023-08-07 18:10:05", std::nullopt},
      {"2023-08-07T18:10:05", std::nullopt},
      {"2023-02-30T00:00:00Z", std::nullopt},
      {"2023-08-07T24:00:00Z", std::nullopt},
      {"2023-08-07T18:10:05.+08:00", std::nullopt},
      {"2023-08-07t18:10:05z", std::nullopt},
      {"2023-08-07T18:10:05+0800", std::nullopt},
      {"2023-08-07T18:10:05Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    Record r{{"t", c.text}};
    auto [t, ok] = r.NTime("t");
    EXPECT_EQ(ok, c.value.has_value()) << c.text;
    EXPECT_EQ(t, c.value.value_or(rowkit::ZeroTime)) << c.text;
    EXPECT_EQ(r.Time("t"), t) << c.text;
  }
  EXPECT_EQ((Record{{"t", nullptr}}.NTime("t")), std::pair(rowkit::ZeroTime, false));
  EXPECT_EQ(Record{}.NTime("t"), std::pair(rowkit::ZeroTime, false));
  EXPECT_EQ(rowkit::ZeroTime.time_since_epoch(), seconds{-62135596800});
}

// Even Time raises on a column that holds a TimePoint, since it reads only texts.
TEST(Record, ReadersRaiseOnValuesThatAreNotTexts) {
  Record r{{"n", 5}, {"b", rowkit::Bytes{"x"}}, {"t", system_clock::now()}};
  for (const char* column : {"n", "b", "t"}) {
    EXPECT_ANY_THROW(r.Str(column)) << column;
    EXPECT_ANY_THROW(r.NStr(column)) << column;
    EXPECT_ANY_THROW(r.Int(column)) << column;
    EXPECT_ANY_THROW(r.Time(column)) << column;
  }
}

// Times are written in the local offset, so the zone is fixed first; it stays set for the rest of
// the process.
TEST(Record, JsonForm) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  const TimePoint t = sys_days{year{2023} / August / 7} + hours{10} + milliseconds{500};
  // The explicit length 2 keeps the leading zero byte, which would otherwise end the literal. 2^63
  // is beyond the signed range and must come out as an unsigned number.
  Record r{{"s", "文"}, {"n", nullptr}, {"i", -3}, {"u", std::uint64_t{1} << 63}, {"d", 1.5},
           {"b", rowkit::Bytes{std::string("\0\xff", 2)}}, {"t", t}};
  EXPECT_EQ(platform::json::encode(boost::json::value_from(r), {.indent = 0, .newline = false}),
            R"({"b":"AP8=","d":1.5,"i":-3,"n":null,"s":"文","t":"2023-08-07T18:00:00.5+08:00","u":9223372036854775808})");
  rowkit::Records rows{Record{{"a", "1"}}, Record{}};
  EXPECT_EQ(platform::json::encode(boost::json::value_from(rows), {.indent = 0, .newline = false}), R"([{"a":"1"},{}])");
}

}  // namespace
