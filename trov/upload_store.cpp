/*
 * Turns names into paths of the upload store and takes those paths out of error texts again. Paths
 * are built on rootPrefix(), and storeNamed searches for that same spelling, so the two must
 * change together. raiseStoreNamed applies storeNamed to a caught error.
 */
#include "trov/upload_store.h"

#include "trov/conf.h"

#include "platform/files/names.h"
#include "platform/stack/stack.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace trov {
namespace {

[[noreturn]] void noFile(std::string_view name) {
  throw platform::stack::TracedError(fmt::format("'{}'不存在（未上传？）", name), 1);
}

// The store's folder as its paths begin: without a trailing "/".
std::string_view rootPrefix() {
  // The view points into the configured string. "/srv/store//" becomes "/srv/store", while a lone
  // "/" stays.
  std::string_view root = uploadStoreRoot();
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  return root;
}

// Whether `c` may continue a folder name, so that "/srv/store" is not taken for the start of
// "/srv/store2" or "/srv/store.old".
bool continuesName(char c) {
  // Bytes from 0x80 belong to UTF-8 characters, which may also continue a name.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

const std::string& uploadStoreRoot() { return cfg.Upload.Store; }

// The braces choose the list overload; without them this would call itself for ever.
std::string uploadStorePath(std::string_view name) { return uploadStorePath({name}); }

std::string uploadStorePath(std::initializer_list<std::string_view> names) {
  std::string path(rootPrefix());
  for (std::string_view name : names) {
    if (!platform::files::isPlainFileName(name)) noFile(name);
    path += '/';
    path += name;
  }
  return path;
}

bool inUploadStore(std::string_view name) {
  if (!platform::files::isPlainFileName(name)) return false;
  struct stat info {};
  if (::stat(uploadStorePath(name).c_str(), &info) == 0) return S_ISREG(info.st_mode);
  // Saved at once, since later calls may change errno.
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return false;
  throw platform::stack::TracedError(fmt::format("stat {}: {}", name, std::generic_category().message(error)));
}

std::string storeNamed(std::string_view text) {
  const std::string_view root = rootPrefix();
  // An empty root would match everywhere without moving `at` on, and "/" would match every slash.
  if (root.empty() || root == "/") return std::string(text);
  std::string out;
  std::size_t at = 0;
  // For "open /srv/store/a.pdf", found is 5 and end 15; text[15] is "/", so copying resumes at 16
  // with "a.pdf".
  for (std::size_t found; (found = text.find(root, at)) != std::string_view::npos;) {
    const std::size_t end = found + root.size();
    out.append(text.substr(at, found - at));
    if (end < text.size() && text[end] == '/') {
      at = end + 1;  // a path below the store: its place in the store
    } else if (end == text.size() || !continuesName(text[end])) {
      out += "upload store";
      at = end;
    } else {
      out.append(root);  // another folder whose name begins like the store's
      at = end;
    }
  }
  out.append(text.substr(at));
  return out;
}

void raiseStoreNamed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string named = storeNamed(e.what());
    // A bare throw keeps the error's own type.
    if (named == e.what()) throw;
    const auto* traced = dynamic_cast<const platform::stack::TracedError*>(&e);
    throw platform::stack::TracedError(named, traced != nullptr ? traced->trace() : platform::stack::Trace::capture());
  }
}

}  // namespace trov
