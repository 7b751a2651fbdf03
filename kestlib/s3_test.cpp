// The object-store client against the emulator of scripts/services: documents go in framed
// and encrypted (read back raw and checked with the openssl command), come out whole or not at
// all, and are listed and deleted.
#include "kestlib/s3.h"

#include "logra/catch.h"
#include "logra/test_helpers.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/client.h"
#include "platform/httpc/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using platform::encoding::hexEncode;

// Address and port fall back separately, and a variable set to the empty string counts as unset.
std::string emulator() {
  const char* addr = std::getenv("TROV_S3_ADDR");
  const char* port = std::getenv("TROV_S3_PORT");
  return std::string("http://") + (addr && *addr ? addr : "127.0.0.2") + ":" + (port && *port ? port : "4568");
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Escapes the key one segment at a time, so that its slashes stay path separators: "order/12/x"
// becomes "/trov/order/12/x" after the emulator's base. For the last segment `slash` is npos,
// which makes substr run to the end of the key.
std::string rawUrl(const std::string& key) {
  std::string url = emulator() + "/trov";
  std::size_t from = 0;
  for (;;) {
    auto slash = key.find('/', from);
    url += "/" + platform::httpc::escape(key.substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) return url;
    from = slash + 1;
  }
}

// The emulator takes unsigned requests: objects are read and planted as they lie.
std::string rawGet(const std::string& key) {
  auto reply = platform::httpc::call("GET", rawUrl(key), std::chrono::seconds(30));
  EXPECT_EQ(reply.status, 200) << key;
  return reply.body;
}

// ASSERT_EQ needs a function that returns void, and it leaves just this function: a failed PUT is
// recorded while the calling test runs on.
void rawPut(const std::string& key, const std::string& body) {
  auto reply = platform::httpc::call("PUT", rawUrl(key), std::chrono::seconds(30), {}, body);
  ASSERT_EQ(reply.status, 200) << key;
}

// Gives a test its own AES key, local folder and key prefix. googletest builds a new fixture
// object for each test, so prefix_ is drawn anew and tests that share the bucket "trov" list their
// own objects. The AES key sits in the process-wide table, so an object stored under an earlier
// test's key no longer decrypts.
class ObjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = platform::crypto::randomBytes(16);
    kestlib::SetCryptKey(key_);
    std::string pattern = (fs::temp_directory_path() / "s3-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp replaces the X characters in `pattern`, so the folder name is taken after the call.
    dir_ = pattern;
  }
  void TearDown() override {
    // One page of 1000 covers the few objects a test stores under its prefix.
    auto listing = s3_->List("trov", prefix_, "", 1000);
    for (const auto& object : listing.objects) s3_->Delete("trov", object.Key);
    fs::remove_all(dir_);
  }
  fs::path put(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // Counts what lies directly in dir_. Upload and Download put their scratch files beside the
  // local path, so one left behind would raise this number.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  std::shared_ptr<kestlib::S3Client> s3_ = kestlib::S3("S3RVER", "S3RVER", emulator(), "us-east-1");
  std::string prefix_ = "test/kest-" + hexEncode(platform::crypto::randomBytes(6)) + "/";
  std::string key_;
  fs::path dir_;
};

TEST_F(ObjectStore, DocumentsGoInFramedAndComeOutWhole) {
  std::string workbook(300000, '\0');
  // The low byte of i * 13 repeats after 256 positions; i >> 9 shifts the pattern every 512 bytes,
  // so that swapped or repeated blocks show. Byte 0 is 0, while byte 512 is 6656 + 1, which is
  // stored as 1.
  for (std::size_t i = 0; i < workbook.size(); ++i) workbook[i] = static_cast<char>(i * 13 + (i >> 9));
  struct Case {
    const char* key;
    std::string content;
  } cases[] = {
      {"order/发货订单模板.xlsx", workbook},
      {"a b+c?.txt", "plain text"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    std::string key = prefix_ + c.key;
    fs::path local = put("upload", c.content);
    ASSERT_FALSE(s3_->Upload(local.string(), "trov", key)) << c.key;
    EXPECT_EQ(read(local), c.content) << "the local file stays";
    EXPECT_EQ(entries(), 1u) << "no temporary file beside it";
    std::string stored = rawGet(key);
    // The framing takes 36 bytes: 4 of prefix, 16 of IV and 16 of tag. The empty document is
    // stored as just those.
    ASSERT_EQ(stored.size(), c.content.size() + 36) << c.key;
    EXPECT_EQ(stored.substr(0, 4), "SO00") << c.key;
    // Searching for an empty string succeeds at position 0, so the empty document needs its own
    // expected value.
    EXPECT_EQ(stored.find(c.content.substr(0, 64)), c.content.empty() ? 0 : std::string::npos) << "no plaintext";
    fs::path back = dir_ / "back";
    ASSERT_FALSE(s3_->Download("trov", key, back.string())) << c.key;
    // Compared as a bool, so that a mismatch does not print both 300000-byte texts.
    EXPECT_EQ(read(back) == c.content, true) << c.key;
    // Removed because the next round expects a single entry after its upload.
    fs::remove(back);
  }
}

TEST_F(ObjectStore, TheOpensslCommandDecryptsAStoredObject) {
  std::string text = "stored on its own: 独立检查\n";
  ASSERT_FALSE(s3_->Upload(put("doc.txt", text).string(), "trov", prefix_ + "doc.txt"));
  std::string stored = rawGet(prefix_ + "doc.txt");
  // The text has 32 bytes, so the object has 68: prefix at 0, IV at 4, ciphertext at 20, tag at
  // 52. OFB needs no padding, which keeps the ciphertext as long as the text.
  ASSERT_EQ(stored.size(), text.size() + 36);
  std::ofstream(dir_ / "cipher", std::ios::binary) << stored.substr(20, text.size());
  std::string command = "openssl enc -d -aes-128-ofb -K " + hexEncode(key_) + " -iv " + hexEncode(stored.substr(4, 16)) +
                        " -in " + (dir_ / "cipher").string() + " -out " + (dir_ / "plain").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read(dir_ / "plain"), text);
  // The HMAC key is the MD5 of the AES key, not the AES key itself. With -r openssl prints the
  // digest first, so the leading 32 hex digits stand for the 16 tag bytes.
  command = "openssl dgst -md5 -mac HMAC -macopt hexkey:" + hexEncode(platform::crypto::md5(key_)) + " -r " +
            (dir_ / "plain").string() + " > " + (dir_ / "tag").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read(dir_ / "tag").substr(0, 32), hexEncode(stored.substr(20 + text.size())));
}

TEST_F(ObjectStore, TwoUploadsOfOneFileDifferAndReadAlike) {
  fs::path local = put("same.bin", std::string(5000, 'q'));
  ASSERT_FALSE(s3_->Upload(local.string(), "trov", prefix_ + "one"));
  ASSERT_FALSE(s3_->Upload(local.string(), "trov", prefix_ + "two"));
  // File and key are the same, so the difference comes from the random IV.
  EXPECT_NE(rawGet(prefix_ + "one"), rawGet(prefix_ + "two"));
  ASSERT_FALSE(s3_->Download("trov", prefix_ + "one", (dir_ / "1").string()));
  ASSERT_FALSE(s3_->Download("trov", prefix_ + "two", (dir_ / "2").string()));
  EXPECT_EQ(read(dir_ / "1"), std::string(5000, 'q'));
  EXPECT_EQ(read(dir_ / "2"), std::string(5000, 'q'));
}

TEST_F(ObjectStore, AFailedDownloadLeavesThePathAsItWas) {
  ASSERT_FALSE(s3_->Upload(put("src", "secret plan").string(), "trov", prefix_ + "tampered"));
  std::string stored = rawGet(prefix_ + "tampered");
  // Byte 25 is the ciphertext of index 5 in "secret plan", the second 't' sound of neither word
  // but the closing 't' of the first. In OFB a flipped bit carries through to the plaintext,
  // giving "secreT plan", so it takes the tag check to notice.
  stored[25] ^= 0x20;
  rawPut(prefix_ + "tampered", stored);
  rawPut(prefix_ + "zip", "PK\x03\x04 not ours");
  struct Case {
    const char* key;
    const char* error;
  } cases[] = {
      {"tampered", "DecryptReader: HMAC validation failed"},
      {"zip", "CRS3: invalid signature '504b0304'"},
      {"missing", "NoSuchKey"},
  };
  for (const auto& c : cases) {
    fs::path kept = put("kept.txt", "what was there");
    logra_test::CapturedRecords captured;
    auto failed = s3_->Download("trov", prefix_ + c.key, kept.string());
    ASSERT_TRUE(failed) << c.key;
    EXPECT_NE(logra::ErrorText(failed).find(c.error), std::string::npos) << c.key << ": " << logra::ErrorText(failed);
    EXPECT_EQ(read(kept), "what was there") << c.key;
    EXPECT_EQ(entries(), 2u) << c.key << ": nothing but src and kept.txt";
    // One record, because Download uses the throwing decrypt and logs the failure itself. The
    // count is taken before the next Download, which adds a record of its own.
    ASSERT_EQ(captured.items().size(), 1u) << c.key;
    EXPECT_TRUE(captured.items()[0].Attr.contains("callstack"));
    fs::path absent = dir_ / "absent";
    EXPECT_TRUE(s3_->Download("trov", prefix_ + c.key, absent.string())) << c.key;
    EXPECT_FALSE(fs::exists(absent)) << c.key;
  }
}

TEST_F(ObjectStore, ListingsPageAndDeletesRemove) {
  fs::path local = put("x", "x");
  for (const char* name : {"a", "b", "c"}) ASSERT_FALSE(s3_->Upload(local.string(), "trov", prefix_ + name));
  auto all = s3_->List("trov", prefix_, "", 1000);
  ASSERT_FALSE(all.error);
  ASSERT_EQ(all.objects.size(), 3u);
  EXPECT_EQ(all.objects[0].Key, prefix_ + "a");
  // One byte of content plus 36 of framing.
  EXPECT_EQ(all.objects[0].Size, 37);
  EXPECT_FALSE(all.objects[0].ETag.empty());
  EXPECT_EQ(all.nextMarker, "");
  auto one = s3_->List("trov", prefix_, "", 1);
  ASSERT_EQ(one.objects.size(), 1u);
  EXPECT_EQ(one.nextMarker, "") << "the store gives no marker without a delimiter, and none is made up";
  // The last key seen serves as the marker of the next page, and the marked object itself is left
  // out.
  auto rest = s3_->List("trov", prefix_, prefix_ + "a", 1000);
  ASSERT_EQ(rest.objects.size(), 2u);
  EXPECT_EQ(rest.objects[0].Key, prefix_ + "b");

  EXPECT_FALSE(s3_->Delete("trov", prefix_ + "b"));
  auto after = s3_->List("trov", prefix_, "", 1000);
  ASSERT_EQ(after.objects.size(), 2u);
  EXPECT_EQ(after.objects[1].Key, prefix_ + "c");
}

TEST_F(ObjectStore, AnUnconfiguredStoreRefusesEveryOperation) {
  logra_test::CapturedRecords captured;
  auto none = kestlib::S3("", "", "", "");
  fs::path local = put("doc", "d");
  // The four calls fail in cli(), before a file is opened or a request is sent.
  std::exception_ptr errors[] = {none->Upload(local.string(), "trov", "k"), none->Download("trov", "k", (dir_ / "o").string()),
                                 none->List("trov", "", "", 1).error, none->Delete("trov", "k")};
  for (const auto& error : errors) {
    ASSERT_TRUE(error);
    EXPECT_EQ(logra::ErrorText(error), "object store not configured");
  }
  EXPECT_EQ(captured.items().size(), 3u) << "Delete gives its error back unlogged";
  EXPECT_FALSE(fs::exists(dir_ / "o"));
  // An endpoint without a region counts as unconfigured too.
  auto noRegion = kestlib::S3("S3RVER", "S3RVER", emulator(), "");
  EXPECT_EQ(logra::ErrorText(noRegion->Delete("trov", "k")), "object store not configured");
}

TEST_F(ObjectStore, FailuresNameNoSecret) {
  // This client is configured, so the failure comes from the connection attempt and not from
  // cli(). The secret is then looked for in both the error text and the logged message.
  auto wrong = kestlib::S3("S3RVER", "a-secret-value", "http://127.0.0.1:1", "us-east-1");
  logra_test::CapturedRecords captured;
  auto failed = wrong->List("trov", "", "", 1).error;
  ASSERT_TRUE(failed);
  ASSERT_EQ(captured.items().size(), 1u);
  EXPECT_EQ(logra::ErrorText(failed).find("a-secret-value"), std::string::npos);
  EXPECT_EQ(captured.items()[0].Mesg.find("a-secret-value"), std::string::npos);
}

}  // namespace
