/*
 * Compares the text form of parsed values with fixed strings, on both sides of the limits where
 * numbers change to exponent form.
 */
#include "platform/json/textform.h"

#include "platform/json/number.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(TextForm, BodyValues) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"123456789", "1.23456789e+08"},
      {"1.0", "1"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-1.5", "-1.5"},
      {"1e100", "1e+100"},
      {"true", "true"},
      {"null", "<nil>"},
      {"\"text\"", "text"},
      {"[1,\"a\",null,[true]]", "[1 a <nil> [true]]"},
      {"{\"b\":1,\"a\":\"x\"}", "map[a:x b:1]"},
      {"[]", "[]"},
      {"{}", "map[]"},
  };
  // This parser keeps the written member order, so "map[a:x b:1]" shows that textForm does the
  // sorting.
  for (const auto& c : cases) EXPECT_EQ(textForm(boost::json::parse(c.json)), c.text) << c.json;
}

TEST(TextForm, ShortG) {
  // 100000 has decimal exponent 5 and stays plain; 1e6 has 6, the first to switch.
  EXPECT_EQ(formatShortG(100000), "100000");
  EXPECT_EQ(formatShortG(1e6), "1e+06");
  EXPECT_EQ(formatShortG(0), "0");
}

}  // namespace
}  // namespace platform::json
