// Texts taken apart at a separator: the file lists that requests carry as comma-separated text
// ("docs", "parts"), serial texts at "-", object keys at "/".
//
//   std::vector<std::string> docs = trov::splitAt("up:a.pdf,b.pdf", ',');   // {"up:a.pdf", "b.pdf"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trov {

// `text` split at every `separator`, empty pieces kept: "" gives one empty piece.
inline std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    auto at = text.find(separator, start);
    out.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace trov
