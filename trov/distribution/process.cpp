#include "trov/distribution/process.h"

#include "kestlib/named_locks.h"
#include "platform/crypto/digest.h"
#include "platform/encoding/hex.h"
#include "platform/files/pending.h"
#include "platform/stack/stack.h"
#include "platform/zip/zip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace trov {
namespace {

namespace fs = std::filesystem;
using platform::stack::TracedError;

[[noreturn]] void refuse(const std::string& text) { throw TracedError(text, 1); }

std::string hexMD5(std::string_view data) { return platform::encoding::hexEncode(platform::crypto::md5(data)); }

// The lower-case hexadecimal MD5 of the content of the file at `path`.
std::string fileMD5(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TracedError(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  platform::crypto::Digest digest(platform::crypto::Hash::MD5);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw TracedError(fmt::format("read {}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return platform::encoding::hexEncode(digest.finish());
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Mode 0777 less the umask; a folder that exists keeps its mode (files "/dl/" serves must not
// become writable by every local user).
void makeFolder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw TracedError(fmt::format("mkdir {}: {}", path.string(), ec.message()));
}

// One package being processed: its names and folders, and the removal of the source and the
// temporary folder whatever the outcome.
struct Package {
  // The lock of the result path, released only after the clean-up below.
  std::optional<kestlib::NamedLocks::Held> held;
  fs::path source;
  std::string name;   // N
  std::string kind;
  bool archive = false;
  fs::path kindDir;   // dest/kind
  fs::path tagDir;    // dest/kind/tag
  fs::path result;    // dest/kind/N

  ~Package() {
    std::error_code ec;
    if (!tagDir.empty()) fs::remove_all(tagDir, ec);
    // unlink, never remove: a name like "" or ".." must not take a folder with it.
    ::unlink(source.c_str());
  }

  // Unpacks the archive into `into` and gives the count of files written.
  std::size_t unpack(const fs::path& into, std::uint64_t limit) const {
    makeFolder(into);
    return platform::zip::unzipFile(source.string(), into.string(), limit);
  }

  // The one file of a "ptt"-like package, unpacked or copied into the tag folder.
  fs::path single(std::uint64_t limit) const {
    fs::path file = tagDir / name;
    if (!archive) {
      makeFolder(tagDir);
      MoveFile(source.string(), file.string());
      return file;
    }
    std::size_t count = unpack(tagDir, limit);
    if (count != 1) refuse(fmt::format("无效的固件包，'{}.zip'包中只能包含一个文件", name));
    if (!fs::is_regular_file(file)) refuse(fmt::format("无效的固件包，'{}.zip'包中包含的文件和包名不一致", name));
    return file;
  }
};

kestlib::NamedLocks& processing() {
  static kestlib::NamedLocks locks;
  return locks;
}

}  // namespace

const re2::RE2& upgradePackagePattern() {
  static const re2::RE2 pattern("^(app|rom|ptt|rdt|ruod|vuod)_[0-9.]+(~[0-9.]+)?(~[0-9a-z]{1,32})?(.zip)?$");
  return pattern;
}

std::string ProcessUpload(const std::string& source, const std::string& dest, std::uint64_t unpackLimit) {
  Package p;
  p.source = source;
  const std::string file = p.source.filename().string();
  if (!re2::RE2::FullMatch(file, upgradePackagePattern())) refuse(fmt::format("'{}'无效的升级文件", file));
  p.archive = file.ends_with(".zip");
  p.name = p.archive ? file.substr(0, file.size() - 4) : file;
  p.kind = p.name.substr(0, p.name.find('_'));
  const std::string version = p.name.substr(p.name.find('_') + 1);
  const std::string tag = hexMD5(p.name).substr(0, 12);
  p.kindDir = fs::path(dest) / p.kind;
  p.result = p.kindDir / p.name;
  p.held.emplace(processing().lock({p.result.string()}));
  makeFolder(p.kindDir);
  p.tagDir = p.kindDir / tag;
  // A folder left by an interrupted run would otherwise add its files to this package.
  std::error_code ec;
  fs::remove_all(p.tagDir, ec);

  if (p.kind == "rom" || p.kind == "app") {
    if (!p.archive) refuse(fmt::format("'{}'无效的固件包", p.name));
    fs::path into = p.kind == "rom" ? p.tagDir / "rom" : p.tagDir / "app" / "bin";
    if (p.unpack(into, unpackLimit) == 0) refuse(fmt::format("无效的固件包，'{}.zip'包中不能为空包", p.name));
    platform::zip::zipFile(p.tagDir.string(), p.result.string());
  } else if (p.kind == "ptt" || p.kind == "rdt") {
    p.single(unpackLimit);
    platform::zip::zipFile(p.tagDir.string(), p.result.string());
  } else {
    if (p.kind == "vuod" && split(version, '~').size() != 3) refuse(fmt::format("'{}'无效的升级文件", p.name));
    fs::path one = p.archive ? p.single(unpackLimit) : p.source;
    if (p.kind == "vuod" && !fileMD5(one).starts_with(split(version, '~')[2])) {
      refuse(fmt::format("'{}'无效的升级文件", p.name));
    }
    MoveFile(one.string(), p.result.string());
  }
  return p.name;
}

void MoveFile(const std::string& source, const std::string& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw TracedError(fmt::format("open {}: {}", source, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  platform::files::PendingFile out(dest);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TracedError(fmt::format("read {}: {}", source, std::strerror(errno)));
    if (n == 0) break;
    for (const char* p = buffer; p < buffer + n;) {
      ssize_t put = ::write(out.fd(), p, static_cast<std::size_t>(buffer + n - p));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw TracedError(fmt::format("write {}: {}", dest, std::strerror(errno)));
      p += put;
    }
  }
  out.commit();
}

}  // namespace trov
