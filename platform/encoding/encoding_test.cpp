/*
 * Tests the Base64, hexadecimal, decimal and UTF-8 helpers, mostly from tables of inputs and
 * expected results. Refusals get as much attention as good input, because the decoders report bad
 * text through an empty optional and the UTF-8 readers through a length of 0 or U+FFFD. Where a
 * function has an inverse, the good cases are run through both directions.
 */
#include "platform/encoding/base64.h"
#include "platform/encoding/decimal.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/utf8.h"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), std::string(c.bytes)) << c.text;
  }
  // In order: two wrong lengths, too much padding, a character outside the alphabet, padding
  // before the end, padding at the start, and a space.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Hex, RoundTripsEitherCase) {
  // The length is given because the text starts with a NUL, at which a plain literal would end.
  EXPECT_EQ(hexEncode(std::string("\x00\x1f\xab", 3)), "001fab");
  EXPECT_EQ(hexDecode("001FaB"), std::string("\x00\x1f\xab", 3));
  // An odd number of digits is refused, and so are characters that are not digits.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(SignedDecimal, TakesOneOptionalSignAndDecimalDigitsOnly) {
  // The cases include both ends of the 64-bit range and the first value beyond each.
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"13811110002", 13811110002},
      {"+13811110002", 13811110002},
      {"-42", -42},
      {"010", 10},
      {"+0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signedDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Utf8, TellsValidSequencesFromEveryKindOfBadByte) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;  // of the sequence at the start
    char32_t cp;         // as decodeRune reads it
  } cases[] = {
      {"ASCII", "a", 1, U'a'},
      {"two bytes", "\xC2\xA0", 2, U'\u00A0'},
      {"three bytes", "\xE3\x80\x80", 3, U'\u3000'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"highest", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"continuation byte", "\x80", 0, U'\uFFFD'},
      {"overlong two", "\xC0\xAF", 0, U'\uFFFD'},
      {"overlong three", "\xE0\x80\xAF", 0, U'\uFFFD'},
      {"overlong four", "\xF0\x80\x80\xAF", 0, U'\uFFFD'},
      {"surrogate", "\xED\xA0\x80", 0, U'\uFFFD'},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, U'\uFFFD'},
      {"lead F5", "\xF5\x80\x80\x80", 0, U'\uFFFD'},
      {"cut short", "\xE3\x80", 0, U'\uFFFD'},
      {"bad continuation", "\xE3\x41\x80", 0, U'\uFFFD'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Length(c.text), c.length) << c.name;
    Rune rune = decodeRune(c.text, 0);
    EXPECT_EQ(rune.cp, c.cp) << c.name;
    // A bad byte has length 0 for utf8Length but size 1 for decodeRune, so that a caller stepping
    // by `size` cannot stand still.
    EXPECT_EQ(rune.size, c.length == 0 ? 1u : c.length) << c.name;
    // Each text is meant as one sequence, so it is valid as a whole exactly when that sequence
    // covers all of it.
    EXPECT_EQ(validUtf8(c.text), c.length == c.text.size()) << c.name;
    // Bad input reads as U+FFFD, which would not encode back to the original bytes, so only valid
    // cases make the return trip.
    if (c.length != 0) {
      std::string again;
      appendUtf8(again, c.cp);
      EXPECT_EQ(again, c.text) << c.name;
    }
  }
  EXPECT_TRUE(validUtf8(""));
  EXPECT_FALSE(validUtf8("ok\xFF"));
  // The length is measured from the given offset, here past the "a".
  EXPECT_EQ(utf8Length("a\xE3\x80\x80", 1), 3u);
}

}  // namespace
}  // namespace platform::encoding
