#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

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
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Hex, RoundTripsEitherCase) {
  EXPECT_EQ(hexEncode(std::string("\x00\x1f\xab", 3)), "001fab");
  EXPECT_EQ(hexDecode("001FaB"), std::string("\x00\x1f\xab", 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace platform::encoding
