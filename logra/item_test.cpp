/*
 * Pins the text form of a record from three sides: the time stamp, the whole record as Flush
 * writes it, and the hex dump. The table-driven tests compare complete literal strings, so a
 * change of one blank in the layout fails here. Expected stamps hold only in the zone they were
 * worked out for, so a LocalZone has to be alive whenever a time is formatted and compared.
 * Records are built directly as LogItem, so no placeholder is filled on the way.
 */
#include "logra/item.h"

#include "logra/test_helpers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace logra_test {
namespace {

using logra::Attrs;
using logra::LogItem;
using logra::Value;
using namespace std::chrono_literals;

// A whole second, so a case that adds 123ms must show exactly .123 with no carry into the seconds.
const std::chrono::system_clock::time_point kAt{std::chrono::seconds(1691403005)};  // 2023-08-07 10:10:05 UTC

// The cases share one thread and so the second that recordTime caches per thread, which makes
// their order matter. The first two fall in the same second and zone and can reuse the cached
// stamp; the third keeps the second but changes the zone, so a cache keyed on the second alone
// would fail. The last repeats the first after the cache has held other entries.
TEST(RecordTime, LocalTimeWithMillisAndOffset) {
  struct Case {
    // A POSIX TZ rule, whose sign counts hours west of UTC: CST-8 is printed as +0800 and EST5 as
    // -0500.
    const char* zone;
    std::chrono::system_clock::time_point when;
    std::string expected;
  };
  // The 999999us case shows that the fraction is cut, not rounded: rounding would give 1000
  // milliseconds, which do not fit three digits.
  const Case cases[] = {
      {"CST-8", kAt + 123ms, "20230807_181005.123+0800"},
      {"CST-8", kAt + 999999us, "20230807_181005.999+0800"},
      {"UTC0", kAt, "20230807_101005.000Z"},
      {"EST5", kAt + 7ms, "20230807_051005.007-0500"},
      {"IST-5:30", kAt, "20230807_154005.000+0530"},
      {"NPT-5:45", kAt, "20230807_155505.000+0545"},
      // Summer time begins at 2023-03-26 01:00:00 UTC: the offset moves with the second.
      {"CET-1CEST,M3.5.0,M10.5.0/3", std::chrono::system_clock::time_point(std::chrono::seconds(1679792399)) + 999ms,
       "20230326_015959.999+0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", std::chrono::system_clock::time_point(std::chrono::seconds(1679792400)),
       "20230326_030000.000+0200"},
      {"CST-8", kAt + 123ms, "20230807_181005.123+0800"},
  };
  for (const auto& c : cases) {
    // Built before the call and alive to the end of the loop body, so the conversion sees this
    // case's zone.
    LocalZone zone(c.zone);
    EXPECT_EQ(logra::internal::recordTime(c.when), c.expected) << c.zone;
  }
}

TEST(Flush, RecordLayout) {
  LocalZone zone("CST-8");
  const int three = 3;
  struct Case {
    const char* name;
    std::string mesg;
    Attrs attrs;
    std::string expected;
  };
  // 10:10:05 UTC plus eight hours, plus the 123ms added in the loop below; it holds only under the
  // zone set above.
  const std::string head = "- 20230807_181005.123+0800: ";
  // Byte order puts B (0x42) before _ (0x5f) before a (0x61). The call stack is the exception: it
  // is written after zz although its name sorts first. In the cleaned message the CR LF pair ends
  // one line, the tab becomes a blank and the final line end adds no empty line. A message left
  // with one line after cleaning stays beside the time instead of becoming a block.
  const Case cases[] = {
      {"one line", "listening", {}, head + "listening\n"},
      {"empty message", "", {}, head + "\n"},
      {"multi-line message",
       "first line of the message\nsecond line of the message",
       {},
       head + "|\n  first line of the message\n  second line of the message\n"},
      {"message cleaned", "a\r\nb\tc\n", {}, head + "|\n  a\n  b c\n"},
      {"trailing blanks trimmed", "done  ", {}, head + "done\n"},
      {"control byte dropped", "a\x7f\x01" "b", {}, head + "ab\n"},
      {"non-ASCII kept", "状态 ok", {}, head + "状态 ok\n"},
      {"attributes in byte order",
       "m",
       {{"b", Value("2")}, {"B", Value("1")}, {"_", Value("3")}, {"a", Value("4")}},
       head + "m\n  B: 1\n  _: 3\n  a: 4\n  b: 2\n"},
      {"lines in block form", "m", {{"detail", Value(Value::Lines{"line one", "line two"})}},
       head + "m\n  detail: |\n    line one\n    line two\n"},
      {"bytes as a dump", "m", {{"raw", Value(logra::Bytes("hello"))}},
       head + "m\n  raw: |\n    00000000  68 65 6c 6c 6f                                    |hello|\n"},
      {"empty bytes", "m", {{"raw", Value(logra::Bytes())}}, head + "m\n  raw: |\n"},
      {"pointer resolved", "m", {{"p", Value(Value::Pointer{std::make_shared<const Value>(Value("3"))})}},
       head + "m\n  p: 3\n"},
      {"pointer to lines", "m",
       {{"p", Value(Value::Pointer{std::make_shared<const Value>(Value(Value::Lines{"x", "y"}))})}},
       head + "m\n  p: |\n    x\n    y\n"},
      {"null pointer", "m", {{"p", Value(Value::Pointer{})}}, head + "m\n  p: <nil>\n"},
      {"callstack last",
       "step failed",
       {{"callstack", Value(Value::Lines{"(/src/service/worker:120) service.step", "(/src/service/worker:64) service.loop"})},
        {"zz", Value("last name")}},
       head + "step failed\n  zz: last name\n  callstack:\n  - (/src/service/worker:120) service.step\n"
              "  - (/src/service/worker:64) service.loop\n"},
      {"documented example",
       "first line of the message\nsecond line of the message",
       {{"count", logra::internal::toValue(three)},
        {"detail", logra::internal::toValue("line one\nline two")},
        {"callstack", Value(Value::Lines{"(/src/service/worker:120) service.step", "(/src/service/worker:64) service.loop"})}},
       head + "|\n  first line of the message\n  second line of the message\n  count: 3\n  detail: |\n"
              "    line one\n    line two\n  callstack:\n  - (/src/service/worker:120) service.step\n"
              "  - (/src/service/worker:64) service.loop\n"},
  };
  for (const auto& c : cases) {
    LogItem item{kAt + 123ms, c.mesg, c.attrs};
    std::ostringstream out;
    EXPECT_TRUE(logra::Flush(item, out)) << c.name;
    EXPECT_EQ(out.str(), c.expected) << c.name;
  }
}

// The stream is already bad and its exception mask is the default, so nothing is thrown: false
// comes from the stream state that Flush tests at its end, not from its catch block.
TEST(Flush, ReportsAFailedWrite) {
  LogItem item{kAt, "m", {}};
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(logra::Flush(item, out));
}

TEST(HexDump, CanonicalLines) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the full-line case holds a zero byte; its
    // explicit length of 16 keeps that byte and the 0xff after it.
    std::string bytes;
    std::string expected;
  };
  // Each missing byte is padded with three blanks, so the text column starts at the same place on
  // a short line: abc leaves 13 gaps, or 39 blanks. Sixteen bytes give one line without a line
  // end; the seventeenth opens a second line at offset 00000010.
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "abc", "00000000  61 62 63                                          |abc|"},
      {"eight", "01234567", "00000000  30 31 32 33 34 35 36 37                           |01234567|"},
      {"nine", "012345678", "00000000  30 31 32 33 34 35 36 37  38                       |012345678|"},
      {"full line", std::string("Hello, world!\n\x00\xff", 16),
       "00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 00 ff  |Hello, world!...|"},
      {"second line", std::string("0123456789abcdefX"),
       "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
       "00000010  58                                                |X|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logra::internal::hexDump(c.bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace logra_test
