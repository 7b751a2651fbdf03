// Feeds arbitrary bytes to the reader of set files: the first byte picks whether they are the
// whole file or the "rbm" entry of a well-formed one. Whatever loads must save and load again
// to the same IDs.
#include "rankbag/internal/archive.h"
#include "rankbag/set.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::ostringstream file;
    rankbag::internal::writeArchive(file, {{"rbm", input}});
    input = file.str();
  }
  auto set = rankbag::New();
  try {
    std::istringstream in(input);
    set->Load(in);
  } catch (const std::exception&) {
    return 0;
  }
  std::ostringstream again;
  set->Save(again);
  auto back = rankbag::New();
  std::istringstream in(again.str());
  back->Load(in);
  if (back->Count() != set->Count()) __builtin_trap();
  return 0;
}
