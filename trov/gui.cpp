#include "trov/gui.h"

#include "logra/catch.h"
#include "trov/log.h"
#include "platform/httpd/router.h"
#include "platform/stack/stack.h"
#include "trov/conf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

namespace trov {

std::map<std::string, std::string>& guiVersions() {
  // Never destroyed: requests may read it while the process exits.
  static auto* versions = new std::map<std::string, std::string>;
  return *versions;
}

namespace {

using platform::httpd::Request;
using platform::httpd::ResponseWriter;

constexpr std::string_view kAllow = "OPTIONS, GET, HEAD";

std::string trimmed(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The whole content of `path`; raises "open <path>: <reason>" or "read <path>: <reason>".
std::string readText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw platform::stack::TracedError("open " + path + ": " + std::strerror(errno));
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw platform::stack::TracedError("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The content type of an extension (compared in lower case); empty for one the front-end does
// not serve as a file.
std::string_view contentType(std::string extension) {
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".js") return "text/javascript";
  if (extension == ".css") return "text/css";
  if (extension == ".htm" || extension == ".html") return "text/html";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  return {};
}

// The extension of the last element of `path`, from its last "." on; empty when it has none.
std::string extensionOf(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isMissing(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// Serves the GET or HEAD request `r` from `root`.
void serveFile(const std::string& root, ResponseWriter& w, const Request& r) {
  std::string path = r.path;
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  std::string_view type = contentType(extensionOf(path));
  if (type.empty()) {
    path = "/index.html";
    type = "text/html";
  }
  w.header().set("Content-Type", std::string(type));
  // A rooted path cleans to one that no ".." leads above the root.
  std::string file = root + platform::httpd::cleanPath(path);
  if (file.find('\0') != std::string::npos) {
    platform::httpd::plainText(w, 404, "Not Found");
    return;
  }
  try {
    w.writeFile(file);
  } catch (const platform::httpd::FileError& e) {
    if (!isMissing(e.code())) throw;
    platform::httpd::plainText(w, 404, "Not Found");
  }
}

// The last element of a directory path, trailing slashes ignored.
std::string lastElement(std::string_view dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  return std::string(dir.substr(dir.rfind('/') + 1));
}

struct Library {
  std::string dir;
  std::string name;
  std::string version;
  std::string prefix;  // empty until both files were read
};

// The front-end routes serve files and redirects and read no request body: a client that sends
// more than this is answered 413 before any of it is read.
constexpr std::uint64_t kNoBodyLimit = 64 << 10;

// Reads and mounts the library of `dir`; every failure is raised after what was learnt is kept
// in `lib`.
void mountLibrary(Library& lib) {
  lib.version = trimmed(readText(lib.dir + "/VERSION"));
  std::string suffix = trimmed(readText(lib.dir + "/SUFFIX"));
  lib.prefix = "/" + suffix + "/";
  vueHandler files(lib.dir);
  std::size_t strip = lib.prefix.size();
  platform::httpd::defaultRouter().mount(lib.prefix, [files, strip](ResponseWriter& w, Request& r) {
    r.path = r.path.size() >= strip ? r.path.substr(strip) : std::string();
    files(w, r);
  }, platform::httpd::RouteOptions{.bodyLimit = kNoBodyLimit});
}

}  // namespace

vueHandler::vueHandler(std::string root) : root(std::move(root)) {}

void vueHandler::operator()(ResponseWriter& w, Request& r) const {
  logra::Catch(
      [&] {
        if (r.method == "GET" || r.method == "HEAD") {
          serveFile(root, w, r);
          return;
        }
        w.header().set("Allow", std::string(kAllow));
        if (r.method == "OPTIONS") {
          w.writeHeader(200);
          return;
        }
        platform::httpd::plainText(w, 405, "read-only");
      },
      [&w](std::exception_ptr error) {
        if (error && !w.headerWritten()) platform::httpd::plainText(w, 500, errorText(error));
        return error;
      });
}

platform::httpd::HandlerFunc hostRedirect(std::map<std::string, std::string> hosts) {
  return [hosts = std::move(hosts)](ResponseWriter& w, Request& r) {
    auto found = hosts.find(r.headers.get("Host"));
    if (found == hosts.end()) {
      platform::httpd::plainText(w, 404, "404 page not found");
      return;
    }
    platform::httpd::redirect(w, found->second, 301);
  };
}

void loadGUI() {
  guiVersions().clear();
  std::map<std::string, std::string> hosts;
  for (const GUIConfig& entry : cfg.GUICfgs) {
    Library lib;
    lib.dir = cfg.absPath(entry.Lib);
    lib.name = lastElement(lib.dir);
    logra::Catch([&] { mountLibrary(lib); },
                 [&lib](std::exception_ptr error) {
                   if (!error) return error;
                   std::string text = errorText(error);
                   lib.version = text;
                   logger("loadGUI [{{gp}}]: {{err}}", "gp", lib.dir, "err", text);
                   return std::exception_ptr();
                 });
    guiVersions()[lib.name] = lib.version;
    if (lib.prefix.empty()) continue;
    for (const std::string& host : entry.Hosts) hosts[host] = lib.prefix;
  }
  platform::httpd::defaultRouter().mount("/", hostRedirect(std::move(hosts)),
                                         platform::httpd::RouteOptions{.bodyLimit = kNoBodyLimit});
}

}  // namespace trov
