// The upload store: the folder `upload_cfg.store`, where "/api/upload" puts finished files and
// from which the APIs take the files their requests name. This is the one place where names
// become paths of the store: a name meets the store's folder only after the plain-name test,
// and error texts name a file of the store by its place in the store ("bom.xlsx",
// "fw/station/rom_1.2"), never by the store's local path.
//
//   if (!trov::inUploadStore(name)) kestlib::Emit(404, nullptr, "设备文件不存在（未上传？）");
//   auto book = platform::xlsx::Workbook::open(trov::uploadStorePath(name), {}, name);
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trov {

// The store's folder, for what serves the store as a whole: the upload route, "/dl/" and the
// sweep of old files.
const std::string& uploadStoreRoot();

// The path of the file `name` at the top of the store. A name that is no plain file name names
// no file there: it is never joined to the store's folder, and this raises
// platform::stack::TracedError "'<name>'不存在（未上传？）" as for a file that was never uploaded.
std::string uploadStorePath(std::string_view name);

// The path below the store of `names` joined by "/" ({"fw", "station"}, {"app", code, file}).
// Raises as above for the first of `names` that is no plain file name.
std::string uploadStorePath(std::initializer_list<std::string_view> names);

// Whether the top of the store holds a regular file `name` (a link is followed); false for a
// name that is no plain file name. Raises platform::stack::TracedError "stat <name>: <reason>"
// for every failure but a missing entry.
bool inUploadStore(std::string_view name);

// `text` (an error text, or a path) with every local path of the store written as its place in
// the store: "open /srv/store/a.pdf: …" becomes "open a.pdf: …", the store's folder itself
// "upload store". Other texts stay as they are.
std::string storeNamed(std::string_view text);

// Raises `error` again. When its text names local paths of the store, it is raised as a
// platform::stack::TracedError of storeNamed(text) with the call stack of the first raise; any
// other error as it was.
[[noreturn]] void raiseStoreNamed(const std::exception_ptr& error);

}  // namespace trov
