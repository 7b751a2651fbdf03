#include "platform/sniff/sniff.h"

#include <array>

namespace platform::sniff {
namespace {

// A pattern matches when every byte of the input, masked, equals the pattern's byte.
struct Pattern {
  std::string_view bytes;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array<Pattern, 8> kImagePatterns{{
    {"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"BM"sv, "\xff\xff"sv, "image/bmp"},
    {"GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"},
    {"\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"},
}};

constexpr std::size_t kSniffedBytes = 512;

bool matches(std::string_view input, const Pattern& p) {
  if (input.size() < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    if ((static_cast<unsigned char>(input[i]) & static_cast<unsigned char>(p.mask[i])) !=
        static_cast<unsigned char>(p.bytes[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> imageType(std::string_view bytes) {
  std::string_view head = bytes.substr(0, kSniffedBytes);
  for (const Pattern& p : kImagePatterns) {
    if (matches(head, p)) return p.type;
  }
  return std::nullopt;
}

}  // namespace platform::sniff
