/*
 * Checks how HTTP method names become bits and how a list combines them. A single name matches in
 * any letter case and gives one bit; a list of known names gives the sum of its members' bits.
 * Both tests run a table of cases through Value and String, and the list test adds Contains.
 */
#include "restle/methods.h"

#include <gtest/gtest.h>

namespace restle {
namespace {

TEST(HttpMethod, ValueAndString) {
  struct Case {
    const char* name;
    std::uint16_t value;
    const char* upper;
  };
  // An unknown name gets 0 but keeps its text; one trailing space is enough to make "GET "
  // unknown.
  const Case cases[] = {
      {"GET", 1, "GET"},       {"post", 2, "POST"},         {"Delete", 4, "DELETE"}, {"HEAD", 8, "HEAD"},
      {"options", 16, "OPTIONS"}, {"PUT", 32, "PUT"},       {"pAtCh", 64, "PATCH"},  {"CONNECT", 128, "CONNECT"},
      {"trace", 256, "TRACE"}, {"FETCH", 0, "FETCH"},       {"", 0, ""},             {"GET ", 0, "GET "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpMethod(c.name).Value(), c.value) << c.name;
    EXPECT_EQ(HttpMethod(c.name).String(), c.upper) << c.name;
  }
}

TEST(HttpMethods, ValueStringAndContains) {
  struct Case {
    const char* what;
    HttpMethods list;
    std::uint16_t value;
    const char* text;
    std::vector<const char*> contains;
    std::vector<const char*> lacks;
  };
  // The empty list has all 16 bits, 65535, while the nine names add up to 511. One unknown member
  // makes Contains refuse even the listed GET.
  const Case cases[] = {
      {"empty holds every known method", HttpMethods(), 65535, "",
       {"GET", "POST", "DELETE", "HEAD", "OPTIONS", "PUT", "PATCH", "CONNECT", "TRACE", "get"}, {"FETCH", ""}},
      {"two members", HttpMethods({"GET", "post"}), 3, "GET,POST", {"GET", "POST", "post"}, {"PUT", "FETCH"}},
      {"an unknown member zeroes the list", HttpMethods({"GET", "FETCH"}), 0, "GET,FETCH", {}, {"GET", "FETCH"}},
      {"all nine", HttpMethods({"GET", "POST", "DELETE", "HEAD", "OPTIONS", "PUT", "PATCH", "CONNECT", "TRACE"}), 511,
       "GET,POST,DELETE,HEAD,OPTIONS,PUT,PATCH,CONNECT,TRACE", {"TRACE"}, {"FETCH"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.list.Value(), c.value) << c.what;
    EXPECT_EQ(c.list.String(), c.text) << c.what;
    for (const char* m : c.contains) EXPECT_TRUE(c.list.Contains(m)) << c.what << ": " << m;
    for (const char* m : c.lacks) EXPECT_FALSE(c.list.Contains(m)) << c.what << ": " << m;
  }
}

}  // namespace
}  // namespace restle
