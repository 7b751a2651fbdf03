/*
 * Writes named contents as ustar archives, plain in memory or gzipped onto a stream, and reads
 * gzipped tar streams back one entry at a time. When reading, compressed bytes pass from the input
 * buffer through inflateSome, read turns these uneven pieces into exact lengths, and next and
 * content build on read. A call of next moves to an entry and records how much data and padding
 * follow; content takes the data, and whatever is left unread is skipped by the following next.
 * Malformed or cut input ends in an exception.
 */
#include "rankbag/internal/archive.h"

#include "platform/stack/stack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>

namespace rankbag::internal {

namespace {

using platform::stack::TracedError;

// Tar is laid out in blocks of this size: a header fills one, and contents are padded with zeros
// to the next boundary.
constexpr std::size_t kBlock = 512;
// Extension records (pax headers, GNU long names) are held in memory: at most this much.
constexpr std::uint64_t kMaxSpecial = std::uint64_t{1} << 20;
constexpr std::size_t kInputChunk = 64 * 1024;

[[noreturn]] void badHeader() { throw TracedError("tar: invalid header"); }
[[noreturn]] void unexpectedEOF() { throw TracedError("unexpected EOF"); }

// `value` as `width - 1` octal digits and a NUL, the form of every numeric header field.
void putOctal(char* field, std::size_t width, std::uint64_t value) {
  field[width - 1] = '\0';
  // Fills from the right, lowest digit first: 0644 in a width of 8 gives "0000644" and the NUL.
  // Digits that do not fit are dropped without notice, so the caller must keep the value in range.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

std::uint64_t headerSum(const unsigned char* block) {
  std::uint64_t sum = 0;
  // Bytes 148 to 155 are the checksum field itself; they count as spaces because the sum is taken
  // before it is known.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  return sum;
}

// The same sum with bytes taken as signed, as some old tar programs computed it. The two differ
// only for bytes from 0x80 up: 0xC3 adds 195 in one and -61 here.
std::int64_t signedHeaderSum(const unsigned char* block) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(block[i]);
  return sum;
}

void putHeader(char* block, std::string_view name, std::uint64_t size) {
  std::memset(block, 0, kBlock);
  // A name of exactly 100 bytes fills the field and has no NUL after it.
  if (name.size() > 100) throw TracedError("tar: name too long: " + std::string(name));
  std::memcpy(block, name.data(), name.size());
  putOctal(block + 100, 8, 0644);
  putOctal(block + 108, 8, 0);
  putOctal(block + 116, 8, 0);
  // Eleven octal digits hold values up to 8^11 - 1, which is 2^33 - 1.
  if (size < (std::uint64_t{1} << 33)) {
    putOctal(block + 124, 12, size);
  } else {
    // Base-256, as GNU and pax-aware readers take sizes beyond the octal field.
    block[124] = static_cast<char>(0x80);
    // The low byte goes last: the size fills bytes 128 to 135 in big-endian order, and bytes 125
    // to 127 stay zero.
    for (int i = 11; i >= 4; --i) {
      block[124 + i] = static_cast<char>(size & 0xFF);
      size >>= 8;
    }
  }
  putOctal(block + 136, 12, 0);
  block[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape.
  std::memcpy(block + 257, "ustar\0" "00", 8);
  putOctal(block + 329, 8, 0);
  putOctal(block + 337, 8, 0);
  // Must follow every other field, as it sums the whole block. The sum is at most 512 * 255 =
  // 130560, which fits six octal digits; a NUL and a space close the field.
  putOctal(block + 148, 7, headerSum(reinterpret_cast<const unsigned char*>(block)));
  block[155] = ' ';
}

// A numeric header field: octal digits between optional blanks and NULs, or base-256 when the
// first byte has its high bit set.
std::uint64_t parseNumber(const char* field, std::size_t width) {
  auto bytes = reinterpret_cast<const unsigned char*>(field);
  if (bytes[0] & 0x80) {
    if (bytes[0] & 0x40) badHeader();  // negative
    std::uint64_t value = bytes[0] & 0x3F;
    for (std::size_t i = 1; i < width; ++i) {
      // The next shift by 8 would push set bits out of the top, so such a value is refused.
      if (value >> 56) badHeader();
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\0')) ++i;
  std::uint64_t value = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Below 2^60 another octal digit still fits. A field of only blanks and NULs skips this loop
    // and gives 0.
    if (value >> 60) badHeader();
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') badHeader();
  }
  return value;
}

std::string cString(const char* field, std::size_t width) {
  return std::string(field, std::find(field, field + width, '\0'));
}

// The records "<length> <key>=<value>\n" of a pax header; gives the values of "path" and "size".
void parsePax(std::string_view data, std::optional<std::string>& path, std::optional<std::uint64_t>& size) {
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) badHeader();
    std::uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') badHeader();
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The bounds come before data[length - 1] is read, and they keep the subtraction below from
    // wrapping. For "13 path=a/bc\n" the space is at 2, so the record is the 9 bytes "path=a/bc".
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') badHeader();
    std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) badHeader();
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    // A later record of the same key replaces an earlier one; other keys are checked for form and
    // ignored.
    if (key == "path") path = std::string(value);
    if (key == "size") {
      // Nineteen decimal digits always fit in 64 bits.
      if (value.empty() || value.size() > 19) badHeader();
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') badHeader();
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = n;
    }
  }
}

}  // namespace

std::string tarArchive(const std::vector<Entry>& entries) {
  // Two zero blocks end the archive. They and the padding come from the string's zero fill: a
  // single entry of 3 bytes takes 512 + 512 + 1024 = 2048 bytes.
  std::size_t total = 2 * kBlock;
  for (const Entry& e : entries) total += kBlock + (e.content.size() + kBlock - 1) / kBlock * kBlock;
  std::string tar(total, '\0');
  char* at = tar.data();
  for (const Entry& e : entries) {
    putHeader(at, e.name, e.content.size());
    at += kBlock;
    if (!e.content.empty()) std::memcpy(at, e.content.data(), e.content.size());
    at += (e.content.size() + kBlock - 1) / kBlock * kBlock;
  }
  return tar;
}

void writeArchive(std::ostream& out, const std::vector<Entry>& entries) {
  // The archive's pieces (headers, contents, zero padding) are deflated where they lie, and the
  // output leaves in chunks: no copy of the whole archive or of its compressed form is made.
  z_stream z{};
  // Window bits of 15 plus 16 select a gzip wrapper instead of a zlib one; level 1 favours speed.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw TracedError("gzip: deflateInit failed");
  std::vector<char> chunk(256 * 1024);
  auto drain = [&](const char* data, std::size_t size, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      int status = deflate(&z, flush);
      if (status == Z_STREAM_ERROR) {
        deflateEnd(&z);
        throw TracedError("gzip: deflate failed");
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size() - z.avail_out));
      // A full output chunk may mean that more is waiting, so deflate is called again until it
      // leaves room. When finishing, only Z_STREAM_END shows that the gzip trailer is out as well.
      if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_out != 0) return;
    }
  };
  static const char zeros[2 * kBlock] = {};
  for (const Entry& e : entries) {
    char header[kBlock] = {};
    putHeader(header, e.name, e.content.size());
    drain(header, kBlock, Z_NO_FLUSH);
    // Pieces are deflated at most 1 GiB at a time: avail_in counts in 32 bits.
    for (std::size_t at = 0; at < e.content.size(); at += std::size_t{1} << 30) {
      drain(e.content.data() + at, std::min(e.content.size() - at, std::size_t{1} << 30), Z_NO_FLUSH);
    }
    // 3 bytes need 509 zeros. A content that ends on a block boundary needs none, and draining
    // nothing is harmless, as only Z_STREAM_ERROR counts as a failure.
    drain(zeros, (kBlock - e.content.size() % kBlock) % kBlock, Z_NO_FLUSH);
  }
  drain(zeros, 2 * kBlock, Z_FINISH);
  deflateEnd(&z);
  out.flush();
  // The stream keeps its failure state, so one test after the flush covers every write above.
  if (!out) throw TracedError("write failed");
}

ArchiveReader::ArchiveReader(std::istream& in) : in_(in), input_(kInputChunk) {
  if (inflateInit2(&z_, 15 + 16) != Z_OK) throw TracedError("gzip: inflateInit failed");
  // The magic and method of the gzip header, checked before anything is inflated.
  char magic[3] = {};
  in_.read(magic, 3);
  std::size_t got = static_cast<std::size_t>(in_.gcount());
  // These bytes have already left the stream; they are handed to inflate as its first input so
  // that it sees the whole gzip header.
  std::memcpy(input_.data(), magic, got);
  z_.next_in = reinterpret_cast<Bytef*>(input_.data());
  z_.avail_in = static_cast<uInt>(got);
  if (in_.bad()) {
    // The destructor does not run when a constructor throws, so the inflate state is released by
    // hand.
    inflateEnd(&z_);
    throw TracedError("read failed");
  }
  if (got < 3 || magic[0] != '\x1f' || magic[1] != '\x8b' || magic[2] != 8) {
    inflateEnd(&z_);
    throw TracedError("gzip: invalid header");
  }
}

ArchiveReader::~ArchiveReader() { inflateEnd(&z_); }

// Gives between 1 and `n` bytes, with `n` above 0, and 0 only at the end of the last gzip member.
// It returns as soon as a call yields some output, so callers must loop for more.
std::size_t ArchiveReader::inflateSome(char* out, std::size_t n) {
  z_.next_out = reinterpret_cast<Bytef*>(out);
  z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
  uInt asked = z_.avail_out;
  while (!streamEnded_ && z_.avail_out == asked) {
    if (z_.avail_in == 0) {
      in_.read(input_.data(), static_cast<std::streamsize>(input_.size()));
      if (in_.bad()) throw TracedError("read failed");
      z_.next_in = reinterpret_cast<Bytef*>(input_.data());
      z_.avail_in = static_cast<uInt>(in_.gcount());
      // The input is used up while a member is still open, so the file was cut.
      if (z_.avail_in == 0) unexpectedEOF();
    }
    int status = inflate(&z_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      // Another gzip member may follow, as concatenated files have it.
      if (z_.avail_in == 0) {
        in_.peek();
        if (!in_.good()) {
          streamEnded_ = true;
          break;
        }
      }
      // The reset leaves the unread input in place, so the next member starts at the very next
      // byte.
      inflateReset(&z_);
      continue;
    }
    if (status == Z_DATA_ERROR) throw TracedError(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    // Z_BUF_ERROR only means that no progress was possible yet; the loop fetches more input.
    if (status != Z_OK && status != Z_BUF_ERROR) throw TracedError("gzip: inflate failed");
  }
  return asked - z_.avail_out;
}

// Fills all `n` bytes, or gives false when the data ends before the first one. An end in between
// is an error, which lets next tell a clean end from a cut block.
bool ArchiveReader::read(char* out, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    std::size_t got = inflateSome(out + have, n - have);
    if (got == 0) {
      if (have == 0) return false;
      unexpectedEOF();
    }
    have += got;
  }
  return true;
}

void ArchiveReader::skip(std::uint64_t n) {
  std::array<char, 16 * 1024> sink;
  while (n > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
    if (!read(sink.data(), step)) unexpectedEOF();
    n -= step;
  }
}

std::optional<std::string> ArchiveReader::next() {
  // Moves past what the caller did not take of the previous entry, so that reading resumes at a
  // header.
  skip(left_ + padding_);
  left_ = padding_ = 0;
  std::optional<std::string> longName;
  std::optional<std::string> paxPath;
  std::optional<std::uint64_t> paxSize;
  for (;;) {
    alignas(8) char block[kBlock];
    // An archive that stops at a header boundary without its zero blocks is taken as ended.
    if (!read(block, kBlock)) return std::nullopt;
    auto bytes = reinterpret_cast<const unsigned char*>(block);
    if (std::all_of(bytes, bytes + kBlock, [](unsigned char b) { return b == 0; })) {
      // A zero block ends the archive if another one or the end of the data follows; anything else
      // after it is refused.
      if (!read(block, kBlock)) return std::nullopt;
      if (std::all_of(bytes, bytes + kBlock, [](unsigned char b) { return b == 0; })) return std::nullopt;
      badHeader();
    }
    std::uint64_t stored = parseNumber(block + 148, 8);
    if (stored != headerSum(bytes) && static_cast<std::int64_t>(stored) != signedHeaderSum(bytes)) badHeader();
    std::uint64_t size = parseNumber(block + 124, 12);
    char type = block[156];
    // These records describe a later header. Their data is read even where it is unused, as for
    // 'K' and 'g', to reach that header.
    if (type == 'x' || type == 'L' || type == 'K' || type == 'g') {
      if (size > kMaxSpecial) throw TracedError("tar: header field too long");
      std::string data(static_cast<std::size_t>(size), '\0');
      if (size > 0 && !read(data.data(), data.size())) unexpectedEOF();
      skip((kBlock - size % kBlock) % kBlock);
      if (type == 'x') parsePax(data, paxPath, paxSize);
      if (type == 'L') longName = cString(data.data(), data.size());
      continue;
    }
    std::string name = cString(block, 100);
    bool ustar = std::memcmp(block + 257, "ustar\0" "00", 8) == 0;
    // Only the POSIX mark with version "00" gives bytes 345 on the meaning of a name prefix; GNU's
    // own header uses them differently.
    if (ustar && block[345] != '\0') name = cString(block + 345, 155) + "/" + name;
    if (longName) name = *longName;
    // The order sets the precedence: a pax path beats a GNU long name, which beats the header's
    // name.
    if (paxPath) name = *paxPath;
    if (paxSize) size = *paxSize;
    left_ = size;
    // Derived after a pax size has replaced the header's: 1000 bytes leave 24 of padding.
    padding_ = (kBlock - size % kBlock) % kBlock;
    return name;
  }
}

// Gives what is left of the current entry, so a second call gives an empty string. The padding
// stays for next to skip.
std::string ArchiveReader::content() {
  std::string data;
  // Room for the size the header gives, up to a bound: address space only, so a false size
  // costs nothing before the data ends, while a true one is never moved as it grows.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(left_, std::uint64_t{256} << 20)));
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  while (left_ > 0) {
    // Grows by at most 1 MiB before each read, so a false size fails soon after the real data
    // ends.
    std::size_t step = static_cast<std::size_t>(std::min(left_, kStep));
    std::size_t at = data.size();
    data.resize(at + step);
    if (!read(data.data() + at, step)) unexpectedEOF();
    left_ -= step;
  }
  return data;
}

}  // namespace rankbag::internal
