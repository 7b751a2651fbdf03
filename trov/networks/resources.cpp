/*
 * Puts an uploaded file in place as a network's cover, or takes the cover away, by file operations
 * inside the upload store. Both public functions get their folder from one helper that refuses a
 * name that is not plain before building a path from it, and both turn failed operations into
 * errors that name files by their place in the store.
 */
#include "trov/networks/resources.h"

#include "kestlib/checks.h"
#include "platform/stack/stack.h"
#include "trov/upload_store.h"

#include <filesystem>
#include <system_error>

namespace trov {
namespace {

namespace fs = std::filesystem;

fs::path networkFolder(const std::string& network) {
  if (!kestlib::isPlainFileName(network)) {
    throw platform::stack::TracedError("invalid network name '" + network + "' for its resources");
  }
  return uploadStorePath({"res", network});
}

[[noreturn]] void failed(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw platform::stack::TracedError(what + " " + storeNamed(path.string()) + ": " + ec.message());
}

}  // namespace

bool uploadResources(const std::string& network, const std::string& file) {
  fs::path folder = networkFolder(network);
  if (!kestlib::isPlainFileName(file)) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);  // mode 0777 under the umask
  if (ec) failed("create", folder, ec);

  fs::path source = uploadStorePath(file);
  // Only a regular file: a folder or a link would put something else than an upload under
  // the public route.
  fs::file_status status = fs::symlink_status(source, ec);
  // A missing source is an ordinary false; other errors raise.
  if (ec && ec != std::errc::no_such_file_or_directory) failed("stat", source, ec);
  if (!fs::is_regular_file(status)) return false;

  fs::path cover = folder / "cover.jpg";
  // A rename cannot replace a folder by a file, so whatever holds the name goes first.
  fs::remove_all(cover, ec);
  if (ec) failed("remove", cover, ec);
  fs::rename(source, cover, ec);
  if (ec) failed("rename to cover", source, ec);
  return true;
}

void deleteResources(const std::string& network) {
  fs::path cover = networkFolder(network) / "cover.jpg";
  std::error_code ec;
  fs::remove_all(cover, ec);
  if (ec) failed("remove", cover, ec);
}

}  // namespace trov
