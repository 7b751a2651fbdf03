/*
 * Mounts the upload and download routes on the process-wide route table and starts a thread that
 * deletes stale files from the store. The settings are copied into the upload handler's
 * configuration at install time, and logging and the token check reach it as callbacks. The check
 * turns an exception into a refusal text, so an empty result means the token was accepted. Sweeps
 * run on their own thread, beside the requests.
 */
#include "trov/distribution/upload.h"

#include "fileway/handler.h"
#include "kestlib/reply.h"
#include "logra/catch.h"
#include "platform/httpd/request.h"
#include "trov/access/tokens.h"
#include "trov/conf.h"
#include "trov/log.h"
#include "trov/upload_store.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace trov {

namespace {

namespace fs = std::filesystem;
using platform::httpd::Request;
using platform::httpd::ResponseWriter;

// The background sweep of the store: one pass at once, then one per interval, each guarded so
// that a failure is logged and the task goes on.
class StoreSweeper {
 public:
  explicit StoreSweeper(std::string store) : store_(std::move(store)), thread_([this] { run(); }) {}
  ~StoreSweeper() {
    {
      // The flag changes under the mutex so that the notification cannot fall between the thread's
      // test of it and its sleep, which would hold up the join for as much as an interval.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StoreSweeper(const StoreSweeper&) = delete;
  StoreSweeper& operator=(const StoreSweeper&) = delete;

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      logra::Catch([&] { sweepStore(store_, fs::file_time_type::clock::now()); }, nullptr, "task", "upload sweep");
      lock.lock();
      wake_.wait_for(lock, kStoreSweepInterval, [&] { return stopping_; });
    }
  }

  std::string store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Declared last, so that the mutex, the condition variable and the flag exist before run() uses
  // them.
  std::thread thread_;
};

}  // namespace

std::size_t sweepStore(const std::string& store, fs::file_time_type now) {
  std::size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(store)) {
    std::error_code ec;
    // is_regular_file follows links and accepts a link to a file, so links need the second test to
    // be left alone.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    auto modified = entry.last_write_time(ec);
    // At an age of exactly 24 h the file goes; one whose time cannot be read stays.
    if (ec || now - modified < kStoreFileLifetime) continue;
    if (fs::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

std::optional<std::string> checkUploadToken(const std::string& token) {
  try {
    chkToken(token);
    return std::nullopt;
  } catch (...) {
    logra::Catch(std::current_exception(), nullptr, "api", "/api/upload");
    return kestlib::Reply(401, "0", "无有效访问令牌").what();
  }
}

void installUploadHandler() {
  auto& routes = platform::httpd::defaultRouter();
  fileway::Config settings{.CORS = cfg.Upload.CORS, .Limit = cfg.Upload.Limit, .Queue = cfg.Upload.Queue,
                           .Store = uploadStoreRoot()};
  auto upload = fileway::NewHandler(
      settings,
      [](const std::string& line) { logger(std::string_view(line).substr(0, line.find_last_not_of('\n') + 1)); },
      [](const std::string& token, const Request&) { return checkUploadToken(token); });
  routes.mount("/api/upload", upload.route(), upload.routeOptions());
  routes.mount("/dl/", downloadHandler(uploadStoreRoot()));
  // Lives as long as the process.
  static StoreSweeper sweeper(uploadStoreRoot());
}

}  // namespace trov
