// Zip archives of firmware packages: a folder packed into a stored (uncompressed) archive with
// its folder entries, modes and times, and an archive from outside unpacked flat into a folder,
// every entry under its base name.
//
//   platform::zip::zipFile("/store/fw/station/rom/405b5de2062f", "/store/fw/station/rom/rom_1.2.3");
//   std::size_t n = platform::zip::unzipFile(upload, "/store/fw/station/rom/405b5de2062f/rom", cap);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::zip {

// Packs the folder `root`, itself included, into a zip archive at `archive`. Entries follow a
// walk of `root` in lexical order, `root` first; each is named by its path below the parent of
// `root` (so every name begins with the folder's own name), folders with a trailing "/". Entries
// are stored without compression with the file's mode and modification time; what the walk
// cannot read (and what is neither a folder nor a regular file) is left out. The archive is
// written to `archive` + ".tmp" and renamed onto `archive` only when whole; on failure raises
// platform::stack::TracedError and `archive` stays as it was.
void zipFile(const std::string& root, const std::string& archive);

// Writes every file entry of the zip archive `archive`, in the archive's order, into the folder
// `dest` under the entry's base name (the text after its last "/"), each through a temporary
// name renamed into place; a later entry of the same base name replaces the earlier file and
// both are counted. Gives the number of files written. Raises platform::stack::TracedError when
// the archive cannot be read, an entry's base name is "." or "..", or the unpacked bytes would
// pass `limit` in all; what was written before stays. `archive` is removed in every case.
std::size_t unzipFile(const std::string& archive, const std::string& dest, std::uint64_t limit);

}  // namespace platform::zip
