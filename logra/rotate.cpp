#include "logra/rotate.h"

#include "logra/housekeeper.h"
#include "logra/record_queue.h"
#include "logra/log.h"
#include "logra/rotated_files.h"

#include "platform/stack/stack.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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

// Opened for reading too: the last byte of a file tells whether it ends inside a record.
int openActive(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Whether the file `fd` ends inside a record: it is not empty and its last byte is no line end
// (a write cut short by a full disk, or by a crash of the process that wrote it).
bool endsInsideRecord(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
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
      : dir_(std::move(dir)), split_(split), clock_(std::move(clock)), housekeeper_(keep),
        writer_([this] { writeLoop(); }) {}

  // Writes every record queued so far, then closes the files.
  ~RotatedFiles() override {
    queue_.close();
    writer_.join();
    for (auto& [base, file] : files_) {
      if (file.fd >= 0) ::close(file.fd);
    }
  }

  // Renders the record on the calling thread and queues its text for the writer, so that the
  // caller never waits for the disk nor, unless the queue is full, for another thread.
  void Emit(LogItem& item) override {
    std::string base = "log";
    if (auto named = item.Attr.find("basename"); named != item.Attr.end()) {
      if (const auto* text = named->second.text()) {
        std::string wanted = trimmed(*text);
        if (!wanted.empty()) base = std::move(wanted);
      }
      item.Attr.erase(named);
    }
    // Only a handler being destroyed refuses; its record still reaches standard error.
    if (!queue_.push(std::move(base), render(item))) writeStderr(render(item));
  }

  void Sync() override { queue_.sync(); }

 private:
  struct ActiveFile {
    std::string path;
    int fd = -1;
    std::int64_t size = 0;  // as of the last fstat, plus what was written since
    // The last byte in the file is no line end: the next record goes on a new line, so that it
    // is never glued onto the remains of a record cut short.
    bool insideRecord = false;
  };
  struct LastRotation {
    std::string stamp;
    unsigned counter = 0;
  };

  void writeLoop() {
    for (;;) {
      RecordQueue::Batch batch = queue_.take();
      if (batch.records.empty()) break;
      try {
        writeBatch(batch.records);
      } catch (...) {
        // Out of memory while gathering: the batch is lost, the writer goes on.
        onErr("write: a batch of " + std::to_string(batch.records.size()) + " records failed");
      }
      queue_.written(batch);
    }
    queue_.writerEnded();
  }

  // Writes the records in order, one writev per file and run of records, rotating a file right
  // after the record that brings it to the split size.
  void writeBatch(std::vector<RecordQueue::Record>& records) {
    std::map<std::string, std::vector<iovec>> runs;  // by base name: texts not yet written
    std::set<std::string> sized;                     // files whose size was read in this batch
    for (auto& record : records) {
      if (record.text.empty()) continue;  // a record whose rendering failed at once
      ActiveFile* file = active(record.base, sized);
      if (file == nullptr) continue;  // reported; the record is dropped, the next one tries again
      auto& run = runs[record.base];
      run.push_back(iovec{record.text.data(), record.text.size()});
      file->size += static_cast<std::int64_t>(record.text.size());
      if (file->size < split_) continue;
      writeRun(*file, run);
      rotate(record.base, *file);
      sized.erase(record.base);
    }
    for (auto& [base, run] : runs) {
      if (run.empty()) continue;
      auto found = files_.find(base);
      if (found != files_.end()) writeRun(found->second, run);
    }
  }

  // The open file of `base`, opened when needed; its size read once per batch, so that a file
  // changed by someone else still rotates at the right size.
  ActiveFile* active(const std::string& base, std::set<std::string>& sized) {
    auto found = files_.find(base);
    if (found == files_.end() || found->second.fd < 0) {
      std::string path = (dir_ / base).lexically_normal().string();
      std::error_code ec;
      fs::create_directories(fs::path(path).parent_path(), ec);
      if (ec) {
        onErr("mkdir " + fs::path(path).parent_path().string() + ": " + ec.message());
        return nullptr;
      }
      int fd = openActive(path);
      if (fd < 0) {
        onErr("open " + path + ": " + errnoText(errno));
        return nullptr;
      }
      found = files_.insert_or_assign(base, ActiveFile{path, fd, 0, endsInsideRecord(fd)}).first;
      sized.erase(base);
    }
    ActiveFile& file = found->second;
    if (sized.insert(base).second) {
      struct stat st;
      if (::fstat(file.fd, &st) == 0) {
        file.size = st.st_size;
      } else {
        onErr("stat " + file.path + ": " + errnoText(errno));
      }
    }
    return &file;
  }

  // Writes the texts of `run` (none of them empty) and empties it; a line end goes first when
  // the file ends inside a record. A write error is ignored, as for a single record: what did
  // not go out is lost, and the file is marked when it now ends inside a record.
  static void writeRun(ActiveFile& file, std::vector<iovec>& run) {
    static const char kLineEnd = '\n';
    if (file.insideRecord) run.insert(run.begin(), iovec{const_cast<char*>(&kLineEnd), 1});
    std::size_t at = 0;
    while (at < run.size()) {
      int count = static_cast<int>(std::min<std::size_t>(run.size() - at, IOV_MAX));
      ssize_t n = ::writev(file.fd, run.data() + at, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A short write: skip what went out, then go on with the rest.
      auto left = static_cast<std::size_t>(n);
      while (at < run.size() && left >= run[at].iov_len) left -= run[at++].iov_len;
      const char* last;
      if (left > 0) {
        last = static_cast<const char*>(run[at].iov_base) + left - 1;
        run[at].iov_base = static_cast<char*>(run[at].iov_base) + left;
        run[at].iov_len -= left;
      } else {
        last = static_cast<const char*>(run[at - 1].iov_base) + run[at - 1].iov_len - 1;
      }
      file.insideRecord = *last != '\n';
    }
    run.clear();
  }

  // Renames the file of `base`, which has reached the split size, and hands it to the
  // housekeeper; the next record of `base` opens a new active file. After a failed rename the
  // active path is opened again, so that later records are not written to the closed
  // descriptor; when that fails too the next record tries again.
  void rotate(const std::string& base, ActiveFile& file) {
    // Linux releases the descriptor even when close reports an error.
    if (::close(file.fd) != 0) onErr("close " + file.path + ": " + errnoText(errno));
    file.fd = -1;
    if (!renameToFreeName(file.path)) {
      file.fd = openActive(file.path);
      if (file.fd < 0) {
        onErr("open " + file.path + ": " + errnoText(errno));
      } else {
        file.insideRecord = endsInsideRecord(file.fd);
      }
      return;
    }
    housekeeper_.handOver(file.path);
    files_.erase(base);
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
  // Touched by the writer thread only.
  std::map<std::string, ActiveFile> files_;          // by base name
  std::map<std::string, LastRotation> lastRotation_;  // by active path
  Housekeeper housekeeper_;
  RecordQueue queue_;
  std::thread writer_;  // last: starts once the members above exist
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

void Setup(const std::string& dir, std::int64_t split, int keep) {
  SetOutput(RotatedHandler(dir, split, keep));
  // Returning from main, or exit() after a failed start, still writes every record first.
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit([] { Sync(); }); });
}

}  // namespace logra
