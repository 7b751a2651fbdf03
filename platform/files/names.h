// Plain file names: names that stand for one entry at the top of a folder, so that joining one
// to the folder's path can never lead anywhere else.
//
//   if (!platform::files::isPlainFileName(name)) refuse(name);   // "../x", "a/b", "", "." ...
//   std::string path = folder + "/" + name;
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::files {

// The longest plain file name in bytes: what the file systems take as one folder entry.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Whether `name` can name a file at the top of a folder: not empty, at most kMaxFileNameBytes
// bytes, no "/" and no NUL (the system calls would cut the name there), neither "." nor "..".
bool isPlainFileName(std::string_view name);

}  // namespace platform::files
