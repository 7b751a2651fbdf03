// The zip side of workbook reading: an archive opened read-only from a file or from memory,
// checked at open (entry names, compression methods), whose entries are inflated whole under
// the caps of Limits, with the checksum verified.
//
//   Archive zip = Archive::openFile(path, limits);
//   std::optional<std::string> xml = zip.read("xl/workbook.xml");
#pragma once

#include "platform/xlsx/workbook.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace platform::xlsx::internal {

class Archive {
 public:
  // Raises ArchiveError for what is no readable zip archive, TracedError when the file cannot
  // be opened or read; the texts name the file `name` (`path` when empty).
  static Archive openFile(const std::string& path, const Limits& limits, std::string_view name = {});
  static Archive openBytes(std::string bytes, const Limits& limits);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // The whole inflated content of the entry `name` (letter case ignored), or nothing when the
  // archive has no such entry. Raises ArchiveError for a checksum or inflate failure and when
  // the entry or all entries read so far pass the caps.
  std::optional<std::string> read(std::string_view name);

  // The inflated size that the archive declares for the entry `name` (letter case ignored) within
  // the part cap: 0 when it has no such entry, the cap when it declares none.
  std::uint64_t sizeHint(std::string_view name);

 private:
  Archive(zip* archive, std::shared_ptr<std::string> bytes, const Limits& limits);
  void check();

  zip* zip_ = nullptr;
  std::shared_ptr<std::string> bytes_;  // the memory a buffer-backed archive reads
  Limits limits_;
  std::uint64_t read_ = 0;
};

// Whether `name` is a safe entry name: not absolute, no backslash, no ".." element.
bool safeEntryName(std::string_view name);

}  // namespace platform::xlsx::internal
