// Framed objects from the store are outside input: any bytes must decrypt or fail cleanly.
#include "kestlib/s3.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initializer sets the 16-byte key once per process, before the first input is read.
  static const bool keyed = [] {
    kestlib::SetCryptKey(std::string(16, '\x5a'));
    return true;
  }();
  (void)keyed;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks a read size of 1 to 64: 'S' (83) gives 1 + 19 = 20. Empty input takes 1,
  // so data[0] is not touched.
  std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
  kestlib::MemoryReader source(input);
  try {
    char prefix[4];
    if (kestlib::ReadFull(source, prefix) < 4) return 0;
    kestlib::DecryptReader reader;
    reader.Init(source, kestlib::cryptKey(std::string_view(prefix, 4)));
    std::string buffer(chunk, '\0');
    while (reader.Read(buffer) != 0) {
    }
  } catch (const std::exception&) {
  }
  return 0;
}
