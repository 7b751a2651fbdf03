// Making and checking bcrypt hashes, and the stored texts that are never taken for one.
#include "trov/access/bcrypt.h"

#include "platform/stack/stack.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

// The DES crypt of `password` with the two-character salt `salt`: what libxcrypt makes of a
// stored text that is no bcrypt hash.
std::string desCrypt(const std::string& password, const std::string& salt) {
  // The work area is some 32 KiB, so it lives on the heap.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), salt.c_str(), data.get());
  // A refused setting may give null, which becomes an empty text instead of a crash in the
  // string's constructor.
  return out ? out : "";
}

// The default cost of 10 shows in the prefix, and a hash is always 60 characters long.
TEST(Bcrypt, AHashVerifiesItsPasswordAndNoOther) {
  const std::string password = "correct horse";
  std::string hash = trov::bcryptHash(password);
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_NE(trov::bcryptHash(password), hash) << "a fresh salt each time";

  struct Case {
    const char* name;
    std::string password;
    bool matches;
  } cases[] = {
      {"the password", password, true},
      {"one letter changed", "correct horsf", false},
      {"a prefix", "correct hors", false},
      {"empty", "", false},
      {"with a NUL byte after it", password + std::string(1, '\0') + "x", false},
  };
  // The NUL case matters because crypt_r stops at that byte: it would see just "correct horse" and
  // match, unless bcryptVerify refuses the password first.
  for (const auto& c : cases) EXPECT_EQ(trov::bcryptVerify(c.password, hash), c.matches) << c.name;

  // bcrypt reads 72 bytes: a longer password matches the hash of its first 72.
  std::string long72(72, 'p');
  // Exactly 72 bytes is still accepted for hashing, while 71 of the same letter must not match.
  std::string hash72 = trov::bcryptHash(long72);
  EXPECT_TRUE(trov::bcryptVerify(long72 + "more", hash72));
  EXPECT_FALSE(trov::bcryptVerify(std::string(71, 'p'), hash72));
}

// Cost 4, the lowest allowed, keeps the test quick and shows that the cost is written with two
// digits.
TEST(Bcrypt, TheThreeBcryptPrefixesAndCostsAreRead) {
  std::string hash = trov::bcryptHash("s3cret", 4);
  EXPECT_TRUE(hash.starts_with("$2b$04$")) << hash;
  for (const char* prefix : {"$2a$", "$2y$"}) {
    // Dropping the four characters "$2b$" and putting another prefix on leaves cost, salt and
    // digest unchanged; for this password the three variants give the same digest.
    std::string other = prefix + hash.substr(4);
    EXPECT_TRUE(trov::bcryptVerify("s3cret", other)) << other;
    EXPECT_FALSE(trov::bcryptVerify("s3creT", other)) << other;
  }
}

// Several of these texts would match if the library were simply asked, so the shape check has to
// come before any hashing.
TEST(Bcrypt, StoredTextsThatAreNoBcryptHashNeverMatch) {
  std::string good = trov::bcryptHash("pw", 4);
  std::string des = desCrypt("pw", "ab");
  // Without a real DES hash, the DES case below would pass without proving anything.
  ASSERT_EQ(des.size(), 13u) << "libxcrypt still makes DES crypt of a two-character setting";
  // The one-digit cost is padded with an "a" to 60 characters, so it fails on the position of its
  // "$" and not on its length. Cost 03 has the right shape and gets as far as the library, which
  // refuses it.
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
  } cases[] = {
      {"empty", "", ""},
      {"empty, with a password", "", "pw"},
      {"DES crypt of the password", des, "pw"},
      {"the password itself", "pw", "pw"},
      {"MD5 crypt", desCrypt("pw", "$1$abcdefgh$"), "pw"},
      {"SHA-512 crypt", desCrypt("pw", "$6$abcdefgh$"), "pw"},
      {"bcrypt without its last character", good.substr(0, 59), "pw"},
      {"bcrypt with one character more", good + "a", "pw"},
      {"bcrypt of another prefix", "$2x$" + good.substr(4), "pw"},
      {"a cost of one digit", "$2b$4$" + good.substr(7) + "a", "pw"},
      {"a cost the library refuses", "$2b$03$" + good.substr(7), "pw"},
      {"a character outside the alphabet", good.substr(0, 30) + "*" + good.substr(31), "pw"},
  };
  for (const auto& c : cases) EXPECT_FALSE(trov::bcryptVerify(c.password, c.stored)) << c.name;
  // The untouched hash still matches, so the refusals come from the changes made to it.
  EXPECT_TRUE(trov::bcryptVerify("pw", good));
}

// Tests both sides of the limit, 72 and 73 bytes. The explicit length 3 keeps the NUL inside
// "a\0b"; without it the string would end after "a".
TEST(Bcrypt, PasswordsBcryptWouldCutAreNotHashed) {
  EXPECT_NO_THROW(trov::bcryptHash(std::string(72, 'x'), 4));
  EXPECT_THROW(trov::bcryptHash(std::string(73, 'x'), 4), platform::stack::TracedError);
  EXPECT_THROW(trov::bcryptHash(std::string("a\0b", 3), 4), platform::stack::TracedError);
}

}  // namespace
