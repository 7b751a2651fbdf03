// Any bytes as a scheduler's device reply: decoding gives devices of texts or raises.
#include "trov/distribution/fwpub.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    trov::deviceResp reply = trov::decodeDeviceResp(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& device : reply.Data) {
      for (const auto& [key, value] : device) {
        if (key.size() + value.size() > size) __builtin_trap();
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
