#include "platform/sniff/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ImageType, FollowsTheImagePatterns) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;  // empty: none
  } cases[] = {
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"png cut short", "\x89PNG\r\n\x1a"s, ""},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a..."s, "image/gif"},
      {"gif89a", "GIF89a..."s, "image/gif"},
      {"gif88a", "GIF88a..."s, ""},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"webp, any size field", "RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
      {"riff of another kind", "RIFF\x12\x34\x56\x78WAVEfmt "s, ""},
      {"text", "hello, world\n"s, ""},
      {"html", "<html><body>x</body></html>"s, ""},
      {"empty", ""s, ""},
      {"png after a leading blank", " \x89PNG\r\n\x1a\n"s, ""},
  };
  for (const auto& c : cases) {
    auto type = platform::sniff::imageType(c.bytes);
    EXPECT_EQ(std::string(type.value_or("")), c.type) << c.name;
  }
}

}  // namespace
