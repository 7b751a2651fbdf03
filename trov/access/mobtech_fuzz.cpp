// The verification service's `res` is outside input: any text must give a phone or fail cleanly.
#include "trov/access/mobtech.h"

#include "platform/encoding/base64.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // An odd first byte feeds the rest as encrypted bytes, so that the decryption and what follows
  // it are reached; an even one feeds it as the text itself.
  bool encode = size > 0 && (data[0] & 1) != 0;
  std::string res = encode ? platform::encoding::base64Encode(input.substr(1)) : std::string(input);
  try {
    trov::decodeRes(res, "fuzz-secret", std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  } catch (const std::exception&) {
  }
  return 0;
}
