// The check of a bitmap in the Roaring portable serialization format before the bitmap library
// reads it: the library trusts what it reads, so a damaged file could otherwise build a bitmap
// that breaks its invariants (unsorted arrays, overlapping runs, wrong counts).
//
//   std::size_t used = rankbag::internal::checkPortable(bytes);   // raises when malformed
#pragma once

#include <cstddef>
#include <string_view>

namespace rankbag::internal {

// The number of bytes that the portable bitmap at the start of `bytes` takes (later bytes are
// not looked at). Raises platform::stack::TracedError "invalid portable bitmap: <why>" unless
// it is whole and well formed: a known cookie, at most 65536 containers with strictly rising
// keys, arrays of at most 4096 strictly rising values, bitsets holding as many bits as their
// header counts, runs within their container, in rising order without overlaps and covering
// as many values as their header counts.
std::size_t checkPortable(std::string_view bytes);

}  // namespace rankbag::internal
