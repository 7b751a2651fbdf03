// The manufacturing serial-number value: OEM tag, product code, eight part versions, sixteen
// feature flags, month and batch of production and a sequence number packed into 12 bytes,
// and its two text forms. (Not the normaliser kestlib::SN of typed serials.)
//
//   trov::SN sn;  sn.WithBatch(2023, 8, 3);  sn.WithOEM('0');  sn.WithProduct(5);
//   sn.String() == "5-0-0-2383-0";   sn.Format("TC<@>") == "TC0-2383-0"
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trov {

// The batch text: the year modulo 100, the month as one character ("1"-"9", "0" for October,
// "A" and "B" for November and December) and the batch number when it is above 0. August 2023
// batch 3 is "2383"; batch 0 gives the month prefix alone ("238"). `month` is 1-12.
std::string encodeBatch(int year, int month, int batch);

class SN {
 public:
  // All bytes zero.
  SN() = default;

  // The setters raise a platform::stack::TracedError with the texts below and change nothing
  // when their input is out of range. Model generation calls them in this order: WithBatch,
  // WithOEM (which writes the whole of byte 0), WithProduct, WithParts, WithFeatures.

  // "A"-"Z" make byte 0 the letter's number (1-26) in bits 7-3; "0" writes nothing; any other
  // tag raises "OEM tag must be 0 or A~Z".
  void WithOEM(char tag);
  // Bits 10-8 of `code` into bits 2-0 of byte 0 (OEM bits kept), bits 7-0 into byte 1; raises
  // "product code must be 1~2047" outside 1-2047.
  void WithProduct(std::int64_t code);
  // Version k into nibble k of bytes 2-5; raises "part version must be 0~15" for a version
  // outside 0-15 and "too many part versions" for more than eight. An empty list changes nothing.
  void WithParts(std::span<const std::int64_t> versions);
  // Bytes 6-7 become the mask with bit n set for each feature n; raises "feature must be 0~15"
  // for a number outside 0-15. An empty list clears the mask.
  void WithFeatures(std::span<const std::int64_t> features);
  // The month index (year - 2000) * 12 + month - 1 (11 bits, so it wraps after August 2170)
  // and batch - 1 into bytes 8-11, the sequence kept; raises "year must be 2000 or later"
  // (checked first) and "batch must be 1~128". The month is not checked.
  void WithBatch(int year, int month, int batch);

  // The sequence number (the low 14 bits of bytes 10-11).
  int seq() const;
  // The eight version nibbles, version 0 first.
  std::array<std::uint8_t, 8> parts() const;
  // Whether feature `n` is set; false for `n` of 16 or more.
  bool feature(std::int64_t n) const;
  // The batch text of the stored month and batch (encodeBatch).
  std::string batch() const;

  // The five fields joined by "-": OEM letter and product code, the hex digits of the versions
  // without trailing zeros ("0" for none), the feature mask in hex, the batch, the sequence.
  std::string String() const;
  // `tpl` with each "<...>" placeholder filled ("<#n>" version n, "<@>" the OEM letter or "0",
  // "<n?A:B>" A when feature n is set else B, "?" for any other), then "-", the batch, "-" and
  // the sequence.
  std::string Format(std::string_view tpl) const;

  // The 12 bytes.
  const std::array<std::uint8_t, 12>& bytes() const { return b_; }

 private:
  std::uint32_t word() const;  // bytes 8-11
  void setWord(std::uint32_t w);
  char oemLetter() const;  // 0 when there is none

  std::array<std::uint8_t, 12> b_{};
};

}  // namespace trov
