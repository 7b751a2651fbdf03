/*
 * Computes a CRC-64 a byte at a time from a table built at compile time.
 */
#include "platform/crypto/crc64.h"

#include <array>

namespace platform::crypto {

namespace {

constexpr std::uint64_t kPolynomial = 0xD800000000000000ULL;  // ISO 3309, reflected

constexpr std::array<std::uint64_t, 256> makeTable() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t byte = 0; byte < 256; ++byte) {
    std::uint64_t crc = byte;
    // For byte 128 seven shifts leave 1, and the eighth gives kPolynomial itself.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1;
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = makeTable();

}  // namespace

std::uint64_t crc64(std::string_view data, std::uint64_t previous) {
  // Undoes the closing inversion of the previous call, so pieces chain; 0 becomes the all ones
  // start.
  std::uint64_t crc = ~previous;
  for (unsigned char c : data) crc = kTable[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace platform::crypto
