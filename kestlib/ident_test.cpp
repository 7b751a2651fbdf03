/*
 * Checks key derivation against pinned values and against a second implementation that rebuilds
 * the whole message for each block instead of keeping a running HMAC. The other tests cover the
 * errors of Load, the forms a master-key text can take, and the text form of an identity. Errors
 * are compared word for word through a helper that turns a raised TracedError into its message, so
 * changing a message in the library means changing it here.
 */
#include "kestlib/ident.h"

#include "kestlib/rand.h"

#include "platform/crypto/crc64.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/hmac.h"
#include "platform/encoding/hex.h"
#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestlib {
namespace {

using platform::encoding::hexDecode;
using platform::encoding::hexEncode;

// Returns an empty text when `f` raises nothing, which lets success and failure share one
// comparison. An exception of another type passes through and fails the test.
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::stack::TracedError& e) {
    return e.what();
  }
  return "";
}

// 32 digits: the slot byte 255, then fifteen zero bytes.
const std::string kAccount = "ff" + std::string(30, '0');

// The key as the derivation defines it, read a second way: block k is the one-call HMAC-MD5 of
// the id followed by the first k blocks of the generator.
std::string independentKey(const std::string& master, const std::string& id) {
  // The generator is seeded and read in the same order and in the same 16-byte pieces as in the
  // library.
  prng generator = NewPRNG(platform::crypto::crc64(master));
  std::string message = id;
  std::string key = platform::crypto::hmac(platform::crypto::Hash::MD5, master, message);
  // The message grows from 16 bytes by 16 a round; the last of the 63 rounds authenticates 1024
  // bytes.
  while (key.size() < 1024) {
    std::uint8_t block[16];
    generator.Read(block);
    message.append(reinterpret_cast<const char*>(block), 16);
    key += platform::crypto::hmac(platform::crypto::Hash::MD5, master, message);
  }
  return key;
}

TEST(IDManager, DerivesThePinnedKey) {
  IDManager ids{{255, "secret"}};
  Ident who = ids.Load(kAccount);
  ASSERT_EQ(who.key.size(), 1024u);
  // The first block depends on the HMAC alone, as no generator output has entered yet. If this
  // line holds and the digest below fails, look at the seed, the generator or the chaining.
  EXPECT_EQ(hexEncode(who.key.substr(0, 16)), "8e1dbd6e733e9c798234f3f9021d21b7");
  EXPECT_EQ(hexEncode(platform::crypto::sha256(who.key)),
            "e6ceaa587526e0186d5c1f1ec3df2d7b7dc2baa1230c104c7e2db96066e58ceb");
  EXPECT_EQ(who.key, independentKey("secret", *hexDecode(kAccount)));
  EXPECT_EQ(who.uuid, *hexDecode(kAccount));
  // Pins the CRC variant by itself, since another polynomial or bit order would change the seed
  // and with it everything after the first block.
  EXPECT_EQ(platform::crypto::crc64("123456789"), 0xb90956c775a41001ULL);
}

TEST(IDManager, LoadRefusesWhatIsNoIdentity) {
  IDManager ids{{255, "secret"}, {3, "0x"}};
  struct Case {
    const char* name;
    std::string id;
    std::string error;
  } cases[] = {
      {"30 digits", std::string(30, 'a'), "IDManager.Load: length of ID must be 16 (got 15 bytes)"},
      {"34 digits", "ff" + std::string(32, '0'), "IDManager.Load: length of ID must be 16 (got 17 bytes)"},
      {"empty", "", "IDManager.Load: length of ID must be 16 (got 0 bytes)"},
      {"31 digits", std::string(31, 'a'), "IDManager.Load: '" + std::string(31, 'a') + "' is not a valid hex string"},
      {"0x prefix", "0x" + std::string(30, '0'), "IDManager.Load: '0x" + std::string(30, '0') + "' is not a valid hex string"},
      {"letter beyond f", "fg" + std::string(30, '0'), "IDManager.Load: 'fg" + std::string(30, '0') + "' is not a valid hex string"},
      {"slot without a key", "01" + std::string(30, '0'), "unknown UUID slot 1"},
  };
  // The cases also fix the order of the checks. Thirty times "a" names slot 170, which has no key,
  // yet the length is reported; 31 digits fail as hexadecimal before their length is looked at.
  for (const auto& c : cases) EXPECT_EQ(raised([&] { ids.Load(c.id); }), c.error) << c.name;

  // Upper-case digits name the same identity.
  EXPECT_EQ(ids.Load("FF" + std::string(30, '0')).key, ids.Load(kAccount).key);
  EXPECT_EQ(ids.Load("fFaBcD" + std::string(26, '0')).uuid, *hexDecode("ffabcd" + std::string(26, '0')));
  // "0x" alone is the empty key, which is a key.
  EXPECT_EQ(ids.Load("03" + std::string(30, '0')).key, independentKey("", *hexDecode("03" + std::string(30, '0'))));
}

TEST(IDManager, MasterKeyTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string master;  // the key bytes the text stands for; empty with `error`
    std::string error;
  } cases[] = {
      {"raw text", "secret", "secret", ""},
      {"0x and its digits", "0x736563726574", "secret", ""},
      {"0x upper-case digits", "0xC3A9", "\xC3\xA9", ""},
      {"0X taken literally", "0X736563726574", "0X736563726574", ""},
      {"odd digits", "0x7365637", "", "invalid key for slot 255"},
      {"letter beyond f", "0x73656g", "", "invalid key for slot 255"},
      {"empty text", "", "", "unknown UUID slot 255"},
  };
  // Each text gets a manager of its own under slot 255, so one identity serves for all the cases.
  for (const auto& c : cases) {
    IDManager ids{{255, c.text}};
    std::string key;
    std::string error = raised([&] { key = ids.Load(kAccount).key; });
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(key, independentKey(c.master, *hexDecode(kAccount))) << c.name;
    }
    // Searching for an empty text finds it at position 0, so the empty case looks for a byte that
    // the messages do not contain.
    EXPECT_EQ(error.find(c.text.empty() ? "\x01" : c.text), std::string::npos) << c.name << ": no key in the error";
  }
  // A slot absent from the map gives the same error as one whose text is empty.
  EXPECT_EQ(raised([] { IDManager{}.Load(kAccount); }), "unknown UUID slot 255");
}

TEST(IDManager, EachIdentityHasItsOwnKey) {
  IDManager ids{{255, "secret"}};
  std::string other = "ff" + std::string(29, '0') + "1";
  // Both identities lie in slot 255 and share a master key, so only the id can make the first
  // blocks differ.
  EXPECT_NE(ids.Load(kAccount).key.substr(0, 16), ids.Load(other).key.substr(0, 16));
  EXPECT_EQ(ids.fingerPrint(*hexDecode(kAccount)), ids.Load(kAccount).key);
  // The 16-byte rule belongs to Load; fingerPrint itself needs just the slot byte.
  EXPECT_EQ(ids.fingerPrint(std::string(1, '\xff')).size(), 1024u) << "any id of at least one byte";
  EXPECT_NE(raised([&] { ids.fingerPrint(""); }), "");
}

TEST(Ident, StringIsTheDigitsWithTheirProps) {
  IDManager ids{{255, "secret"}};
  EXPECT_EQ(ids.Load("FF" + std::string(30, '0')).String(), kAccount);
  EXPECT_EQ(ids.Load(kAccount, URLValues{}).String(), kAccount);
  EXPECT_EQ(ids.Load(kAccount, URLValues{{"a", {"1"}}}).String(), kAccount + " (a=1)");
  // Names come out in map order, a before b, while the values of one name keep the order given.
  // The "&" inside a value becomes %26 and so cannot pass for a separator.
  EXPECT_EQ(ids.Load(kAccount, URLValues{{"b", {"x y", "&"}}, {"a", {"1"}}}).String(), kAccount + " (a=1&b=x+y&b=%26)");
}

}  // namespace
}  // namespace kestlib
