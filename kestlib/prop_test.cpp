/*
 * Checks the property map through tables of named cases. Most tests start from a copy of one fixed
 * map, run an operation, and compare both the raised text and the whole resulting map, so a
 * refused input that still changed something is caught. The remaining tests cover the presence
 * check and the white space set that trimming and collapsing rest on. Non-ASCII input is written
 * as byte escapes, which lets the tables hold invalid UTF-8 as well.
 */
#include "kestlib/prop.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestlib {
namespace {

using Map = std::map<std::string, std::string, std::less<>>;

// The text raised by `f`, or "" when it raised nothing.
std::string raised(const std::function<void()>& f) {
  // Only TracedError is caught, so an exception of another type escapes and fails the test.
  try {
    f();
  } catch (const platform::stack::TracedError& e) {
    return e.what();
  }
  return "";
}

// "keep" shows that unnamed keys survive, and "a" shows whether a value was overwritten. It is
// const and copied per case, so cases cannot affect one another.
const Prop kBefore{{"keep", "me"}, {"a", "old"}};

TEST(PropParse, ReadsTheTextFormsAllOrNothing) {
  struct Case {
    const char* name;
    std::string text;
    PropFormat format;
    // Left empty in failing cases, where it plays no part in the comparison.
    Map added;          // what the receiver holds besides kBefore's untouched keys
    std::string error;  // when not empty, the receiver stays kBefore
  } cases[] = {
      {"blanks trimmed and collapsed", "a:1, b : x  y ,c", PropComma, {{"a", "1"}, {"b", "x y"}, {"c", ""}}, ""},
      {"first colon splits", "path:/x:y", PropComma, {{"path", "/x:y"}}, ""},
      {"one bad key spoils all", "a:1,2b:3", PropComma, {}, "key format error"},
      {"comma inside a line", "a:x,y", PropLine, {}, "key contains comma"},
      {"comma ends an item", "a:x,y", PropComma, {{"a", "x"}, {"y", ""}}, ""},
      {"lines", "a:1\n b:2 \n\n", PropLine, {{"a", "1"}, {"b", "2"}}, ""},
      {"later piece wins", "a:1,a:2", PropComma, {{"a", "2"}}, ""},
      {"empty text", "", PropComma, {}, ""},
      {"only separators", " , ,", PropComma, {}, ""},
      {"32-character key", "k234567890123456789012345678901x:v", PropComma, {{"k234567890123456789012345678901x", "v"}}, ""},
      {"33-character key", "k2345678901234567890123456789012x:v", PropComma, {}, "key format error"},
      {"key starts with a digit", "1a:v", PropComma, {}, "key format error"},
      {"key starts with an underscore", "_a:v", PropComma, {}, "key format error"},
      {"key with a hyphen", "a-b:v", PropComma, {}, "key format error"},
      {"key with a letter beyond ASCII", "caf\xC3\xA9:v", PropComma, {}, "key format error"},
      {"empty key", ":v", PropComma, {}, "key format error"},
      {"ideographic space between words", "t:x\xE3\x80\x80\xE3\x80\x80y", PropComma, {{"t", "x y"}}, ""},
      {"no-break space between words", "t:x\xC2\xA0y", PropComma, {{"t", "x y"}}, ""},
      {"line separator between words", "t:x\xE2\x80\xA8y", PropComma, {{"t", "x y"}}, ""},
      {"white space of every kind at the ends", "\xE3\x80\x80t\xC2\xA0:\xE2\x80\xA9 x \t\xC2\x85", PropComma, {{"t", "x"}}, ""},
      {"invalid UTF-8", "t:x\xFFy", PropComma, {}, "prop is not UTF-8"},
      {"invalid UTF-8 in a later piece", "a:1,t:\xC0\xAF", PropComma, {}, "prop is not UTF-8"},
      {"format 2", "a:1", 2, {}, "invalid PropFormat (2)"},
  };
  for (const auto& c : cases) {
    Prop p = kBefore;
    EXPECT_EQ(raised([&] { p.Parse(c.text, c.format); }), c.error) << c.name;
    Prop expected = kBefore;
    for (const auto& [k, v] : c.added) expected[k] = v;
    // In "a:1,2b:3" the first item is good, yet "a" must still be "old" because the second is
    // refused.
    EXPECT_EQ(p, c.error.empty() ? expected : kBefore) << c.name;
  }
}

TEST(PropSerialize, SortsWholeItemsAndLeavesEmptyValuesOut) {
  struct Case {
    const char* name;
    Prop props;
    PropFormat format;
    // Stays "" in failing cases, since the assignment from Serialize never happens. Format 7 must
    // raise even for an empty map, so the format is checked before any entry is looked at.
    std::string text;
    std::string error;
  } cases[] = {
      {"digit before colon", {{"a", "y"}, {"a1", "x"}}, PropComma, "a1:x,a:y", ""},
      {"empty values out", {{"a", "1"}, {"b", "x  y"}, {"c", ""}}, PropComma, "a:1,b:x y", ""},
      {"lines", {{"b", "2"}, {"a", "1"}}, PropLine, "a:1\nb:2", ""},
      {"nothing", {}, PropComma, "", ""},
      {"normalised keys", {{" k ", "v"}}, PropComma, "k:v", ""},
      {"comma in a value", {{"title", "x,y"}}, PropComma, "", "key contains comma"},
      {"bad key", {{"9", "x"}}, PropComma, "", "key format error"},
      {"format 7", {}, 7, "", "invalid PropFormat (7)"},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(raised([&] { text = c.props.Serialize(c.format); }), c.error) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(PropJSON, WritesCompactMapsAndReadsObjectsOfTexts) {
  // Blank, no-break space and blank mix in "b": the inner run becomes one blank and the outer ones
  // vanish. "gone" is empty and so is left out.
  Prop p{{"b", " x\xC2\xA0 y "}, {"a", "1"}, {"gone", ""}};
  EXPECT_EQ(p.MarshalJSON(), R"({"a":"1","b":"x y"})");
  EXPECT_EQ(p.Encode(), p.MarshalJSON());
  EXPECT_EQ(p.exported(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}}));
  EXPECT_EQ(raised([] { Prop({{"a", "x,y"}}).exported(); }), "key contains comma");

  struct Case {
    const char* name;
    // A literal is split after an escape when a hex digit follows: in "\xFFb" the b would be read
    // as part of the escape.
    std::string json;
    Map added;
    // Only a flag, so the table does not depend on the wording of the JSON decoder's errors.
    bool fails;
  } cases[] = {
      {"texts normalised, empty kept", R"({" t ":"a   b","e":""})", {{"t", "a b"}, {"e", ""}}, false},
      {"null", "null", {}, false},
      {"empty object", "{}", {}, false},
      {"invalid UTF-8 read as U+FFFD", "{\"t\":\"a\xFF" "b\"}", {{"t", "a\xEF\xBF\xBD" "b"}}, false},
      {"a number", R"({"t":1})", {}, true},
      {"an array", "[1]", {}, true},
      {"a bad key", R"({"t":"1","2b":"x"})", {}, true},
      {"a comma", R"({"t":"x,y"})", {}, true},
      {"junk", "{t:1}", {}, true},
  };
  for (const auto& c : cases) {
    Prop q = kBefore;
    // An empty raised text means success, so its negation is compared with the flag.
    EXPECT_EQ(!raised([&] { q.UnmarshalJSON(c.json); }).empty(), c.fails) << c.name;
    Prop expected = kBefore;
    for (const auto& [k, v] : c.added) expected[k] = v;
    EXPECT_EQ(q, c.fails ? kBefore : expected) << c.name;
  }
  // Decode starts from an empty map here, so the result holds nothing but the entry read.
  Prop decoded;
  decoded.Decode(R"({"a":"1"})");
  EXPECT_EQ(decoded, (Prop{{"a", "1"}}));
}

TEST(PropMerge, ReportsChangesAndRefusesBadEntriesWhole) {
  struct Case {
    const char* name;
    Map other;
    // False in the refused cases too, because Merge throws before its result is assigned. An entry
    // like " a " with " old " is also no change, as it equals the held one once normalised.
    bool changed;
    Map after;  // expected receiver, from kBefore
    std::string error;
  } cases[] = {
      {"empty value for a missing key", {{"k", ""}}, true, {{"keep", "me"}, {"a", "old"}, {"k", ""}}, ""},
      {"all equal", {{"a", "old"}, {"keep", "me"}}, false, {{"keep", "me"}, {"a", "old"}}, ""},
      {"equal once normalised", {{" a ", " old "}}, false, {{"keep", "me"}, {"a", "old"}}, ""},
      {"a new value", {{"a", "new"}}, true, {{"keep", "me"}, {"a", "new"}}, ""},
      {"invalid UTF-8 becomes U+FFFD", {{"a", "x\xFFy"}}, true, {{"keep", "me"}, {"a", "x\xEF\xBF\xBDy"}}, ""},
      {"U+3000 collapsed", {{"a", "x\xE3\x80\x80\xE3\x80\x80y"}}, true, {{"keep", "me"}, {"a", "x y"}}, ""},
      {"one bad key", {{"a", "new"}, {"-", "x"}}, false, {{"keep", "me"}, {"a", "old"}}, "key format error"},
      {"one comma", {{"a", "new"}, {"b", "1,2"}}, false, {{"keep", "me"}, {"a", "old"}}, "key contains comma"},
  };
  for (const auto& c : cases) {
    Prop p = kBefore;
    bool changed = false;
    EXPECT_EQ(raised([&] { changed = p.Merge(c.other); }), c.error) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(static_cast<const Map&>(p), c.after) << c.name;
  }
  // An empty value merged in leaves the key out of the next stored form.
  Prop p{{"a", "1"}, {"k", "v"}};
  // This map has the default comparator and so reaches the second Merge overload, which the table
  // does not use. "k" changes from "v" to "", hence true.
  EXPECT_TRUE(p.Merge(std::map<std::string, std::string>{{"k", ""}}));
  EXPECT_EQ(p.Encode(), R"({"a":"1"})");
}

TEST(PropHas, LooksAtTheTrimmedValue) {
  // "blank" holds an ideographic space between two plain ones, so trimming ASCII blanks alone
  // would leave it non-empty.
  Prop p{{"a", "x"}, {"blank", " \xE3\x80\x80 "}, {"empty", ""}};
  EXPECT_TRUE(p.Has("a"));
  EXPECT_FALSE(p.Has("blank"));
  EXPECT_FALSE(p.Has("empty"));
  EXPECT_FALSE(p.Has("missing"));
}

TEST(WhiteSpace, IsTheUnicodeSet) {
  // Ranges are probed at their ends and in the middle, such as U+2000, U+2005 and U+200A.
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(isWhiteSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Mostly neighbours just outside the ranges, plus zero-width characters that are not
  // White_Space. U+FFFD matters because invalid bytes are read as it and must not be trimmed away.
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x21, 0x200B, 0x180E, 0xFEFF, 0xFFFD, 0x3001}) {
    EXPECT_FALSE(isWhiteSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(trimWhiteSpace("\xE3\x80\x80 a b\xC2\xA0"), "a b");
  // The invalid byte stays as it was, since trimming returns a part of the input and rewrites
  // nothing.
  EXPECT_EQ(trimWhiteSpace("\xFF "), "\xFF");
}

}  // namespace
}  // namespace kestlib
