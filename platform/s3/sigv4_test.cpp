// The signer against the header-signing examples of the S3 API reference (Signature Version 4,
// payload in one chunk): the same canonical requests must give the published signatures.
#include "platform/s3/sigv4.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using platform::s3::Signed;

constexpr const char* kHost = "examplebucket.s3.amazonaws.com";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::chrono::system_clock::time_point exampleTime() {
  // 2013-05-24T00:00:00Z
  return std::chrono::system_clock::from_time_t(1369353600);
}

TEST(SigV4, PublishedExamplesGiveTheirSignatures) {
  const platform::s3::Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  std::string put = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";  // "Welcome to Amazon S3."
  struct Case {
    const char* name;
    Signed request;
    const char* signedHeaders;
    const char* signature;
  } cases[] = {
      {"GET object with a range",
       {"GET", "/test.txt", {},
        {{"Host", kHost}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}},
        kEmpty},
       "host;range;x-amz-content-sha256;x-amz-date", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT", "/test%24file.text", {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", kHost}, {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", put}},
        put},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", kHost}, {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}}, kEmpty},
       "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", kHost}, {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}}, kEmpty},
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    std::string expected = std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,") +
                           "SignedHeaders=" + c.signedHeaders + ",Signature=" + c.signature;
    EXPECT_EQ(platform::s3::authorization(credentials, "us-east-1", exampleTime(), c.request), expected) << c.name;
  }
}

TEST(SigV4, TheDateIsUniversalTimeWhateverTheLocalZone) {
  const char* saved = std::getenv("TZ");
  std::string before = saved ? saved : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(platform::s3::amzDate(exampleTime()), "20130524T000000Z");
  EXPECT_EQ(platform::s3::amzDate(exampleTime() + std::chrono::hours(23) + std::chrono::seconds(59)), "20130524T230059Z");
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(SigV4, TheCanonicalQueryIsEscapedAndSorted) {
  EXPECT_EQ(platform::s3::canonicalQuery({{"prefix", "order/发 货+x"}, {"marker", ""}, {"max-keys", "1"}}),
            "marker=&max-keys=1&prefix=order%2F%E5%8F%91%20%E8%B4%A7%2Bx");
  EXPECT_EQ(platform::s3::canonicalQuery({}), "");
}

}  // namespace
