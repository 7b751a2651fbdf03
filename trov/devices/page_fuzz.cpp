// Feeds arbitrary bytes to the reader of the schedulers' pages of device records; whatever
// reads must write a device file that reads back to the same file (after one round, in which
// invalid UTF-8 became U+FFFD).
#include "trov/devices/a2s.h"
#include "trov/devices/device.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<trov::device> page;
  try {
    page = trov::a2s::devicePage(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  for (const auto& d : page) {
    std::string file = trov::deviceFile(trov::decodeDevice(trov::deviceFile(d)));
    if (trov::deviceFile(trov::decodeDevice(file)) != file) __builtin_trap();
  }
  return 0;
}
