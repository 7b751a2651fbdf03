/*
 * Pins the encoder's exact output, byte for byte, for layout, member order, string escapes,
 * numbers and refused values. Most cases go through compact, which drops indentation and the final
 * newline so that expectations hold just the value; the layout test uses the default options
 * instead. The ordering and base64 cases also exercise the tree helpers that build the values.
 */
#include "platform/json/encode.h"

#include "platform/json/number.h"
#include "platform/json/tree.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

namespace bj = boost::json;

std::string compact(const bj::value& v) { return encode(v, {.indent = 0, .newline = false}); }

TEST(Encode, EnvelopeLayout) {
  bj::object reply;
  reply["code"] = 200;
  reply["data"] = bj::object{{"list", bj::array{1, "a"}}, {"none", nullptr}, {"empty", bj::array{}}, {"map", bj::object{}}};
  reply["mesg"] = "OK";
  EXPECT_EQ(encode(reply),
            "{\n"
            "    \"code\": 200,\n"
            "    \"data\": {\n"
            "        \"list\": [\n"
            "            1,\n"
            "            \"a\"\n"
            "        ],\n"
            "        \"none\": null,\n"
            "        \"empty\": [],\n"
            "        \"map\": {}\n"
            "    },\n"
            "    \"mesg\": \"OK\"\n"
            "}\n");
}

// A hand-built object keeps insertion order, while sortedObject, parse and fromMap yield keys in
// byte order: "B" (0x42), "a" (0x61), "b" (0x62), then the key starting with 0xe4. Sorting by
// parse reaches objects nested inside arrays.
TEST(Encode, RecordsKeepDeclaredOrderMapsAreSorted) {
  bj::object record{{"route", "/api"}, {"purpose", "x"}};
  EXPECT_EQ(compact(record), R"({"route":"/api","purpose":"x"})");

  bj::object map{{"b", 1}, {"B", 2}, {"a", 3}, {"\xe4\xb8\xad", 4}};
  EXPECT_EQ(compact(sortedObject(map)), "{\"B\":2,\"a\":3,\"b\":1,\"\xe4\xb8\xad\":4}");

  auto parsed = parse(R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":0})");
  EXPECT_EQ(compact(parsed), R"({"a":0,"z":{"x":[{"c":2,"d":1}],"y":1}})");

  EXPECT_EQ(compact(fromMap({{"k2", 1}, {"k1", 2}})), R"({"k1":2,"k2":1})");
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(bj::value(c.in)), c.out) << c.in;
}

TEST(Encode, HtmlEscapesOnRequest) {
  bj::object o;
  o["<k>"] = "a<b>&c\n\xe4\xb8\xad";
  // Keys are escaped like values, and the newline is escaped with or without escapeHtml.
  EXPECT_EQ(platform::json::encode(o, {.indent = 0, .newline = false, .escapeHtml = true}),
            R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c\n)" "\xe4\xb8\xad\"}");
  EXPECT_EQ(platform::json::encode(o, {.indent = 0, .newline = false}), "{\"<k>\":\"a<b>&c\\n\xe4\xb8\xad\"}");
}

TEST(Encode, NullIsApartFromEmpty) {
  EXPECT_EQ(compact(nullptr), "null");
  EXPECT_EQ(compact(bj::array{}), "[]");
  EXPECT_EQ(compact(bj::object{}), "{}");
  EXPECT_EQ(compact(bj::string()), "\"\"");
}

// The bytes 00 ff 10 split into the 6-bit groups 0, 15, 60 and 16, which are A, P, 8 and Q.
TEST(Encode, BytesAsBase64) { EXPECT_EQ(compact(bytes(std::string("\x00\xff\x10", 3))), "\"AP8Q\""); }

// The cases sit on both sides of the notation switch: 1e20 and 1e-6 are written out, 1e21 and 1e-7
// take an exponent. Negative zero keeps its sign.
TEST(Encode, Doubles) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1"},           {1e21, "1e+21"},          {1e-7, "1e-7"},      {0.1, "0.1"},
      {123456789.0, "123456789"}, {1e20, "100000000000000000000"}, {-0.0, "-0"}, {0.0, "0"},
      {1.5e-7, "1.5e-7"},   {1e-6, "0.000001"},       {-2.5, "-2.5"},      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},   {123456789012345680000.0, "123456789012345680000"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.out;
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal. Both limits must come out exact, which a detour through double would not
  // allow.
  EXPECT_EQ(compact(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(compact(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(Encode, NanAndInfinityAreErrors) {
  EXPECT_THROW(compact(std::nan("")), EncodeError);
  // The infinity sits inside an array, so the exception has to pass up through the recursion.
  EXPECT_THROW(compact(bj::array{1, std::numeric_limits<double>::infinity()}), EncodeError);
}

}  // namespace
}  // namespace platform::json
