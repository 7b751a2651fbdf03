#include "trov/distribution/upload.h"

#include "logra/catch.h"
#include "platform/httpd/request.h"
#include "trov/conf.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace trov {

namespace {

namespace fs = std::filesystem;
using platform::httpd::Request;
using platform::httpd::ResponseWriter;

// Types that a browser shows or saves without running anything; every other file, HTML and
// scripts among them, goes out as bytes, so that an uploaded page cannot act on this origin.
std::string downloadType(const std::string& path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".apk", "application/vnd.android.package-archive"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".tar", "application/x-tar"},
      {".txt", "text/plain; charset=utf-8"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".zip", "application/zip"},
  };
  std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(last.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto found = types.find(extension);
  return found == types.end() ? "application/octet-stream" : found->second;
}

void serveDownload(const std::string& store, ResponseWriter& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    platform::httpd::plainText(w, 405, "405 method not allowed");
    return;
  }
  constexpr std::string_view kPrefix = "/dl/";
  std::string_view rest = std::string_view(r.path).substr(std::min(r.path.size(), kPrefix.size()));
  // A rooted path cleans to one that no ".." leads above the store.
  std::string file = store + platform::httpd::cleanPath("/" + std::string(rest));
  std::error_code ec;
  if (file.find('\0') != std::string::npos || !fs::is_regular_file(file, ec)) {
    // Folders are not listed: the names in the store are not public.
    platform::httpd::plainText(w, 404, "404 page not found");
    return;
  }
  w.header().set("Content-Type", downloadType(file));
  w.header().set("X-Content-Type-Options", "nosniff");
  try {
    w.writeFile(file);
  } catch (const platform::httpd::FileError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      platform::httpd::plainText(w, 404, "404 page not found");
    } else if (e.code() == std::errc::permission_denied) {
      platform::httpd::plainText(w, 403, "403 Forbidden");
    } else {
      throw;
    }
  }
}

// The background sweep of the store: one pass at once, then one per interval, each guarded so
// that a failure is logged and the task goes on.
class StoreSweeper {
 public:
  explicit StoreSweeper(std::string store) : store_(std::move(store)), thread_([this] { run(); }) {}
  ~StoreSweeper() {
    {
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
  std::thread thread_;
};

}  // namespace

platform::httpd::HandlerFunc downloadHandler(std::string store) {
  return [store = std::move(store)](ResponseWriter& w, Request& r) { serveDownload(store, w, r); };
}

std::size_t sweepStore(const std::string& store, fs::file_time_type now) {
  std::size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(store)) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    auto modified = entry.last_write_time(ec);
    if (ec || now - modified < kStoreFileLifetime) continue;
    if (fs::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

void installUploadHandler() {
  auto& routes = platform::httpd::defaultRouter();
  routes.mount("/api/upload", [](ResponseWriter& w, Request&) { platform::httpd::plainText(w, 501, "not implemented"); });
  routes.mount("/dl/", downloadHandler(cfg.Upload.Store));
  // Lives as long as the process.
  static StoreSweeper sweeper(cfg.Upload.Store);
}

}  // namespace trov
