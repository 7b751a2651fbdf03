// Any bytes as an archive from outside: unpacking either writes plain files under base names
// within the cap, or raises; the archive is gone either way and nothing lands outside the folder.
#include "platform/zip/zip.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // One folder for the whole run, removed when the fuzzer ends the process normally.
  struct Folder {
    fs::path path;
    Folder() {
      std::string pattern = (fs::temp_directory_path() / "zip-fuzz-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) __builtin_trap();
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  const fs::path& base = folder.path;
  const fs::path archive = base / "in.zip";
  const fs::path dest = base / "out";
  fs::remove_all(dest);
  fs::create_directories(dest);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  constexpr std::uint64_t kCap = 1 << 20;
  try {
    platform::zip::unzipFile(archive.string(), dest.string(), kCap);
  } catch (const std::exception&) {
  }
  if (fs::exists(archive)) __builtin_trap();
  std::uint64_t written = 0;
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path() != dest) __builtin_trap();  // nothing beside the destination
  }
  for (const auto& entry : fs::directory_iterator(dest)) {
    if (!entry.is_regular_file()) __builtin_trap();
    written += entry.file_size();
  }
  if (written > kCap) __builtin_trap();
  return 0;
}
