/*
 * Checks reading against two references: std::from_chars for the value of each number, and the
 * encoder for the way back to text. Fixed cases cover the edges of the double and 64-bit integer
 * ranges, random decimals cover the ordinary range, and the last test covers member order and
 * malformed texts.
 */
#include "platform/json/read.h"

#include "platform/json/encode.h"
#include "platform/json/textform.h"
#include "platform/json/tree.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>

namespace platform::json {
namespace {

// The correctly rounded double of `text`.
double exact(const std::string& text) {
  // For "1e-400" from_chars reports out of range and leaves the 0 set here, which is also the
  // expected value. Overflowing texts would give 0 too, so the infinities are checked without this
  // function.
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

TEST(Read, NumbersReadBackAsTheSameDouble) {
  // 9007199254740993 is 2^53 + 1, which no double holds: the encoder keeps the integer, while the
  // text form goes through a double and ends in 2. 18446744073709551616 is 2^64, one past the
  // unsigned range, and so is read as a double.
  struct Case {
    const char* text;
    const char* encoded;   // parse, then encode
    const char* bodyText;  // the text form of a body parameter
  } cases[] = {
      // The same double as its 17-digit neighbour, which is the shorter way to write it exactly.
      {"31.230416666666666", "31.230416666666667", "31.230416666666667"},
      {"192.37756155686634", "192.37756155686634", "192.37756155686634"},
      {"0.1234567890123456", "0.1234567890123456", "0.1234567890123456"},
      {"121.47375488281251", "121.47375488281251", "121.47375488281251"},
      {"5e-324", "5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {"-0", "-0", "-0"},
      {"-0.0", "-0", "-0"},
      {"9007199254740993", "9007199254740993", "9.007199254740992e+15"},
      {"-9223372036854775808", "-9223372036854775808", "-9.223372036854776e+18"},
      {"18446744073709551615", "18446744073709551615", "1.8446744073709552e+19"},
      {"18446744073709551616", "18446744073709552000", "1.8446744073709552e+19"},
      {"1e-400", "0", "0"},
      {"2.5E3", "2500", "2500"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    boost::json::value v = read(c.text, ec);
    ASSERT_FALSE(ec) << c.text << ": " << ec.message();
    EXPECT_EQ(encode(v), std::string(c.encoded) + "\n") << c.text;
    EXPECT_EQ(textForm(v), c.bodyText) << c.text;
    // Integer results are settled by their encoded text above; only doubles need the comparison by
    // value.
    if (v.is_double()) {
      EXPECT_EQ(v.get_double(), exact(c.text)) << c.text;
      // -0.0 == 0.0 holds, so the comparison above can't tell a lost sign on "-0".
      EXPECT_EQ(std::signbit(v.get_double()), c.text[0] == '-') << c.text;
      // The encoded text may come back as an integer ("2.5E3" encodes as 2500), hence to_number.
      EXPECT_EQ(read(encode(v), ec).to_number<double>(), v.get_double()) << c.text;
    }
  }
  std::error_code ec;
  EXPECT_TRUE(std::isinf(read("1e400", ec).as_double()));
  EXPECT_TRUE(std::isinf(read("-1e400", ec).as_double()));
}

TEST(Read, RandomDecimalsOfSixteenAndSeventeenDigits) {
  // The fixed seed lets a failure be repeated.
  std::mt19937_64 random(23);
  std::uniform_real_distribution<double> magnitude(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    double value = std::pow(10.0, magnitude(random));
    char buf[64];
    // Sixteen digits may not identify `value`, so the checks compare with the double of the
    // printed text instead.
    std::snprintf(buf, sizeof buf, i % 2 ? "%.16g" : "%.17g", value);
    std::error_code ec;
    boost::json::value v = read(buf, ec);
    ASSERT_FALSE(ec) << buf;
    ASSERT_EQ(v.to_number<double>(), exact(buf)) << buf;
    ASSERT_EQ(read(encode(v), ec).to_number<double>(), exact(buf)) << buf << " encoded " << encode(v);
  }
}

TEST(Read, TreesAndErrorsAsTheParserGivesThem) {
  std::error_code ec;
  // "b" stands before "a" and must stay there: read keeps the written order, unlike parse below.
  boost::json::value v = read(R"({"b": [1, 2.5, "x", null, true], "a": {"k": -3}})", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(encode(v), "{\n    \"b\": [\n        1,\n        2.5,\n        \"x\",\n        null,\n        true\n    ],\n    \"a\": {\n        \"k\": -3\n    }\n}\n");
  EXPECT_TRUE(v.at("b").at(0).is_int64());
  EXPECT_EQ(encode(parse(R"({"b":1,"a":2})")), "{\n    \"a\": 2,\n    \"b\": 1\n}\n") << "parse sorts maps";
  for (const char* bad : {"", "{", "[1,]", "1 2", "{\"a\":1}x", "nul", "01"}) {
    // Cleared each time, so that an error left by the previous text can't pass for this one's.
    ec.clear();
    EXPECT_TRUE(read(bad, ec).is_null()) << bad;
    EXPECT_TRUE(ec) << bad;
  }
  EXPECT_THROW(parse("[1,"), std::system_error);
}

}  // namespace
}  // namespace platform::json
