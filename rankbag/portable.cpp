/*
 * Walks the serialized bitmap once, front to back, through a bounds-checked cursor and raises at
 * the first thing that does not fit. The cookie gives the container count and the run flags, the
 * header gives each container's key and value count, and the container bodies follow in header
 * order. Where the cursor stops is the size returned.
 */
#include "rankbag/internal/portable.h"

#include "platform/stack/stack.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rankbag::internal {

namespace {

constexpr std::uint32_t kCookieNoRun = 12346;
constexpr std::uint32_t kCookieRun = 12347;
constexpr std::size_t kOffsetThreshold = 4;
constexpr std::uint32_t kMaxArray = 4096;

[[noreturn]] void invalid(const std::string& why) {
  throw platform::stack::TracedError("invalid portable bitmap: " + why);
}

// A little-endian cursor over the bytes that fails on reading past their end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  const unsigned char* take(std::size_t n) {
    // The position never passes the size, so this subtraction cannot wrap, as adding a huge n to
    // the position could.
    if (bytes_.size() - at_ < n) invalid("truncated");
    auto p = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
    at_ += n;
    return p;
  }
  std::uint16_t u16() {
    auto p = take(2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::uint32_t u32() {
    auto p = take(4);
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::size_t checkPortable(std::string_view bytes) {
  Cursor in(bytes);
  std::uint32_t cookie = in.u32();
  std::uint32_t size = 0;
  const unsigned char* runFlags = nullptr;
  if ((cookie & 0xFFFF) == kCookieRun) {
    // The upper half of this cookie holds the container count minus one: 0x0002303B means 3
    // containers, whose flags take (3 + 7) / 8 = 1 byte.
    size = (cookie >> 16) + 1;
    runFlags = in.take((size + 7) / 8);
  } else if (cookie == kCookieNoRun) {
    size = in.u32();
    if (size > 65536) invalid("too many containers");
  } else {
    invalid("unknown cookie");
  }
  const unsigned char* header = in.take(std::size_t{size} * 4);
  if (runFlags == nullptr || size >= kOffsetThreshold) in.take(std::size_t{size} * 4);  // offsets, not needed

  for (std::uint32_t i = 0; i < size; ++i) {
    std::uint16_t key = le16(header + 4 * i);
    // Stored minus one, so 16 bits reach a full container of 65536 values and none can be empty.
    std::uint32_t card = std::uint32_t{le16(header + 4 * i + 2)} + 1;
    if (i > 0 && key <= le16(header + 4 * (i - 1))) invalid("container keys out of order");
    bool run = runFlags != nullptr && (runFlags[i / 8] >> (i % 8)) & 1;
    if (run) {
      std::uint16_t runs = in.u16();
      if (runs == 0) invalid("empty run container");
      const unsigned char* p = in.take(std::size_t{runs} * 4);
      std::uint32_t covered = 0;
      // Signed and starting at -1 so that the first run may begin at 0. A run's length counts the
      // values after its start: (10, 4) covers 10 to 14, adds 5 to the total and sets lastEnd to
      // 14, so the next run may start at 15 but not at 14.
      std::int64_t lastEnd = -1;
      for (std::uint16_t r = 0; r < runs; ++r) {
        std::uint32_t start = le16(p + 4 * r), length = le16(p + 4 * r + 2);
        if (start + length > 0xFFFF) invalid("run past its container");
        if (static_cast<std::int64_t>(start) <= lastEnd) invalid("runs out of order");
        lastEnd = start + length;
        covered += length + 1;
      }
      if (covered != card) invalid("run container count mismatch");
    } else if (card <= kMaxArray) {
      const unsigned char* p = in.take(std::size_t{card} * 2);
      for (std::uint32_t v = 1; v < card; ++v) {
        if (le16(p + 2 * v) <= le16(p + 2 * (v - 1))) invalid("array values out of order");
      }
    } else {
      const unsigned char* p = in.take(8192);
      std::uint32_t bits = 0;
      for (std::size_t w = 0; w < 1024; ++w) {
        std::uint64_t word;
        // Copied because the body may be unaligned; byte order does not change the number of set
        // bits.
        std::memcpy(&word, p + 8 * w, 8);
        bits += static_cast<std::uint32_t>(std::popcount(word));
      }
      if (bits != card) invalid("bitset count mismatch");
    }
  }
  return in.at();
}

}  // namespace rankbag::internal
