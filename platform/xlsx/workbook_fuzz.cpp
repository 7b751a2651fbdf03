// Any bytes as a workbook: opening and reading every sheet either gives rows or raises one of
// the module's errors, within the caps.
#include "platform/xlsx/workbook.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::xlsx::Limits limits{.part = 1u << 20, .total = 4u << 20, .cells = 1u << 16};
  try {
    auto book = platform::xlsx::Workbook::fromBytes(std::string(reinterpret_cast<const char*>(data), size), limits);
    for (const auto& name : book.sheets()) {
      auto rows = book.rows(name);
      std::size_t cells = 0;
      for (const auto& row : rows) {
        if (!row.empty() && row.back().empty()) __builtin_trap();  // rows end at a non-empty cell
        cells += row.size();
      }
      if (!rows.empty() && rows.back().empty()) __builtin_trap();
      if (cells > limits.cells) __builtin_trap();
    }
  } catch (const platform::stack::TracedError&) {
  }
  return 0;
}
