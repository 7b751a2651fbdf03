/*
 * Compresses rotated log files and deletes the oldest archives on a background thread. `handOver`
 * only queues the path of an active log file; `run` takes paths off one at a time and `pass` does
 * the work on that path's directory. The queue and the stop flag are shared between threads and
 * guarded by `mutex_`, which is not held during a pass. Destruction waits until the queued paths
 * are done.
 */
#include "logra/housekeeper.h"

#include "logra/callstack.h"
#include "logra/log.h"
#include "logra/rotated_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace logra::internal {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Compresses `rotated` into `archive` at level 1 and deletes `rotated`; on failure reports it
// and keeps `rotated`, whose partial archive the next pass overwrites.
bool compress(const fs::path& rotated, const fs::path& archive) {
  int in = ::open(rotated.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    onErr("open " + rotated.string() + ": " + errnoText(errno));
    return false;
  }
  int out = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    onErr("create " + archive.string() + ": " + errnoText(errno));
    ::close(in);
    return false;
  }
  // From here `gz` owns `out`, which must not be closed separately; if the call fails, ownership
  // stays here.
  gzFile gz = gzdopen(out, "wb1");
  if (gz == nullptr) {
    onErr("gzip " + archive.string() + ": out of memory");
    ::close(out);
    ::close(in);
    return false;
  }
  std::string failure;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read " + rotated.string() + ": " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int code = 0;
      // The message has to be fetched before `gzclose`, which frees the stream.
      failure = "gzip " + archive.string() + ": " + gzerror(gz, &code);
      break;
    }
  }
  // Closing flushes the last compressed data, so a full disk may show only now. The result must be
  // checked before `rotated` is deleted.
  int closed = gzclose(gz);  // also closes `out`
  if (failure.empty() && closed != Z_OK) failure = "close " + archive.string() + ": gzip error " + std::to_string(closed);
  if (::close(in) != 0 && failure.empty()) failure = "close " + rotated.string() + ": " + errnoText(errno);
  if (!failure.empty()) {
    onErr(failure);
    return false;
  }
  ::unlink(rotated.c_str());
  return true;
}

}  // namespace

void onErr(const std::string& what) {
  std::string text = "ERROR: logra: " + what + "\n";
  for (const auto& frame : Callstack()) text += "   " + frame + "\n";
  writeStderr(text);
}

// The thread may enter `run` at once, so `thread_` has to be declared after the members that `run`
// uses.
Housekeeper::Housekeeper(int keep) : keep_(keep), thread_([this] { run(); }) {}

Housekeeper::~Housekeeper() {
  {
    // Setting the flag under the lock keeps it from slipping in between the worker's check and its
    // sleep, which would lose the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Housekeeper::handOver(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // A pass not yet begun covers every file rotated before it begins.
    if (std::find(pending_.begin(), pending_.end(), path) == pending_.end()) pending_.push_back(path);
  }
  wake_.notify_one();
}

void Housekeeper::run() {
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // An empty queue after the wait means a stop was asked for. With paths still queued the loop
      // goes on, so a stop drops none of them.
      if (pending_.empty()) return;
      // The path leaves the queue before its pass, so a file rotated meanwhile can queue it again.
      path = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      pass(path);
    } catch (...) {
      // Housekeeping never ends the task; the next rotation brings another pass.
    }
  }
}

void Housekeeper::pass(const std::string& path) const {
  fs::path active(path);
  fs::path dir = active.parent_path();
  std::string base = active.filename().string();
  using Key = std::pair<std::string, unsigned>;
  std::map<Key, std::string> archives;  // in order of age: by time stamp, then counter
  // Gathered first and compressed after the scan, because compressing adds and removes entries in
  // the directory being read.
  std::vector<std::pair<Key, std::string>> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto parsed = parseRotatedName(base, name);
    if (!parsed) continue;
    Key key{parsed->stamp, parsed->counter};
    if (parsed->archive) {
      archives[key] = name;
    } else {
      rotated.emplace_back(key, name);
    }
  }
  for (const auto& [key, name] : rotated) {
    if (compress(dir / name, dir / (name + ".gz"))) archives[key] = name + ".gz";
  }
  // Leaves at most `keep_` - 1 archives: with `keep_` 3 and four archives, two are removed. The
  // entry is erased even if the file could not be deleted, so the loop ends.
  while (!archives.empty() && archives.size() >= static_cast<std::size_t>(keep_)) {
    fs::remove(dir / archives.begin()->second, ec);
    archives.erase(archives.begin());
  }
}

}  // namespace logra::internal
