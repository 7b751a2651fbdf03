/*
 * Opens zip archives through libzip and inflates their entries whole, under size caps. Both open
 * functions build a libzip source, turn it into a handle with openSource, wrap that in an Archive
 * and run check, so a caller gets an archive only after its entry names and methods have passed.
 * Each successful read adds to read_, the running total that leaves less room for later reads. On
 * the way out, libzip's codes are sorted into kinds of ArchiveError or a plain TracedError. An
 * Archive is the sole owner of its handle, and the bytes behind a memory archive must outlive that
 * handle.
 */
#include "platform/xlsx/internal/archive.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <utility>

namespace platform::xlsx::internal {
namespace {

std::string errorText(zip_error_t* error) { return zip_error_strerror(error); }

// For callers that kept only the code. The text belongs to the temporary error object, so it is
// copied before zip_error_fini releases it.
std::string errorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Raises the error of a failed open: structural faults mean "no zip", the rest (the file cannot
// be opened or read, no memory) stay ordinary failures.
[[noreturn]] void raiseOpen(int code, const std::string& what) {
  // `read` comes here too when an entry cannot be opened, with `what` naming the entry instead of
  // the file.
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_EOF:
      throw ArchiveError(ArchiveFault::NotZip, fmt::format("xlsx: {}: not a zip archive ({})", what, errorText(code)));
    case ZIP_ER_CRC:
      throw ArchiveError(ArchiveFault::Checksum, fmt::format("xlsx: {}: {}", what, errorText(code)));
    default:
      throw platform::stack::TracedError(fmt::format("xlsx: {}: {}", what, errorText(code)));
  }
}

// Takes over the source in either case: on success libzip's handle owns it, on failure it is freed
// here. Callers must not touch it afterwards.
zip* openSource(zip_source_t* source, const std::string& what) {
  zip_error_t error;
  zip_error_init(&error);
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    raiseOpen(code, what);
  }
  return archive;
}

}  // namespace

bool safeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a name ending at a slash gets its empty last element, after
  // which `start` passes the size and the loop ends. Whole elements are compared: "xl/.." is
  // refused at its second element, while "a..b" passes.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Archive Archive::openFile(const std::string& path, const Limits& limits, std::string_view name) {
  const std::string shown(name.empty() ? std::string_view(path) : name);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
  if (!source) {
    std::string text = errorText(&error);
    zip_error_fini(&error);
    throw platform::stack::TracedError(fmt::format("xlsx: {}: {}", shown, text));
  }
  zip_error_fini(&error);
  // An empty file would open as an empty archive; it is no workbook of anyone's.
  zip_stat_t st;
  zip_stat_init(&st);
  // When the size cannot be learned, as with a missing file, this test is passed over and
  // openSource reports the real cause. The source still belongs to this function here, so it must
  // be freed before the throw.
  if (zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size == 0) {
    zip_source_free(source);
    throw ArchiveError(ArchiveFault::NotZip, fmt::format("xlsx: {}: not a zip archive (empty file)", shown));
  }
  // The handle gets its owner before check runs, so a throw from check still discards it.
  Archive archive(openSource(source, shown), nullptr, limits);
  archive.check();
  return archive;
}

Archive Archive::openBytes(std::string bytes, const Limits& limits) {
  if (bytes.empty()) throw ArchiveError(ArchiveFault::NotZip, "xlsx: not a zip archive (empty file)");
  // libzip reads this buffer in place and does not free it (the 0 below). The string sits on the
  // heap behind a pointer because moving a short std::string would change the address of its
  // characters, while moving the Archive leaves this one where it is.
  auto held = std::make_shared<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(held->data(), held->size(), 0, &error);
  zip_error_fini(&error);
  if (!source) throw platform::stack::TracedError("xlsx: out of memory");
  Archive archive(openSource(source, "workbook"), std::move(held), limits);
  archive.check();
  return archive;
}

Archive::Archive(zip* archive, std::shared_ptr<std::string> bytes, const Limits& limits)
    : zip_(archive), bytes_(std::move(bytes)), limits_(limits) {}

// The source is left with a null handle, which its destructor skips. The count in read_ moves
// along, so a move does not renew the total cap.
Archive::Archive(Archive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)), bytes_(std::move(other.bytes_)), limits_(other.limits_), read_(other.read_) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    // The old handle goes before bytes_ is replaced, since it may still refer to the old buffer.
    if (zip_) zip_discard(zip_);
    zip_ = std::exchange(other.zip_, nullptr);
    bytes_ = std::move(other.bytes_);
    limits_ = other.limits_;
    read_ = other.read_;
  }
  return *this;
}

Archive::~Archive() {
  // Discarding closes the archive without writing anything. It runs before the members are
  // destroyed, so the buffer is still there.
  if (zip_) zip_discard(zip_);
}

// Every entry is looked at once, from the central directory: its name and its methods.
void Archive::check() {
  zip_int64_t count = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      throw ArchiveError(ArchiveFault::NotZip, fmt::format("xlsx: entry {}: {}", i, errorText(zip_get_error(zip_))));
    }
    // An entry without a name becomes the empty name, which safeEntryName refuses.
    std::string_view name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    if (!safeEntryName(name)) {
      throw ArchiveError(ArchiveFault::UnsafeName, fmt::format("xlsx: insecure entry name '{}'", name));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      throw ArchiveError(ArchiveFault::Method, fmt::format("xlsx: entry '{}' is encrypted", name));
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      throw ArchiveError(ArchiveFault::Method,
                         fmt::format("xlsx: entry '{}': unsupported compression method {}", name, st.comp_method));
    }
  }
}

std::optional<std::string> Archive::read(std::string_view name) {
  std::string key(name);
  zip_int64_t index = zip_name_locate(zip_, key.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st);
  auto tooLarge = [&] {
    return ArchiveError(ArchiveFault::TooLarge, fmt::format("xlsx: entry '{}' inflates beyond the size cap", key));
  };
  // The declared size is only a hint: the cap is kept on what inflating gives.
  if ((st.valid & ZIP_STAT_SIZE) && (st.size > limits_.part || st.size > limits_.total - read_)) throw tooLarge();

  zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!file) {
    int code = zip_error_code_zip(zip_get_error(zip_));
    if (code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD) {
      throw ArchiveError(ArchiveFault::Method, fmt::format("xlsx: entry '{}': {}", key, errorText(code)));
    }
    raiseOpen(code, "entry '" + key + "'");
  }
  // Closes the entry on each way out, including the throws in the loop.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  std::string data;
  if (st.valid & ZIP_STAT_SIZE) data.reserve(static_cast<std::size_t>(st.size));
  const std::uint64_t cap = std::min(limits_.part, limits_.total - read_);
  char buffer[1 << 16];
  // The loop has to go on until zip_fread gives 0, because libzip compares the checksum when it
  // reaches the end of the entry. A bad checksum thus shows up as a negative result after all the
  // data has come.
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      int code = zip_error_code_zip(zip_file_get_error(file));
      if (code == ZIP_ER_CRC || code == ZIP_ER_ZLIB || code == ZIP_ER_COMPRESSED_DATA || code == ZIP_ER_INCONS ||
          code == ZIP_ER_EOF) {
        throw ArchiveError(ArchiveFault::Checksum,
                           fmt::format("xlsx: entry '{}': {}", key, errorText(zip_file_get_error(file))));
      }
      throw platform::stack::TracedError(fmt::format("xlsx: entry '{}': {}", key, errorText(zip_file_get_error(file))));
    }
    if (n == 0) break;
    // Tested before appending, so `data` does not grow past the cap even when the declared size
    // was too small or absent.
    if (data.size() + static_cast<std::uint64_t>(n) > cap) throw tooLarge();
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Counts inflated bytes of successful reads only. Reading the same entry twice counts it twice.
  read_ += data.size();
  return data;
}

// Looks only at the directory and leaves read_ alone. The total cap plays no part, so `read` may
// still refuse an entry whose hint is within the part cap.
std::uint64_t Archive::sizeHint(std::string_view name) {
  std::string key(name);
  zip_int64_t index = zip_name_locate(zip_, key.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return 0;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return limits_.part;
  }
  return std::min<std::uint64_t>(st.size, limits_.part);
}

}  // namespace platform::xlsx::internal
