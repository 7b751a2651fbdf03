/*
 * Packs production data into the 12 bytes of a serial number, reads it back and renders it as
 * text. A setter checks its whole input before it writes, so a refusal leaves the bytes as they
 * were. Setters replace their own bits and keep the rest, except that WithOEM overwrites byte 0
 * and so has to come before WithProduct. String and Format decode the same bytes through the
 * readers and share encodeBatch for the batch text. The sequence number is kept by WithBatch and
 * set by no method here.
 */
#include "trov/manufacturing/sn.h"

#include "platform/stack/stack.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace trov {
namespace {

[[noreturn]] void refuse(const char* text) { throw platform::stack::TracedError(text, 1); }

// RE2's \s: space, tab, line feed, form feed, carriage return.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// A plain range test does not depend on the locale and accepts negative char values, for which
// std::isdigit is undefined.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr char kHex[] = "0123456789ABCDEF";

// The version number of a "<#n>" placeholder: text that is no decimal number reads 0; a
// number outside 0-7 names no version (-1).
int versionIndex(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!isDigit(c)) return 0;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, a second digit means at least 10. Text of any length is settled here
  // without a conversion that could overflow.
  if (digits.size() > 1) return -1;
  int n = digits.front() - '0';
  if (negative && n != 0) return -1;
  return n <= 7 ? n : -1;
}

// A "<n?first:second>" placeholder: the leftmost digits followed by "?", then the first text
// up to the last ":" that still leaves a second text.
struct Choice {
  std::int64_t feature = -1;  // -1 for a number too large for any feature
  std::string_view first;
  std::string_view second;
};

// The returned views point into the caller's template and are valid only as long as it is. In
// "x1y2?on:off" the run "1" is not followed by "?", so the scan moves on and finds feature 2.
std::optional<Choice> parseChoice(std::string_view inner) {
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (!isDigit(inner[i])) continue;
    std::size_t j = i;
    while (j < inner.size() && isDigit(inner[j])) ++j;
    if (j >= inner.size() || inner[j] != '?') continue;
    std::string_view rest = inner.substr(j + 1);
    // Starting at the last character but one keeps a final colon from being the separator. "A:B:C"
    // splits into "A:B" and "C", while "A:" is too short to split.
    std::size_t colon = rest.size() >= 3 ? rest.rfind(':', rest.size() - 2) : std::string_view::npos;
    if (colon == std::string_view::npos || colon == 0) continue;
    Choice c{-1, rest.substr(0, colon), rest.substr(colon + 1)};
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(inner.data() + i, inner.data() + j, n);
    // When the number overflows, from_chars reports an error and the feature stays -1, which makes
    // Format choose the second text.
    if (ec == std::errc() && end == inner.data() + j) c.feature = n;
    return c;
  }
  return std::nullopt;
}

}  // namespace

std::string encodeBatch(int year, int month, int batch) {
  constexpr char kMonths[] = "1234567890AB";
  std::string text = std::to_string(((year % 100) + 100) % 100);
  // The double modulo keeps the index within 0-11 for any month: 10 gives index 9 and "0", and 0
  // wraps to "B".
  text.push_back(kMonths[(((month - 1) % 12) + 12) % 12]);
  if (batch > 0) text += std::to_string(batch);
  return text;
}

std::uint32_t SN::word() const {
  // The casts come before the shifts because a byte promotes to signed int, where a value of 128
  // or more moved up 24 bits would reach the sign bit.
  return static_cast<std::uint32_t>(b_[8]) << 24 | static_cast<std::uint32_t>(b_[9]) << 16 |
         static_cast<std::uint32_t>(b_[10]) << 8 | b_[11];
}

void SN::setWord(std::uint32_t w) {
  b_[8] = static_cast<std::uint8_t>(w >> 24);
  b_[9] = static_cast<std::uint8_t>(w >> 16);
  b_[10] = static_cast<std::uint8_t>(w >> 8);
  b_[11] = static_cast<std::uint8_t>(w);
}

void SN::WithOEM(char tag) {
  if (tag == '0') return;
  if (tag < 'A' || tag > 'Z') refuse("OEM tag must be 0 or A~Z");
  // "Z" gives 26 << 3 = 0xD0. The low three bits become zero, which erases the high bits of a
  // product code stored earlier.
  b_[0] = static_cast<std::uint8_t>((tag - 64) << 3);
}

void SN::WithProduct(std::int64_t code) {
  // Checked at full width before narrowing; 65541 would otherwise be stored as 5.
  if (code < 1 || code > 2047) refuse("product code must be 1~2047");
  b_[0] = static_cast<std::uint8_t>((b_[0] & 0xF8) | (code >> 8));
  b_[1] = static_cast<std::uint8_t>(code & 0xFF);
}

void SN::WithParts(std::span<const std::int64_t> versions) {
  for (std::int64_t v : versions) {
    if (v < 0 || v > 15) refuse("part version must be 0~15");
  }
  if (versions.size() > 8) refuse("too many part versions");
  for (std::size_t k = 0; k < versions.size(); ++k) {
    std::uint8_t& byte = b_[2 + k / 2];
    auto v = static_cast<std::uint8_t>(versions[k]);
    byte = k % 2 == 0 ? static_cast<std::uint8_t>((byte & 0x0F) | (v << 4)) : static_cast<std::uint8_t>((byte & 0xF0) | v);
  }
}

void SN::WithFeatures(std::span<const std::int64_t> features) {
  std::uint16_t mask = 0;
  for (std::int64_t n : features) {
    if (n < 0 || n > 15) refuse("feature must be 0~15");
    mask = static_cast<std::uint16_t>(mask | (1u << n));
  }
  b_[6] = static_cast<std::uint8_t>(mask >> 8);
  b_[7] = static_cast<std::uint8_t>(mask);
}

void SN::WithBatch(int year, int month, int batch) {
  if (year < 2000) refuse("year must be 2000 or later");
  if (batch < 1 || batch > 128) refuse("batch must be 1~128");
  // August 2023 gives 23 * 12 + 7 = 283. With batch 3 and sequence 0 the word becomes 0x23608000.
  std::uint32_t index = static_cast<std::uint32_t>((year - 2000) * 12 + month - 1) & 0x7FF;
  setWord(index << 21 | static_cast<std::uint32_t>(batch - 1) << 14 | (word() & 0x3FFF));
}

int SN::seq() const { return static_cast<int>(word() & 0x3FFF); }

std::array<std::uint8_t, 8> SN::parts() const {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t k = 0; k < 8; ++k) out[k] = k % 2 == 0 ? b_[2 + k / 2] >> 4 : b_[2 + k / 2] & 0x0F;
  return out;
}

bool SN::feature(std::int64_t n) const {
  if (n < 0 || n >= 16) return false;
  std::uint16_t mask = static_cast<std::uint16_t>(b_[6] << 8 | b_[7]);
  return (mask >> n) & 1;
}

std::string SN::batch() const {
  std::uint32_t w = word();
  int index = static_cast<int>(w >> 21);
  int number = static_cast<int>((w >> 14) & 0x7F) + 1;
  // Passes years since 2000, which is enough because encodeBatch keeps the year modulo 100: 283
  // gives 23 and month 8.
  return encodeBatch(index / 12, index % 12 + 1, number);
}

char SN::oemLetter() const {
  int tag = b_[0] >> 3;
  // Five bits can hold 27-31 as well, which stand for no letter and read as none.
  return tag >= 1 && tag <= 26 ? static_cast<char>('A' + tag - 1) : 0;
}

std::string SN::String() const {
  std::string out;
  if (char letter = oemLetter()) out.push_back(letter);
  out += std::to_string((b_[0] & 0x07) << 8 | b_[1]);
  out.push_back('-');
  std::string versions;
  for (std::size_t i = 2; i < 6; ++i) {
    versions.push_back(kHex[b_[i] >> 4]);
    versions.push_back(kHex[b_[i] & 0x0F]);
  }
  while (!versions.empty() && versions.back() == '0') versions.pop_back();
  out += versions.empty() ? "0" : versions;
  out += fmt::format("-{:X}-{}-{}", b_[6] << 8 | b_[7], batch(), seq());
  return out;
}

std::string SN::Format(std::string_view tpl) const {
  std::string out;
  std::size_t i = 0;
  while (i < tpl.size()) {
    // A placeholder is "<", one or more non-blank characters, as few as possible, and ">".
    std::size_t close = std::string_view::npos;
    // The character after "<" belongs to the placeholder even if it is ">", so "<>>" is one
    // placeholder holding ">".
    if (tpl[i] == '<' && i + 1 < tpl.size() && !isBlank(tpl[i + 1])) {
      std::size_t j = i + 2;
      while (j < tpl.size() && !isBlank(tpl[j]) && tpl[j] != '>') ++j;
      if (j < tpl.size() && tpl[j] == '>') close = j;
    }
    if (close == std::string_view::npos) {
      // Copies one character and rescans from the next, so a "<" that opens nothing does not hide
      // a later placeholder.
      out.push_back(tpl[i++]);
      continue;
    }
    std::string_view inner = tpl.substr(i + 1, close - i - 1);
    i = close + 1;
    if (inner.front() == '#') {
      int n = versionIndex(inner.substr(1));
      out.push_back(n < 0 ? '?' : kHex[parts()[static_cast<std::size_t>(n)]]);
    } else if (inner.front() == '@') {
      char letter = oemLetter();
      out.push_back(letter ? letter : '0');
    } else {
      std::optional<Choice> c = parseChoice(inner);
      out += !c ? std::string_view("?") : feature(c->feature) ? c->first : c->second;
    }
  }
  return fmt::format("{}-{}-{}", out, batch(), seq());
}

}  // namespace trov
