// The encrypted framing: known vectors (checked independently with the openssl command), what a
// broken or foreign object gives, and streams read in pieces of every size.
#include "kestlib/s3.h"

#include "logra/catch.h"
#include "logra/test_helpers.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/hmac.h"
#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using platform::encoding::hexDecode;
using platform::encoding::hexEncode;

// Sixteen bytes, the key length of AES-128, which the openssl command below is told to use.
const std::string kKey = *hexDecode("000102030405060708090a0b0c0d0e0f");
// Fixing the IV makes the framed bytes repeatable, so they can be compared with the vectors. It
// fills offsets 4 to 19 of an object.
const std::string kIv = *hexDecode("101112131415161718191a1b1c1d1e1f");

// The framed object of `plain` under the test key and IV, read through `chunk`-byte reads.
std::string frame(const std::string& plain, std::size_t chunk = 32 << 10) {
  kestlib::MemoryReader source(plain);
  kestlib::EncryptReader reader;
  reader.Init(source, kKey, kIv);
  // EncryptReader's own output starts at the IV, so the four-byte prefix is put in front by hand.
  std::string out = "SO00";
  std::string buffer(chunk, '\0');
  while (std::size_t n = reader.Read(buffer)) out.append(buffer.data(), n);
  return out;
}

// The plaintext of `framed` through S3Decrypt, or the error's text.
std::string unframe(const std::string& framed, std::string* error = nullptr) {
  kestlib::MemoryReader source(framed);
  std::string out;
  kestlib::StringWriter sink(out);
  logra_test::CapturedRecords quiet;
  auto failed = kestlib::S3Decrypt(source, sink);
  // Success clears the text, so a string reused between calls keeps no earlier error.
  if (error) *error = failed ? logra::ErrorText(failed) : "";
  // Returned after a failure too, so callers can see which plaintext came out before the error.
  return out;
}

// A reader that gives at most `most` bytes a call, to walk every boundary.
class Trickle final : public kestlib::Reader {
 public:
  Trickle(kestlib::Reader& inner, std::size_t most) : inner_(inner), most_(most) {}
  // Taking the smaller of the two sizes keeps first() within the buffer. The limit must be above
  // 0, or a read would look like the end of the stream.
  std::size_t Read(std::span<char> buffer) override { return inner_.Read(buffer.first(std::min(most_, buffer.size()))); }

 private:
  // Borrowed, not owned: the inner reader must outlive this one.
  kestlib::Reader& inner_;
  std::size_t most_;
};

// Collects standard output only and ignores the exit status. A command that cannot run therefore
// shows up as output that differs from the expected text.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class Framing : public ::testing::Test {
 protected:
  // Sets the key anew for each test, because AKeyOfAnotherLengthFailsBothWays leaves an empty one
  // behind.
  void SetUp() override { kestlib::SetCryptKey(kKey); }
};

TEST_F(Framing, KnownVectors) {
  struct Case {
    const char* name;
    std::string plain;
    std::string framed;
  } cases[] = {
      {"hello", "hello", "534f3030" "101112131415161718191a1b1c1d1e1f" "6f9b83188e" "96d6f1fa8d21b4ac1f5c974dd1ab7cc7"},
      {"empty", "", "534f3030" "101112131415161718191a1b1c1d1e1f" "a696b52a6b861f67fa86ac7a46d0afdf"},
  };
  for (const auto& c : cases) {
    std::string framed = frame(c.plain);
    EXPECT_EQ(hexEncode(framed), c.framed) << c.name;
    // The 36 bytes are 4 of prefix, 16 of IV and 16 of tag. The ciphertext is as long as the
    // plaintext, so "hello" gives 41.
    EXPECT_EQ(framed.size(), c.plain.size() + 36) << c.name;
    EXPECT_EQ(unframe(framed), c.plain) << c.name;
  }
}

TEST_F(Framing, TheOpensslCommandReadsTheFramingAlike) {
  std::string plain = "a document of a few bytes, 文档\n";
  std::string framed = frame(plain);
  std::string dir = ::testing::TempDir();
  // Offset 20 skips the prefix and the IV. The ciphertext runs for plain.size() bytes from there,
  // and what remains is the tag.
  std::ofstream(dir + "cipher.bin", std::ios::binary) << framed.substr(20, plain.size());
  std::ofstream(dir + "plain.bin", std::ios::binary) << plain;
  std::string decrypted = shell("openssl enc -d -aes-128-ofb -K " + hexEncode(kKey) + " -iv " + hexEncode(kIv) +
                                " -in " + dir + "cipher.bin");
  EXPECT_EQ(decrypted, plain);
  // The MAC key is the MD5 of the cipher key, and the tag covers the plaintext rather than the
  // ciphertext.
  std::string tag = shell("openssl dgst -md5 -mac HMAC -macopt hexkey:" + hexEncode(platform::crypto::md5(kKey)) +
                          " -r " + dir + "plain.bin");
  // With -r the digest comes first on the line; its 32 hexadecimal digits are the 16 tag bytes.
  EXPECT_EQ(tag.substr(0, 32), hexEncode(framed.substr(20 + plain.size())));
}

TEST_F(Framing, BrokenAndForeignObjectsAreRefused) {
  std::string good = frame("hello, world");
  std::string flippedText = good;
  // Offset 22 is the third ciphertext byte. OFB only XORs a key stream, so the flip turns the 'l'
  // (0x6c) of "hello" into 'm' (0x6d) and leaves the other letters alone.
  flippedText[22] ^= 0x01;
  std::string flippedTag = good;
  flippedTag.back() ^= 0x80;
  struct Case {
    const char* name;
    std::string framed;
    const char* error;
    bool releases;  // plaintext comes out before the check refuses it
  } cases[] = {
      {"a zip archive", "PK\x03\x04" + good.substr(4), "CRS3: invalid signature '504b0304'", false},
      {"version 1", "SO01" + good.substr(4), "CRS3: undefined version '1'", false},
      {"lower-case digits", "SO0a" + good.substr(4), "CRS3: invalid signature '534f3061'", false},
      {"a flipped ciphertext byte", flippedText, "DecryptReader: HMAC validation failed", true},
      {"a flipped tag byte", flippedTag, "DecryptReader: HMAC validation failed", true},
      {"35 bytes", frame("").substr(0, 35), "unexpected EOF", false},
      {"20 bytes", good.substr(0, 20), "unexpected EOF", false},
      {"a short IV", good.substr(0, 12), "DecryptReader: failed to init iv (unexpected EOF)", false},
      {"the prefix alone", "SO00", "DecryptReader: failed to init iv (EOF)", false},
      {"three bytes", "SO0", "unexpected EOF", false},
      {"nothing", "", "EOF", false},
  };
  // In the short cases, 35 bytes leave 15 after prefix and IV, one too few for a tag, and 12 bytes
  // leave only 8 of the IV's 16. Neither gives any plaintext.
  for (const auto& c : cases) {
    std::string error;
    std::string out = unframe(c.framed, &error);
    EXPECT_EQ(error, c.error) << c.name;
    // Only the two flipped objects have a valid prefix, a whole IV and room for a tag, so only
    // they give plaintext before the refusal.
    EXPECT_EQ(!out.empty(), c.releases) << c.name;
  }
}

TEST_F(Framing, AKeyOfAnotherLengthFailsBothWays) {
  kestlib::SetCryptKey("short");
  logra_test::CapturedRecords captured;
  kestlib::MemoryReader source("plain");
  std::string out;
  kestlib::StringWriter sink(out);
  auto failed = kestlib::S3Encrypt(source, sink);
  ASSERT_TRUE(failed);
  EXPECT_EQ(logra::ErrorText(failed), "aes: invalid key size 5");
  // Not even the prefix may reach the sink when the key is refused.
  EXPECT_TRUE(out.empty());
  // The object is framed under a good key, so the empty key set next is the only thing wrong when
  // it is read.
  kestlib::SetCryptKey(kKey);
  std::string framed = frame("plain");
  kestlib::SetCryptKey("");
  std::string error;
  unframe(framed, &error);
  EXPECT_EQ(error, "aes: invalid key size 0");
  ASSERT_FALSE(captured.items().empty());
  // The encryption failed first, so its record is the first one captured.
  EXPECT_EQ(captured.items()[0].Mesg, "aes: invalid key size 5");
  EXPECT_TRUE(captured.items()[0].Attr.contains("callstack"));
}

TEST_F(Framing, PiecesOfEverySizeGiveTheSameStream) {
  // 100003 is 6250 blocks of 16 and 3 bytes more, so the stream ends in a partial block.
  std::string plain(100003, '\0');
  // i * 131 alone repeats every 256 bytes in its low byte. The shifted term breaks that: byte 0 is
  // 0 and byte 256 is 2, so data moved by 256 bytes is noticed.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 131) ^ (i >> 7));
  std::string whole = frame(plain);
  // DecryptReader starts at the IV, so the prefix is cut off.
  std::string body = whole.substr(4);
  // The sizes lie on and around one and two 16-byte blocks, and the largest exceeds the whole
  // stream of 100039 bytes.
  for (std::size_t chunk : {1, 7, 15, 16, 17, 31, 32, 33, 4096, 32784, 1 << 20}) {
    EXPECT_EQ(frame(plain, chunk), whole) << "encrypting through reads of " << chunk;
    for (std::size_t trickle : {1, 5, 16, 17, 1000, 1 << 20}) {
      kestlib::MemoryReader memory(body);
      Trickle source(memory, trickle);
      kestlib::DecryptReader reader;
      reader.Init(source, kKey);
      std::string out;
      std::string buffer(chunk, '\0');
      while (std::size_t n = reader.Read(buffer)) out.append(buffer.data(), n);
      // Comparing to a bool keeps a failure from printing both 100003-byte strings.
      EXPECT_EQ(out == plain, true) << "decrypting reads of " << chunk << " from a source of " << trickle;
    }
  }
}

TEST_F(Framing, TheTagFailureComesAfterTheLastPlaintext) {
  std::string framed = frame("0123456789abcdef0123");
  framed.back() ^= 1;
  kestlib::MemoryReader source(std::string_view(framed).substr(4));
  kestlib::DecryptReader reader;
  reader.Init(source, kKey);
  std::string buffer(64, '\0');
  // The buffer has room for more than the 20 bytes, yet this read reports no error. A caller may
  // rely on plaintext only after Read has returned 0.
  EXPECT_EQ(reader.Read(buffer), 20u) << "the plaintext is released";
  EXPECT_THROW(reader.Read(buffer), std::runtime_error) << "the next read reports the tag";
}

TEST_F(Framing, PrefixesNameTheirKeys) {
  EXPECT_EQ(kestlib::cryptKey(""), kKey);
  EXPECT_EQ(kestlib::cryptKey("SO00"), kKey);
  // The last two characters are a version in upper-case hexadecimal, so "FF" is read as 255. A bad
  // digit, lower-case letters or a fifth character make the whole prefix invalid, and the error
  // shows it in hexadecimal.
  struct Case {
    const char* prefix;
    const char* error;
  } cases[] = {
      {"SO01", "CRS3: undefined version '1'"},
      {"SOFF", "CRS3: undefined version '255'"},
      {"SO0g", "CRS3: invalid signature '534f3067'"},
      {"so00", "CRS3: invalid signature '736f3030'"},
      {"SO000", "CRS3: invalid signature '534f303030'"},
  };
  for (const auto& c : cases) {
    try {
      kestlib::cryptKey(c.prefix);
      ADD_FAILURE() << c.prefix;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.prefix;
    }
  }
}

}  // namespace
