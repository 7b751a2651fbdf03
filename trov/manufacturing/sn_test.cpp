// The serial-number value: its bytes, its two texts, and the setters' refusals.
#include "trov/manufacturing/sn.h"

#include "platform/stack/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace trov {
namespace {

using ::testing::ElementsAre;

// No OEM, product code 5, versions 1, 2, 0, 3, 1, features 0 and 2, August 2023 batch 3.
SN example() {
  // The batch goes first and the OEM tag before the product code, the order the class asks for.
  // The other tests reuse this value, so changing a field here changes their expected texts.
  SN sn;
  sn.WithBatch(2023, 8, 3);
  sn.WithOEM('0');
  sn.WithProduct(5);
  const std::int64_t versions[] = {1, 2, 0, 3, 1};
  sn.WithParts(versions);
  const std::int64_t features[] = {0, 2};
  sn.WithFeatures(features);
  return sn;
}

TEST(SN, OneValuesBytes) {
  // Versions 1, 2, 0, 3, 1 fill the nibbles of bytes 2-5 as 12 03 10 00. Features 0 and 2 give the
  // mask 0x0005, and month index 283 with batch field 2 gives 23 60 80 00.
  EXPECT_THAT(example().bytes(), ElementsAre(0x00, 0x05, 0x12, 0x03, 0x10, 0x00, 0x00, 0x05, 0x23, 0x60, 0x80, 0x00));
  SN sn;
  sn.WithBatch(2170, 8, 128);  // month index 2047, batch field 127
  sn.WithOEM('Z');
  sn.WithProduct(2047);
  // 0xD7 is Z's 0xD0 with the top three bits of code 2047 in its low end. The last four bytes have
  // all month and batch bits set and the 14 sequence bits clear.
  EXPECT_THAT(sn.bytes(), ElementsAre(0xD7, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0, 0x00));
  EXPECT_EQ(sn.String(), "Z2047-0-0-708128-0");
  SN wrapped;
  wrapped.WithBatch(2170, 9, 1);  // the month index wraps to 0
  EXPECT_EQ(wrapped.batch(), "011");
}

TEST(SN, Texts) {
  // Starts from the batch of August 2023, so a case built this way ends in "2383-0" and its other
  // fields are zero unless fill sets them.
  auto with = [](const std::function<void(SN&)>& fill) {
    SN sn;
    sn.WithBatch(2023, 8, 3);
    fill(sn);
    return sn;
  };
  struct Case {
    const char* name;
    SN sn;
    // Null when the case tests Format alone.
    const char* string;
    const char* tpl;       // nullptr: no Format case
    const char* formatted;
  };
  // In the first template "<@>" gives 0, "<#1>" gives version 1, which is 2, feature 2 is set and
  // picks S, and feature 1 is not and picks X. "<#z>" and "<#>" both read version 0 and "<#+4>"
  // version 4, all of them 1. In "x<<#1>" the placeholder starts at the first "<", so its text is
  // "<#1" and it prints "?".
  const std::vector<Case> cases = {
      {"the example", example(), "5-12031-5-2383-0", "TC<@><#1>-<2?S:N><1?W:X>", "TC02-SX-2383-0"},
      {"no OEM prints no letter and <@> 0", with([](SN& s) { s.WithProduct(1); }), "1-0-0-2383-0", "<@>", "0-2383-0"},
      {"OEM Z, code 2047", with([](SN& s) { s.WithOEM('Z'); s.WithProduct(2047); }), "Z2047-0-0-2383-0", "<@>",
       "Z-2383-0"},
      {"OEM B, code 300", with([](SN& s) { s.WithOEM('B'); s.WithProduct(300); }), "B300-0-0-2383-0", nullptr, nullptr},
      {"code 129", with([](SN& s) { s.WithProduct(129); }), "129-0-0-2383-0", nullptr, nullptr},
      {"versions 1, 0", with([](SN& s) { std::int64_t v[] = {1, 0}; s.WithParts(v); }), "0-1-0-2383-0", nullptr, nullptr},
      {"version 1 alone", with([](SN& s) { std::int64_t v[] = {1}; s.WithParts(v); }), "0-1-0-2383-0", nullptr, nullptr},
      {"versions 0, 1", with([](SN& s) { std::int64_t v[] = {0, 1}; s.WithParts(v); }), "0-01-0-2383-0", nullptr,
       nullptr},
      {"features 0 and 15", with([](SN& s) { std::int64_t f[] = {0, 15}; s.WithFeatures(f); }), "0-0-8001-2383-0",
       nullptr, nullptr},
      {"January 2000 batch 1", [] { SN s; s.WithBatch(2000, 1, 1); return s; }(), "0-0-0-011-0", nullptr, nullptr},
      {"December 2024 batch 128", [] { SN s; s.WithBatch(2024, 12, 128); return s; }(), "0-0-0-24B128-0", nullptr,
       nullptr},
      {"unknown placeholder", example(), nullptr, "<x>", "?-2383-0"},
      {"<#z> is version 0", example(), nullptr, "<#z><#><#+4>", "111-2383-0"},
      {"<#n> past 7", example(), nullptr, "<#8><#-1><#007><#99999999999999999999>", "??0?-2383-0"},
      {"no feature 20", example(), nullptr, "<20?A:B>", "B-2383-0"},
      {"the first text to the last colon", example(), nullptr, "<2?A:B:C>", "A:B-2383-0"},
      {"digits anywhere", example(), nullptr, "<x1y2?on:off>", "on-2383-0"},
      {"an empty second text", example(), nullptr, "<2?A:>", "?-2383-0"},
      {"blanks end no placeholder", example(), nullptr, "<a b><2?Y:N> <>>", "<a b>Y ?-2383-0"},
      {"a placeholder holding <", example(), nullptr, "x<<#1>", "x?-2383-0"},
  };
  for (const Case& c : cases) {
    if (c.string) {
      EXPECT_EQ(c.sn.String(), c.string) << c.name;
    }
    if (c.tpl) {
      EXPECT_EQ(c.sn.Format(c.tpl), c.formatted) << c.name;
    }
  }
}

TEST(SN, EncodeBatch) {
  struct Case {
    int year, month, batch;
    const char* text;
  };
  // Years are not padded, so January 2005 batch 1 is "5", "1", "1". October's "0" comes before the
  // batch number: "23", "0", "12". The year 23 reads the same as 2023.
  const Case cases[] = {{2023, 8, 3, "2383"}, {2023, 10, 12, "23012"}, {2024, 12, 128, "24B128"}, {2023, 8, 0, "238"},
                        {23, 8, 3, "2383"},   {2005, 1, 1, "511"},     {2023, 10, 0, "230"},    {2023, 11, 7, "23A7"}};
  for (const Case& c : cases) {
    EXPECT_EQ(encodeBatch(c.year, c.month, c.batch), c.text) << c.year << "/" << c.month << " #" << c.batch;
  }
}

TEST(SN, ReadersGiveWhatTheSettersStored) {
  SN sn = example();
  EXPECT_THAT(sn.parts(), ElementsAre(1, 2, 0, 3, 1, 0, 0, 0));
  EXPECT_TRUE(sn.feature(0));
  EXPECT_FALSE(sn.feature(1));
  EXPECT_TRUE(sn.feature(2));
  EXPECT_FALSE(sn.feature(16));
  EXPECT_FALSE(sn.feature(-1));
  EXPECT_EQ(sn.seq(), 0);
  EXPECT_EQ(sn.batch(), "2383");
  // An empty list clears the feature mask but leaves the versions alone, as the next lines show. A
  // caller that wants no versions has to start from a new value.
  sn.WithFeatures({});
  EXPECT_FALSE(sn.feature(0));
  sn.WithParts({});
  EXPECT_THAT(sn.parts(), ElementsAre(1, 2, 0, 3, 1, 0, 0, 0));
}

TEST(SN, FailingSettersChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(SN&)> set;
    const char* error;
  };
  // Some inputs look valid once narrowed: 65541 is 5 in 16 bits, and batch 257 stored as 256 is 0
  // in 8 bits. Year 1999 with batch 0 breaks two rules and must report the year.
  const std::vector<Case> cases = {
      {"year 1999", [](SN& s) { s.WithBatch(1999, 5, 1); }, "year must be 2000 or later"},
      {"year checked first", [](SN& s) { s.WithBatch(1999, 5, 0); }, "year must be 2000 or later"},
      {"batch 0", [](SN& s) { s.WithBatch(2023, 5, 0); }, "batch must be 1~128"},
      {"batch 129", [](SN& s) { s.WithBatch(2023, 5, 129); }, "batch must be 1~128"},
      {"batch 256 (no 8-bit wrap)", [](SN& s) { s.WithBatch(2023, 5, 257); }, "batch must be 1~128"},
      {"OEM a", [](SN& s) { s.WithOEM('a'); }, "OEM tag must be 0 or A~Z"},
      {"OEM 1", [](SN& s) { s.WithOEM('1'); }, "OEM tag must be 0 or A~Z"},
      {"OEM none", [](SN& s) { s.WithOEM('\0'); }, "OEM tag must be 0 or A~Z"},
      {"product 0", [](SN& s) { s.WithProduct(0); }, "product code must be 1~2047"},
      {"product 2048", [](SN& s) { s.WithProduct(2048); }, "product code must be 1~2047"},
      {"product 65541 (no 16-bit wrap)", [](SN& s) { s.WithProduct(65541); }, "product code must be 1~2047"},
      {"version 16", [](SN& s) { std::int64_t v[] = {1, 16}; s.WithParts(v); }, "part version must be 0~15"},
      {"version -1", [](SN& s) { std::int64_t v[] = {-1}; s.WithParts(v); }, "part version must be 0~15"},
      {"nine versions", [](SN& s) { std::int64_t v[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1}; s.WithParts(v); },
       "too many part versions"},
      {"feature 16", [](SN& s) { std::int64_t f[] = {1, 16}; s.WithFeatures(f); }, "feature must be 0~15"},
  };
  for (const Case& c : cases) {
    // A new, mostly filled value for each case, so that a partial write shows up against its
    // bytes.
    SN sn = example();
    // bytes() returns a reference, but auto makes a copy; a reference would follow the change it
    // is meant to detect.
    auto before = sn.bytes();
    try {
      c.set(sn);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
    EXPECT_EQ(sn.bytes(), before) << c.name;
  }
}

}  // namespace
}  // namespace trov
