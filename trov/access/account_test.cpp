// The pieces the logins share: the one-time-code check, avatars as data URIs, the placeholder
// picture and the app of a session.
#include "trov/access/account.h"

#include "platform/encoding/base64.h"
#include "restle/parser.h"
#include "restle/test_request.h"
#include "trov/access/session_test_support.h"
#include "trov/conf.h"

#include <gtest/gtest.h>

namespace {

using kestlib::Role;
using trov_test::cacheNow;

// Above the 32-bit range, so the cache keys are built from a full 64-bit login.
constexpr std::uint64_t kLogin = 13700000001;

class Accounts : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one cache, whose expiry follows the clock
  // cacheNow.
  static void SetUpTestSuite() { trov::initAccounts({.cacheClock = cacheNow}); }
  // The configuration and the cache outlive each test, so whatever an earlier test left there is
  // cleared here. The count of wrong codes needs no clearing, because putOTP drops it with each
  // new code.
  void SetUp() override {
    trov::cfg.DevAuth.clear();
    trov::cfg.DemoUsers.clear();
    trov::codeCache().Del("sms_code:" + std::to_string(kLogin));
  }
};

// Each row files its pending code, sets the development code and asks invalidOTP once. The rows
// cover numeric equality, texts that do not parse, both ends of the signed 64-bit range, and the
// development code, which needs the developer bit and an exact match. 9223372036854775808 is one
// above the largest value, so it reads as no number and is refused rather than wrapped.
TEST_F(Accounts, ACodeProvesItsNumberAsTheSameDecimalInteger) {
  struct Case {
    const char* name;
    std::string pending;  // "" : none
    std::string given;
    std::string devAuth;
    Role role;
    bool invalid;
  } cases[] = {
      {"the code", "012345", "012345", "", Role(), false},
      {"without its leading zero", "012345", "12345", "", Role(), false},
      {"with a plus sign", "012345", "+12345", "", Role(), false},
      {"stored with a sign", "+000042", "42", "", Role(), false},
      {"zero and minus zero", "000000", "-0", "", Role(), false},
      {"another code", "012345", "012346", "", Role(), true},
      {"a space before it", "012345", " 12345", "", Role(), true},
      {"a letter", "012345", "12345a", "", Role(), true},
      {"empty", "012345", "", "", Role(), true},
      {"a sign alone", "012345", "+", "", Role(), true},
      {"beyond 64 bits", "9223372036854775807", "9223372036854775808", "", Role(), true},
      {"the largest 64-bit integer", "9223372036854775807", "9223372036854775807", "", Role(), false},
      {"the smallest 64-bit integer", "-9223372036854775808", "-9223372036854775808", "", Role(), false},
      {"no code pending", "", "012345", "", Role(), true},
      {"development code for a developer", "", "dev-1", "dev-1", kestlib::RoleDeveloper, false},
      {"development code among other roles", "", "dev-1", "dev-1", kestlib::RoleAdmin | kestlib::RoleDeveloper, false},
      {"development code for another role", "", "dev-1", "dev-1", kestlib::RoleAdmin, true},
      {"development code without role bits", "", "dev-1", "dev-1", Role(), true},
      {"development code is compared byte for byte", "", "dev-01", "dev-1", kestlib::RoleDeveloper, true},
      {"empty development code never matches", "", "", "", kestlib::RoleDeveloper, true},
      {"a developer's pending code", "111111", "111111", "dev-1", kestlib::RoleDeveloper, false},
  };
  for (const auto& c : cases) {
    // Rows with an empty pending text skip putOTP, so the code of the row before must be removed
    // or it would still be checked.
    trov::codeCache().Del("sms_code:" + std::to_string(kLogin));
    if (!c.pending.empty()) trov::putOTP(kLogin, c.pending);
    trov::cfg.DevAuth = c.devAuth;
    EXPECT_EQ(trov::invalidOTP(kLogin, c.role, c.given), c.invalid) << c.name;
  }
  // A pending entry that is no text proves nothing.
  trov::codeCache().Set("sms_code:" + std::to_string(kLogin), std::int64_t{12345});
  // The stored number equals the entered 12345, so only the type check in invalidOTP can cause
  // this refusal; it returns before the cast to text.
  EXPECT_TRUE(trov::invalidOTP(kLogin, Role(), "12345"));
}

// Traces the count across its limit: five right uses leave it at 0, nine wrong ones bring it to 9
// with the code still valid, and the tenth drops the code, after which even the right text fails.
TEST_F(Accounts, ACodeStaysValidAfterUseUntilItsTenthWrongOne) {
  trov::putOTP(kLogin, "424242");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(trov::invalidOTP(kLogin, Role(), "424242")) << "use " << i;
  // Starts at 1 to make nine misses, one short of the limit. "x" is no number, yet it counts like
  // a wrong number.
  for (int i = 1; i < trov::kCodeMisses; ++i) EXPECT_TRUE(trov::invalidOTP(kLogin, Role(), "x")) << "miss " << i;
  // A right code does not reset the count, so the next wrong one is the tenth.
  EXPECT_FALSE(trov::invalidOTP(kLogin, Role(), "424242"));
  EXPECT_TRUE(trov::invalidOTP(kLogin, Role(), "424243"));
  EXPECT_FALSE(trov::codeCache().Get("sms_code:" + std::to_string(kLogin)));
  EXPECT_TRUE(trov::invalidOTP(kLogin, Role(), "424242"));
  // Misses of another number count for that number only.
  trov::putOTP(kLogin, "424242");
  for (int i = 0; i < trov::kCodeMisses; ++i) trov::invalidOTP(kLogin + 1, Role(), "x");
  EXPECT_FALSE(trov::invalidOTP(kLogin, Role(), "424242"));
  // The development code is no miss.
  trov::cfg.DevAuth = "dev";
  // As many uses as would drop the code if they counted; the match returns before countMiss, so
  // the pending code survives.
  for (int i = 0; i < trov::kCodeMisses; ++i) trov::invalidOTP(kLogin, kestlib::RoleDeveloper, "dev");
  EXPECT_FALSE(trov::invalidOTP(kLogin, Role(), "424242"));
}

TEST_F(Accounts, AvatarsBecomeDataUrisOfPngAndJpegOnly) {
  // The explicit length keeps the zero bytes, at which a plain C string would end: 8 signature
  // bytes, 4 of chunk length and 4 of chunk type make 16.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  const std::string jpeg("\xff\xd8\xff\xdb", 4);
  struct Case {
    const char* name;
    std::string image;
    std::string uri;
  } cases[] = {
      {"PNG", png, "data:image/png;base64," + platform::encoding::base64Encode(png)},
      {"PNG signature alone", png.substr(0, 8), "data:image/png;base64,iVBORw0KGgo="},
      {"JPEG", jpeg, "data:image/jpeg;base64," + platform::encoding::base64Encode(jpeg)},
      {"JPEG start alone", jpeg.substr(0, 3), "data:image/jpeg;base64,/9j/"},
      {"PNG signature cut short", png.substr(0, 7), ""},
      {"JPEG cut short", jpeg.substr(0, 2), ""},
      {"GIF", "GIF89a\x01\x00", ""},
      {"WebP", "RIFF\x10\x00\x00\x00WEBPVP8 ", ""},
      {"text", "<svg/>", ""},
      {"empty", "", ""},
  };
  // A signature alone is enough for a URI, as nothing after it is examined; one byte less gives
  // the empty text.
  for (const auto& c : cases) EXPECT_EQ(trov::encodeAvatar(c.image), c.uri) << c.name;
}

TEST_F(Accounts, ThePlaceholderIsA160By160RgbaPng) {
  std::string_view png = trov::defaultAvatar();
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4), so
  // beyond 33 bytes every fixed offset read below exists.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores integers with the highest byte first. The step through unsigned char matters: 160
  // is the byte A0, which a signed char would extend to FFFFFFA0.
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 160u);
  EXPECT_EQ(be32(20), 160u);
  EXPECT_EQ(png[24], 8) << "8 bits per channel";
  EXPECT_EQ(png[25], 6) << "RGBA";
  // The closing chunk has no data, so its 4 type bytes are followed only by the 4 checksum bytes
  // and start 8 from the end.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  EXPECT_EQ(trov::defaultAvatarURI(), trov::encodeAvatar(png));
  // The prefix stops before the "=" that the bare signature would have, since a longer image
  // continues there. The last "o" also takes in two bits of the next byte, which is zero in the
  // IHDR length.
  EXPECT_TRUE(trov::defaultAvatarURI().starts_with("data:image/png;base64,iVBORw0KGgo"));
}

// Sends real query strings through the parser, so that getApp reads its arguments as it would from
// a request.
TEST_F(Accounts, TheAppOfASessionIsTheRequestsUnlessTheLoginIsADemonstration) {
  restle::Parser parser;
  parser.Init("/api/login", {{.Memo = "login"}, {.Name = "app"}});
  auto args = [&](const std::string& query) { return parser.Parse(restle::testing::make({.target = "/api/login?" + query})); };
  // Only kLogin + 5 is listed, so the same "app=kestx" gives "kestx" for kLogin and "*" for the
  // listed login.
  trov::cfg.DemoUsers = {kLogin + 5};
  struct Case {
    const char* name;
    std::string query;
    std::uint64_t login;
    std::string app;
  } cases[] = {
      {"no app", "", kLogin, ""},
      {"an app", "app=kestx", kLogin, "kestx"},
      {"the first of two", "app=mfg&app=kestx", kLogin, "mfg"},
      {"an unknown app stays for genToken to refuse", "app=bogus", kLogin, "bogus"},
      {"a demonstration login", "app=kestx", kLogin + 5, "*"},
      {"a demonstration login without app", "", kLogin + 5, "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(trov::getApp(args(c.query), c.login), c.app) << c.name;
}

}  // namespace
