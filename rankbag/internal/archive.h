// The container of set files: one gzip stream holding one tar archive. Only what set files
// need: regular entries with mode 0644, all other header fields zero, written at gzip level 1;
// read back from any USTAR, GNU or pax archive, with GNU long names, pax paths and sizes and
// the USTAR name prefix honoured.
//
//   rankbag::internal::writeArchive(out, {{"rbm", bitmapBytes}});
//   rankbag::internal::ArchiveReader in(stream);  while (auto name = in.next()) if (*name == "rbm") use(in.content());
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

namespace rankbag::internal {

struct Entry {
  std::string_view name;
  std::string_view content;
};

// The tar archive of `entries`, in order, closed by two zero blocks: exactly the bytes that the
// gzip stream of writeArchive holds.
std::string tarArchive(const std::vector<Entry>& entries);

// Writes `entries` as the gzip stream (level 1) of their tar archive to `out`. Raises
// platform::stack::TracedError when `out` fails or compression fails.
void writeArchive(std::ostream& out, const std::vector<Entry>& entries);

// Reads the entries of the gzip-compressed tar archive of `in` one after the other. Errors are
// raised as platform::stack::TracedError: "gzip: invalid header" for data that is not gzip, the
// inflater's error for damaged data, "unexpected EOF" for data that ends inside a block or an
// entry, "tar: invalid header" for a header that is not one (a bad checksum or number).
class ArchiveReader {
 public:
  // Reads the gzip header of `in`; raises when it is not one.
  explicit ArchiveReader(std::istream& in);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Skips what is left of the current entry and gives the name of the next entry of the
  // archive (pax and GNU extension records are taken in, not given), or nothing at the end of
  // the archive: two zero blocks, or the end of the data at a block boundary.
  std::optional<std::string> next();
  // The content of the current entry, read whole; what it holds grows with what arrives, so a
  // false size in a header costs nothing before the data ends.
  std::string content();

 private:
  // Fills `out` with exactly `n` bytes; false when the data ends before the first of them,
  // raises "unexpected EOF" when it ends inside them.
  bool read(char* out, std::size_t n);
  void skip(std::uint64_t n);
  // Inflates into `out[0..n)`; gives how many bytes it made (0 at the end of the data).
  std::size_t inflateSome(char* out, std::size_t n);

  std::istream& in_;
  z_stream z_{};
  std::vector<char> input_;
  bool streamEnded_ = false;
  std::uint64_t left_ = 0;   // bytes of the current entry not read yet
  std::uint64_t padding_ = 0;  // zero bytes after it up to the next block
};

}  // namespace rankbag::internal
