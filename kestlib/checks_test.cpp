// The shared parameter checks: their help texts, what passes, and the messages of what fails.
#include "kestlib/checks.h"

#include "kestlib/reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestlib {
namespace {

// Each validator's whole result is compared: no text when the value passes, the finished message
// when it is refused.
TEST(Checks, ValidatorsTellTheirRuleAndRefuseWithTheValue) {
  struct Case {
    const char* name;
    restle::Validator check;
    restle::Value value;
    std::optional<std::string> error;
  };
  // The values sit on both sides of the bounds, so a shifted comparison shows: 15 passes and 16
  // fails for 0 to 15, 100 passes and 101 fails for `limit`. A message without "{}" comes back
  // unchanged, texts are matched by case ("SKU" is not "sku"), and a value that is itself "{}"
  // goes in as plain text.
  const std::vector<Case> cases = {
      {"in range", intRange(0, 15, "hver必须是0~15间的整数", "0~15"), std::int64_t{15}, std::nullopt},
      {"above", intRange(0, 15, "hver必须是0~15间的整数", "0~15"), std::int64_t{16}, "hver必须是0~15间的整数"},
      {"below", intRange(0, 2, "'{}'不是合法的'status'", "0、1或2"), std::int64_t{-1}, "'-1'不是合法的'status'"},
      {"page 0", pageParam().Check, std::int64_t{0}, "'0'不是合法的页码（必须是大于0的整数）"},
      {"page 1", pageParam().Check, std::int64_t{1}, std::nullopt},
      {"limit 101", limitParam().Check, std::int64_t{101}, "最多返回条数（101）不合法，必须在1~100之间"},
      {"limit 0", limitParam().Check, std::int64_t{0}, "最多返回条数（0）不合法，必须在1~100之间"},
      {"limit 100", limitParam().Check, std::int64_t{100}, std::nullopt},
      {"a choice", oneOf({"mfg", "sku"}, "'{}'不是合法的'storage'", "'sku'或'mfg'"), std::string("sku"), std::nullopt},
      {"no choice", oneOf({"mfg", "sku"}, "'{}'不是合法的'storage'", "'sku'或'mfg'"), std::string("SKU"),
       "'SKU'不是合法的'storage'"},
      {"braces in the value", oneOf({"a"}, "'{}'不是合法的'kind'", ""), std::string("{}"), "'{}'不是合法的'kind'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(c.value), c.error) << c.name;
  // Called without a value, a validator gives its help text instead of a verdict.
  EXPECT_EQ(intRange(0, 15, "x", "0~15")(std::nullopt), "0~15");
  EXPECT_EQ(pageParam().Check(std::nullopt), "最小为1的整数");
  EXPECT_EQ(limitParam().Check(std::nullopt), "1~100之间的整数");
  // std::get raises when Default holds another type, so the type is checked along with the number.
  EXPECT_EQ(std::get<std::int64_t>(pageParam().Default), 1);
  EXPECT_EQ(std::get<std::int64_t>(limitParam().Default), 10);
}

TEST(Checks, PlainFileNames) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    bool plain;
  };
  // The limit counts bytes, not characters: 238 letters, four Chinese characters of 3 bytes and
  // ".xlsx" make 238 + 12 + 5 = 255. The `s` suffix keeps the NUL bytes in the names; a plain
  // literal would be cut at the first one.
  const Case cases[] = {
      {"bom.xlsx", true},
      {"物料 清单.xlsx", true},
      {"..x", true},
      {std::string(255, 'a'), true},
      {std::string(238, 'a') + "物料清单.xlsx", true},  // 255 bytes in 247 characters
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},
      {"../up", false},
      {std::string(256, 'a'), false},
      {std::string(239, 'a') + "物料清单.xlsx", false},  // 256 bytes in 248 characters
      {"\0"s, false},
      {"ok3.xlsx\0"s, false},
      {"ok3\0/../x.xlsx"s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPlainFileName(c.name), c.plain) << c.name << " (" << c.name.size() << " bytes)";
    if (c.plain) {
      EXPECT_NO_THROW(requirePlainFileName(c.name)) << c.name;
      continue;
    }
    try {
      requirePlainFileName(c.name);
      ADD_FAILURE() << c.name << " passed";
    } catch (const HttpReply& r) {
      EXPECT_EQ(r.Code, 400) << c.name;
      EXPECT_EQ(r.Mesg, "'" + c.name + "'不是合法的文件名");
    }
  }
}

TEST(Checks, PageOffsetsSaturate) {
  struct Case {
    std::int64_t limit, page, offset;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // With limit 2, page kMax / 2 + 2 is 2^62 + 1, so the product is 2 × 2^62 = 2^63, one above
  // kMax, and saturates. With limit 1 the last page still fits and gives kMax − 1.
  const Case cases[] = {{10, 1, 0}, {10, 3, 20}, {100, 0, 0}, {100, kMax, kMax}, {2, kMax / 2 + 2, kMax}, {1, kMax, kMax - 1}};
  for (const Case& c : cases) EXPECT_EQ(pageOffset(c.limit, c.page), c.offset) << c.limit << " x " << c.page;
}

}  // namespace
}  // namespace kestlib
