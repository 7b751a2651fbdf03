/*
 * Makes directories, reads whole files, tests for entries and replaces a file through a temporary
 * one, raising failures through one helper that builds the message. A replacement takes the turn
 * of its temporary path from a process-wide table, writes, closes and renames, and gives the turn
 * back when its scope ends, by return or by exception. That table, behind one mutex, is the only
 * state the calls share.
 */
#include "trov/devices/files.h"

#include "platform/stack/stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace trov::files {

namespace {

// Takes the error number as an argument because several callers run close or unlink first, and
// those may overwrite errno.
[[noreturn]] void raise(std::string_view call, const std::string& path, int err) {
  throw platform::stack::TracedError(std::string(call) + " " + path + ": " + std::strerror(err));
}

// The temporary paths being written now. Two writers of one path would truncate and write one
// file at once and rename a mix of both (or fail the second rename): they take turns instead.
class TempTurns {
 public:
  void take(const std::string& temp) {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return !busy_.contains(temp); });
    busy_.insert(temp);
  }
  void give(const std::string& temp) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(temp);
    }
    // One condition variable serves the waiters of all paths, so all are woken: a single wakeup
    // could go to a thread waiting for another path and leave the right one asleep.
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::unordered_set<std::string> busy_;
};

TempTurns& tempTurns() {
  static TempTurns turns;
  return turns;
}

// Holds the turn of one temporary path for its scope.
class TempTurn {
 public:
  explicit TempTurn(const std::string& temp) : temp_(temp) { tempTurns().take(temp_); }
  ~TempTurn() { tempTurns().give(temp_); }
  TempTurn(const TempTurn&) = delete;
  TempTurn& operator=(const TempTurn&) = delete;

 private:
  // A reference, so the string must outlive the turn; replaceFile declares its path before the
  // turn and thus destroys it after.
  const std::string& temp_;
};

}  // namespace

void makeDirs(const std::filesystem::path& dir) {
  std::string path = dir.string();
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    raise("mkdir", path, ENOTDIR);
  }
  // Only a missing parent is worth the recursion. It ends at a path without a parent or at the
  // root, which is its own parent.
  if (err != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) raise("mkdir", path, err);
  makeDirs(dir.parent_path());
  // Another thread or process may have made the directory since the first try, so EEXIST counts as
  // success here.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) raise("mkdir", path, errno);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise("open", path, errno);
  std::string content;
  struct stat st;
  // The size only spares reallocations; the loop reads to the end of the file even if it has grown
  // or shrunk since.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      raise("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is missing still counts as an entry.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  raise("stat", path, errno);
}

void replaceFile(const std::string& path, std::string_view suffix, std::string_view content,
                 const std::function<void()>& beforeClose) {
  std::string temp = path + std::string(suffix);
  TempTurn turn(temp);
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) raise("open", temp, errno);
  try {
    // A write may take only part of the bytes, so each round goes on from `done`; empty content
    // writes nothing and leaves an empty file.
    for (std::size_t done = 0; done < content.size();) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) raise("write", temp, errno);
      done += static_cast<std::size_t>(n);
    }
    if (beforeClose) beforeClose();
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Some file systems report a failed write only at close, so the rename waits for its result.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    raise("close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    raise("rename", temp, err);
  }
}

}  // namespace trov::files
