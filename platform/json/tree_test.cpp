/*
 * Checks the order of keys after parsing and how strings with invalid UTF-8 are treated with and
 * without the option.
 */
#include "platform/json/tree.h"

#include "platform/json/encode.h"

#include <gtest/gtest.h>

#include <system_error>

namespace platform::json {
namespace {

TEST(Parse, SortsMapsAndTakesInvalidUtf8OnlyWhenAllowed) {
  // The object holding "z" and "y" sits inside an array, so the sort must descend through arrays
  // too.
  EXPECT_EQ(encode(parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})"), {.indent = 0, .newline = false}),
            R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})");
  const std::string text = "{\"mesg\":\"bad \xff\xfe byte\"}";
  EXPECT_THROW(parse(text), std::system_error);
  auto value = parse(text, {.allowInvalidUtf8 = true});
  EXPECT_EQ(std::string(value.at("mesg").as_string()), "bad \xff\xfe byte");
  EXPECT_EQ(encode(value, {.indent = 0, .newline = false}), R"({"mesg":"bad \ufffd\ufffd byte"})");
  // The option relaxes only the string bytes; an unclosed object still raises.
  EXPECT_THROW(parse("{\"a\":1", {.allowInvalidUtf8 = true}), std::system_error);
}

}  // namespace
}  // namespace platform::json
