#include "fileway/internal/receive.h"

#include "fileway/exception.h"

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"

#include <fmt/printf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

namespace fileway::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 256 << 10;
// The wait for a finished file to show in the store: checks 100 ms apart.
constexpr int kStoredChecks = 600;
constexpr auto kStoredPause = std::chrono::milliseconds(100);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes the descriptor, giving the error of close().
  std::error_code close() {
    if (fd_ < 0) return {};
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? std::error_code() : lastError();
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

// The longest name a folder entry takes.
constexpr std::size_t kNameMax = 255;
// What a chunk's name adds to its file's: ".chunk_", "_of_" and two 19-digit numbers at most.
constexpr std::size_t kChunkSuffixMax = 7 + 19 + 4 + 19;
// What a temporary name adds to the name it stands for: "." before, "." and 12 hex digits after.
constexpr std::size_t kTempAffixes = 1 + 1 + 12;

// The stem of a name made of `name` and `extra` more bytes: `name` itself when the result fits
// a folder entry, else "~" and the hex SHA-256 of `name`, which keeps long names apart.
std::string stemOf(const std::string& name, std::size_t extra) {
  if (name.size() + extra <= kNameMax) return name;
  return "~" + platform::encoding::hexEncode(platform::crypto::sha256(name));
}

// The chunks of one file share one stem, whatever their numbers.
std::string chunkStem(const std::string& name) { return stemOf(name, kChunkSuffixMax); }

std::string chunkName(const std::string& name, std::int64_t index, std::int64_t count) {
  return fmt::sprintf("%s.chunk_%d_of_%d", chunkStem(name), index, count);
}

// A file written beside its place and renamed there at the end. Until the rename it is removed
// on every way out, so that a refusal or a failed write (a full disk) leaves no part of it.
class Temporary {
 public:
  // A fresh file in `folder`, named "." + the stem of `name` + a random suffix, for writing;
  // raises when it cannot be created.
  Temporary(const std::string& folder, const std::string& name) {
    const std::string stem = stemOf(name, kTempAffixes);
    for (;;) {
      std::string path = folder + "/." + stem + "." + platform::encoding::hexEncode(platform::crypto::randomBytes(6));
      fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd_.get() >= 0) {
        path_ = std::move(path);
        return;
      }
      if (errno != EEXIST) Assert(lastError(), "create %s", path);
    }
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file; raises when that fails.
  void close() { Assert(fd_.close(), "close %s", path_); }
  // Renames the file to `target`, replacing what lies there; the file is then kept. A rename
  // that finds the file gone counts as done: a parallel clean-up took the chunk folder with it,
  // and this request still reads it through its descriptor. Raises on other failures.
  void renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0 && errno != ENOENT) Assert(lastError(), "rename %s", target);
    path_.clear();
  }

 private:
  std::string path_;  // empty once renamed
  Fd fd_;
};

void writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t wrote = ::write(fd, data, n);
    if (wrote < 0 && errno == EINTR) continue;
    Assert(wrote < 0 ? lastError() : std::error_code(), "write %s", path);
    data += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
}

// Copies `content` into `out` (the file at `path`), feeding `digest` when given; gives the
// number of bytes copied. Spilled contents are read from their file, never through memory.
std::uint64_t copyContent(const Content& content, int out, const std::string& path, platform::crypto::Digest* digest) {
  if (content.fd < 0) {
    if (digest != nullptr) digest->update(content.bytes);
    writeAll(out, content.bytes.data(), content.bytes.size(), path);
    return content.bytes.size();
  }
  std::string buffer(kCopyBuffer, '\0');
  std::uint64_t done = 0;
  while (done < content.bytes.size()) {
    std::size_t want = std::min<std::uint64_t>(buffer.size(), content.bytes.size() - done);
    ssize_t n = ::pread(content.fd, buffer.data(), want, static_cast<off_t>(content.offset + done));
    if (n < 0 && errno == EINTR) continue;
    Assert(n < 0 ? lastError() : std::error_code(), "read the request body");
    Assert(n > 0, "read the request body: unexpected EOF");
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (digest != nullptr) digest->update(piece);
    writeAll(out, piece.data(), piece.size(), path);
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

// Appends the whole file `in` (from its start) to `out`; gives the bytes appended.
std::uint64_t appendFile(int in, int out, const std::string& from, const std::string& to) {
  std::string buffer(kCopyBuffer, '\0');
  std::uint64_t done = 0;
  for (;;) {
    ssize_t n = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    Assert(n < 0 ? lastError() : std::error_code(), "read %s", from);
    if (n == 0) return done;
    writeAll(out, buffer.data(), static_cast<std::size_t>(n), to);
    done += static_cast<std::uint64_t>(n);
  }
}

// The chunks 1 to `count` of `name` lying in `folder`, from one listing (a folder that is gone
// holds none), counting chunk `own` (0: none) as present.
struct Chunks {
  bool any = false;
  std::int64_t firstMissing = 1;  // `count` + 1 when none is missing
};

Chunks listChunks(const std::string& folder, const std::string& name, std::int64_t count, std::int64_t own = 0) {
  std::set<std::int64_t> present;
  if (own >= 1 && own <= count) present.insert(own);
  std::string prefix = chunkStem(name) + ".chunk_";
  std::string suffix = fmt::sprintf("_of_%d", count);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    it = fs::directory_iterator();
  }
  Assert(ec, "open %s", folder);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix)) {
      continue;
    }
    std::string_view digits(entry.data() + prefix.size(), entry.size() - prefix.size() - suffix.size());
    std::int64_t index = 0;
    auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (parsed != std::errc() || end != digits.data() + digits.size() || index < 1 || index > count) continue;
    if (chunkName(name, index, count) == entry) present.insert(index);
  }
  Assert(ec, "read %s", folder);
  Chunks out;
  out.any = !present.empty();
  while (present.contains(out.firstMissing)) ++out.firstMissing;
  return out;
}

// Joins the chunks 1 to `count` of `name` into the store; `own` is this request's chunk
// `ownIndex`, read from its descriptor so that a parallel request's clean-up cannot take it.
// Whatever ends the joining before the rename removes the file being joined.
Received assemble(const Config& cfg, const uploadArgs& args, const std::string& name, const std::string& folder,
                  int own) {
  Temporary out(cfg.Store, name);
  std::uint64_t size = 0;
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(cfg.Limit, 0));
  for (std::int64_t i = 1; i <= args.cnt; ++i) {
    std::string chunk = folder + "/" + chunkName(name, i, args.cnt);
    if (i == args.idx) {
      size += appendFile(own, out.fd(), chunk, out.path());
    } else {
      Fd in(::open(chunk.c_str(), O_RDONLY | O_CLOEXEC));
      // Another request's clean-up took the folder: the client sends this chunk again.
      if (in.get() < 0 && errno == ENOENT) return Received{100, std::to_string(i)};
      Assert(in.get() < 0 ? lastError() : std::error_code(), "open %s", chunk);
      size += appendFile(in.get(), out.fd(), chunk, out.path());
    }
    // Nothing past the limit is written, however many chunks follow.
    if (size > limit) return Received{413, "file too large"};
  }
  out.close();
  if (size == 0) return Received{400, "empty upload"};
  out.renameTo(cfg.Store + "/" + name);
  return Received{200, "0"};
}

// Receives `content` as chunk `idx` of `cnt` of `name`.
Received receiveChunk(const Config& cfg, const uploadArgs& args, const std::string& name, const Content& content,
                      const std::string& folder) {
  // Written beside its place and renamed there, so that a parallel request sending the same
  // chunk never reads a mix of both.
  Temporary file(folder, chunkName(name, args.idx, args.cnt));
  std::optional<platform::crypto::Digest> digest;
  if (!args.md5.empty()) digest.emplace(platform::crypto::Hash::MD5);
  std::uint64_t copied = copyContent(content, file.fd(), file.path(), digest ? &*digest : nullptr);
  if (args.size > 0 && copied != static_cast<std::uint64_t>(args.size)) return Received{400, "size mismatch"};
  if (digest && platform::encoding::hexEncode(digest->finish()) != args.md5) return Received{400, "md5 mismatch"};
  file.renameTo(folder + "/" + chunkName(name, args.idx, args.cnt));
  // This request's own chunk counts even when a parallel clean-up removed it meanwhile.
  Chunks chunks = listChunks(folder, name, args.cnt, args.idx);
  if (chunks.firstMissing <= args.cnt) return Received{100, std::to_string(chunks.firstMissing)};
  return assemble(cfg, args, name, folder, file.fd());
}

Received statusQuery(const Config& cfg, const uploadArgs& args, const std::string& folder) {
  const std::string& name = args.names.front();
  Chunks chunks = listChunks(folder, name, args.cnt);
  if (chunks.any) {
    if (chunks.firstMissing <= args.cnt) return Received{100, std::to_string(chunks.firstMissing)};
    // Every chunk lies here, yet no request finished with them (one ended while it joined them):
    // the client sends the last one again, and that request assembles the file.
    return Received{100, std::to_string(args.cnt)};
  }
  std::string path = cfg.Store + "/" + name;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return Received{404, "file not found"};
  Assert(file.get() < 0 ? lastError() : std::error_code(), "open %s", path);
  struct stat info {};
  Assert(::fstat(file.get(), &info) != 0 ? lastError() : std::error_code(), "stat %s", path);
  // Folders of the store are no uploaded files.
  if (!S_ISREG(info.st_mode)) return Received{404, "file not found"};
  if (!args.md5.empty() && args.cnt == 1 && args.idx == 1) {
    platform::crypto::Digest digest(platform::crypto::Hash::MD5);
    std::string buffer(kCopyBuffer, '\0');
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file.get(), buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      Assert(n < 0 ? lastError() : std::error_code(), "read %s", path);
      if (n == 0) break;
      digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += n;
    }
    if (platform::encoding::hexEncode(digest.finish()) != args.md5) return Received{400, "file md5 mismatch"};
  }
  return Received{200, ""};
}

bool stored(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Received receive(const Config& cfg, const uploadArgs& args, const std::string& folder, std::string& lastResult) {
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) Assert(lastError(), "create %s", folder);
  if (args.files.empty()) return statusQuery(cfg, args, folder);
  Received out;
  for (std::size_t i = 0; i < args.files.size(); ++i) {
    Received one = receiveChunk(cfg, args, args.names[i], args.files[i], folder);
    if (one.code != 100 && one.code != 200) {
      one.results = std::move(out.results);
      return one;
    }
    out.results.push_back(one.text);
    lastResult = one.text;
  }
  if (out.results.size() > 1) {
    out.code = 207;
    for (const auto& r : out.results) out.text += (out.text.empty() ? "" : ",") + r;
    return out;
  }
  if (out.results.front() != "0") {
    out.code = 100;
    out.text = out.results.front();
    return out;
  }
  std::string path = cfg.Store + "/" + args.names.front();
  for (int check = 0; check < kStoredChecks; ++check) {
    if (check > 0) std::this_thread::sleep_for(kStoredPause);
    if (stored(path)) return Received{200, "", std::move(out.results)};
  }
  return Received{504, "file processing timeout", std::move(out.results)};
}

}  // namespace fileway::internal
