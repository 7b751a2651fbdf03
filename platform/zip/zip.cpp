/*
 * Packs a folder into a zip archive and unpacks an archive flat into a folder, both through
 * libzip. Packing walks the tree recursively, registers each entry with its mode and time, and
 * produces the output only when the archive is closed, under a temporary name that is then
 * renamed. Unpacking goes entry by entry through a fixed buffer, counting the real output against
 * one limit shared by all entries. Small owner types discard libzip handles on exceptions, so a
 * handle must be cleared once it has been closed.
 */
#include "platform/zip/zip.h"

#include "platform/files/pending.h"
#include "platform/stack/stack.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace platform::zip {
namespace {

namespace fs = std::filesystem;
using platform::stack::TracedError;

std::string errorText(zip_error_t* error) { return zip_error_strerror(error); }

// For failures of zip_open, which leave a code but no archive to ask. The text belongs to the
// error object, so it is copied before zip_error_fini.
std::string errorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An archive being written; discarded unless closed.
struct Writer {
  ::zip* za = nullptr;
  ~Writer() {
    if (za) zip_discard(za);
  }
  // Reads the archive's own last error, so `za` must still be open here.
  [[noreturn]] void fail(const std::string& what) const {
    throw TracedError(fmt::format("zip: {}: {}", what, errorText(zip_get_error(za))));
  }
  // `index` must be non-negative; both callers test it first. Unix modes sit in the upper 16 bits
  // of the external attributes: a regular file of mode 0640 is 0x81A0 and is stored as 0x81A00000.
  void describe(zip_int64_t index, const struct stat& st, const std::string& name) const {
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, at, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_mtime(za, at, st.st_mtime, 0) != 0 ||
        zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(st.st_mode) << 16) != 0) {
      fail(name);
    }
  }
  void add(const fs::path& path, const std::string& name) const {
    struct stat st {};
    // lstat does not follow links, so a symbolic link met in the walk matches neither branch below
    // and is left out.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      zip_int64_t index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) fail(name);
      describe(index, st, name + "/");
      std::vector<fs::path> children;
      std::error_code ec;
      // With an error code the iterator does not throw: an unreadable folder keeps its own entry
      // and simply gets no children.
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
      std::sort(children.begin(), children.end());
      for (const auto& child : children) add(child, name + "/" + child.filename().string());
    } else if (S_ISREG(st.st_mode)) {
      // The content is read when the archive closes: a file that cannot be opened now is left
      // out instead of failing the whole archive then.
      if (::access(path.c_str(), R_OK) != 0) return;
      zip_source_t* source = zip_source_file(za, path.c_str(), 0, -1);
      if (!source) fail(name);
      zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        // The archive owns the source only once zip_file_add succeeds; on failure it must be freed
        // here.
        zip_source_free(source);
        fail(name);
      }
      describe(index, st, name);
    }
  }
};

// An archive being read.
struct Reader {
  ::zip* za = nullptr;
  ~Reader() {
    if (za) zip_discard(za);
  }
};

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

void zipFile(const std::string& root, const std::string& archive) {
  const fs::path base = fs::path(root).lexically_normal();
  // A trailing slash leaves the path without a file name: "/a/rom/" has to go through its parent
  // path "/a/rom" to give "rom".
  std::string name = (base.has_filename() ? base : base.parent_path()).filename().string();
  const std::string temp = archive + ".tmp";
  int code = 0;
  Writer w;
  w.za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!w.za) throw TracedError(fmt::format("zip: {}: {}", temp, errorText(code)));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw TracedError(fmt::format("zip: {}: not a readable folder", root));
  }
  w.add(root, name);
  // An archive without entries is not written by libzip at all; the root is always an entry.
  if (zip_close(w.za) != 0) w.fail(temp);
  // A successful close has freed the handle; without this the destructor would discard it a second
  // time.
  w.za = nullptr;
  if (std::rename(temp.c_str(), archive.c_str()) != 0) {
    throw TracedError(fmt::format("zip: rename {}: {}", archive, std::strerror(errno)));
  }
}

std::size_t unzipFile(const std::string& archive, const std::string& dest, std::uint64_t limit) {
  // Declared before the reader, so destroyed after it: the archive is deleted on return and on
  // every throw, once its handle is gone.
  struct Remove {
    const std::string& path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{archive};

  // libzip opens an empty file as an archive without entries; it is no archive of anyone's.
  struct stat st {};
  if (::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    throw TracedError(fmt::format("unzip: {}: not a zip archive (empty file)", archive));
  }
  int code = 0;
  Reader r;
  r.za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!r.za) throw TracedError(fmt::format("unzip: {}: {}", archive, errorText(code)));
  std::size_t count = 0;
  std::uint64_t written = 0;
  const zip_int64_t entries = zip_get_num_entries(r.za, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    auto at = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(r.za, at, ZIP_FL_ENC_GUESS);
    if (!raw) throw TracedError(fmt::format("unzip: entry {}: {}", i, errorText(zip_get_error(r.za))));
    std::string entry = raw;
    if (entry.empty() || entry.back() == '/') continue;
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is kept; "../../f"
    // becomes "f".
    std::string name = entry.substr(entry.rfind('/') + 1);
    if (name == "." || name == "..") throw TracedError(fmt::format("unzip: invalid entry name '{}'", entry));

    std::unique_ptr<zip_file_t, FileCloser> in(zip_fopen_index(r.za, at, 0));
    if (!in) throw TracedError(fmt::format("unzip: {}: {}", entry, errorText(zip_get_error(r.za))));
    platform::files::PendingFile out((fs::path(dest) / name).string());
    char buffer[1 << 16];
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
      if (n < 0) throw TracedError(fmt::format("unzip: {}: {}", entry, errorText(zip_file_get_error(in.get()))));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // Tested before the chunk is written, on bytes really unpacked. With a limit of 8, two
      // entries of 5 bytes reach 10 in the second, which throws while the first file stays.
      if (written > limit) throw TracedError(fmt::format("unzip: {}: unpacked content passes {} bytes", archive, limit));
      for (const char* p = buffer; p < buffer + n;) {
        // write may take only part of the chunk, so `p` moves on by what was taken; an interrupted
        // call repeats the same range.
        ssize_t put = ::write(out.fd(), p, static_cast<std::size_t>(buffer + n - p));
        if (put < 0) {
          if (errno == EINTR) continue;
          throw TracedError(fmt::format("unzip: write {}: {}", name, std::strerror(errno)));
        }
        p += put;
      }
    }
    // Reached only at the end of the entry's data, so an entry that fails midway is never
    // committed.
    out.commit();
    ++count;
  }
  return count;
}

}  // namespace platform::zip
