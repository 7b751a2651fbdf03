#include "logra/rotate.h"

#include "logra/housekeeper.h"
#include "logra/log.h"
#include "logra/rotated_files.h"

#include "platform/stack/stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace logra {
namespace internal {
namespace {

constexpr std::int64_t kDefaultSplit = 10485760;
constexpr int kDefaultKeep = 10;
// Rotations of one file within one second that find a free name; beyond that something else
// is filling the directory with names.
constexpr unsigned kMaxCounter = 100000;

std::string errnoText(int err) { return std::generic_category().message(err); }

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int openActive(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

class RotatedFiles final : public Handler {
 public:
  RotatedFiles(fs::path dir, std::int64_t split, int keep, Clock clock)
      : dir_(std::move(dir)), split_(split), clock_(std::move(clock)), housekeeper_(keep) {}

  ~RotatedFiles() override {
    for (auto& [base, file] : files_) ::close(file.fd);
  }

  void Emit(LogItem& item) override {
    std::lock_guard lock(mutex_);
    std::string base = "log";
    if (auto named = item.Attr.find("basename"); named != item.Attr.end()) {
      if (const auto* text = named->second.text()) {
        std::string wanted = trimmed(*text);
        if (!wanted.empty()) base = std::move(wanted);
      }
    }
    auto found = files_.find(base);
    if (found == files_.end()) {
      std::string path = (dir_ / base).lexically_normal().string();
      std::error_code ec;
      fs::create_directories(fs::path(path).parent_path(), ec);
      if (ec) {
        onErr("mkdir " + fs::path(path).parent_path().string() + ": " + ec.message());
        return;
      }
      int fd = openActive(path);
      if (fd < 0) {
        onErr("open " + path + ": " + errnoText(errno));
        return;
      }
      found = files_.emplace(base, ActiveFile{path, fd}).first;
    }
    item.Attr.erase("basename");
    writeAll(found->second.fd, render(item));
    if (rotate(found->second) || found->second.fd < 0) files_.erase(found);
  }

 private:
  struct ActiveFile {
    std::string path;
    int fd;
  };
  struct LastRotation {
    std::string stamp;
    unsigned counter = 0;
  };

  // Renames `file` when it has reached the split size; tells whether it did. After a failed
  // rename the active path is opened again, so that later records are not written to the
  // closed descriptor; when that fails too the descriptor is left at -1.
  bool rotate(ActiveFile& file) {
    struct stat st;
    if (::fstat(file.fd, &st) != 0) {
      onErr("stat " + file.path + ": " + errnoText(errno));
      return false;
    }
    if (st.st_size < split_) return false;
    // Linux releases the descriptor even when close reports an error.
    if (::close(file.fd) != 0) onErr("close " + file.path + ": " + errnoText(errno));
    file.fd = -1;
    if (!renameToFreeName(file.path)) {
      file.fd = openActive(file.path);
      if (file.fd < 0) onErr("open " + file.path + ": " + errnoText(errno));
      return false;
    }
    housekeeper_.handOver(file.path);
    return true;
  }

  // Renames `path` to its rotated name, never onto an existing rotated file or archive: a
  // second rotation in one second takes the next counter suffix.
  bool renameToFreeName(const std::string& path) {
    std::string stamp = rotationStamp(clock_());
    LastRotation& last = lastRotation_[path];
    unsigned counter = last.stamp == stamp ? last.counter + 1 : 0;
    for (; counter < kMaxCounter; ++counter) {
      std::string target = path + "." + stamp + (counter > 0 ? "_" + std::to_string(counter) : "");
      if (pathExists(target + ".gz")) continue;
      int err = 0;
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        last = LastRotation{stamp, counter};
        return true;
      }
      err = errno;
      if (err == EEXIST) continue;
      if (err == EINVAL || err == ENOSYS) {
        // A file system without no-replace renames: check, then rename.
        if (pathExists(target)) continue;
        if (::rename(path.c_str(), target.c_str()) == 0) {
          last = LastRotation{stamp, counter};
          return true;
        }
        err = errno;
      }
      onErr("rename " + path + " " + target + ": " + errnoText(err));
      return false;
    }
    onErr("rename " + path + ": no free name for " + stamp);
    return false;
  }

  const fs::path dir_;
  const std::int64_t split_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<std::string, ActiveFile> files_;          // by base name
  std::map<std::string, LastRotation> lastRotation_;  // by active path
  Housekeeper housekeeper_;
};

}  // namespace

std::string rotationStamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm local{};
  localtime_r(&t, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::optional<RotatedName> parseRotatedName(std::string_view base, std::string_view name) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') return std::nullopt;
  std::string_view rest = name.substr(base.size() + 1);
  RotatedName parsed;
  if (rest.ends_with(".gz")) {
    parsed.archive = true;
    rest.remove_suffix(3);
  }
  // yyyyMMdd_HHmmss
  if (rest.size() < 15 || !allDigits(rest.substr(0, 8)) || rest[8] != '_' || !allDigits(rest.substr(9, 6))) {
    return std::nullopt;
  }
  parsed.stamp = std::string(rest.substr(0, 15));
  rest.remove_prefix(15);
  if (!rest.empty()) {
    std::string_view digits = rest.substr(1);
    if (rest[0] != '_' || !allDigits(digits) || digits.size() > 9 || digits[0] == '0') return std::nullopt;
    parsed.counter = static_cast<unsigned>(std::stoul(std::string(digits)));
  }
  return parsed;
}

std::shared_ptr<Handler> rotatedHandler(const std::string& dir, std::int64_t split, int keep, Clock clock) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) throw platform::stack::TracedError("logra: log directory '" + dir + "': " + ec.message());
  fs::create_directories(absolute, ec);
  if (ec) throw platform::stack::TracedError("logra: mkdir " + absolute.string() + ": " + ec.message());
  if (!fs::is_directory(absolute, ec)) {
    throw platform::stack::TracedError("logra: mkdir " + absolute.string() + ": not a directory");
  }
  return std::make_shared<RotatedFiles>(absolute.lexically_normal(), split > 0 ? split : kDefaultSplit,
                                        keep > 0 ? keep : kDefaultKeep, std::move(clock));
}

}  // namespace internal

std::shared_ptr<Handler> RotatedHandler(const std::string& dir, std::int64_t split, int keep) {
  return internal::rotatedHandler(dir, split, keep, [] { return std::chrono::system_clock::now(); });
}

void Setup(const std::string& dir, std::int64_t split, int keep) { SetOutput(RotatedHandler(dir, split, keep)); }

}  // namespace logra
