/*
 * Checks DES-CBC decryption against a published example and checks that wrong sizes are refused.
 */
#include "platform/crypto/des.h"

#include "platform/encoding/hex.h"
#include "platform/stack/stack.h"

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

using platform::encoding::hexDecode;

// FIPS 81, appendix C: the CBC example, "Now is the time for all ".
TEST(DesCbc, DecryptsThePublishedExample) {
  std::string key = *hexDecode("0123456789abcdef");
  std::string iv = *hexDecode("1234567890abcdef");
  std::string cipher = *hexDecode("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
  EXPECT_EQ(desCbcDecrypt(key, iv, cipher), "Now is the time for all ");
  // In CBC the first block depends on the key, the vector and its own 8 bytes, so it decrypts
  // alone to the first 8 of the 24 characters.
  EXPECT_EQ(desCbcDecrypt(key, iv, cipher.substr(0, 8)), "Now is t") << "one block";
}

TEST(DesCbc, RefusesWhatIsNotWholeBlocksOrKeys) {
  std::string key(8, 'k'), iv(8, 'i');
  // Each case breaks one size rule and keeps the other arguments valid, so a throw points to that
  // rule; the keys and vectors at fault are 7 and 9 bytes long.
  struct Case {
    const char* name;
    std::string key, iv, data;
  } cases[] = {
      {"empty input", key, iv, ""},
      {"seven bytes", key, iv, std::string(7, 'x')},
      {"twelve bytes", key, iv, std::string(12, 'x')},
      {"short key", "1234567", iv, std::string(8, 'x')},
      {"long iv", key, "123456789", std::string(8, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(desCbcDecrypt(c.key, c.iv, c.data), platform::stack::TracedError) << c.name;
  }
}

}  // namespace
}  // namespace platform::crypto
