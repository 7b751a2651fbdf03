// The file operations of the device store, on the POSIX calls so that every failure names its
// call, its path and the system's reason ("open /x/7.idx: Is a directory").
//
//   trov::files::replaceFile(path, ".wip", text, [] {});   // written and closed, then renamed
//   std::string bytes = trov::files::readFile(path);
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace trov::files {

// Creates `dir` and its missing parents with mode 0777 (before the umask). Raises
// platform::stack::TracedError "mkdir <dir>: <reason>" when that fails.
void makeDirs(const std::filesystem::path& dir);

// The whole content of the file at `path`. Raises "open <path>: <reason>" or "read <path>:
// <reason>".
std::string readFile(const std::string& path);

// Whether `path` names an entry (of any kind). Raises "stat <path>: <reason>" for every
// failure but a missing entry.
bool exists(const std::string& path);

// Creates or truncates `path` + `suffix` (mode 0666 before the umask), writes `content`, runs
// `beforeClose`, closes it and renames it over `path`. The temporary replaces `path` only when
// everything before succeeded; on a failure (raised as "<call> <path>: <reason>", or what
// `beforeClose` raised) it is removed. Calls of one temporary path in this process take turns
// (`beforeClose` runs within the turn), so two writers never share the temporary file.
void replaceFile(const std::string& path, std::string_view suffix, std::string_view content,
                 const std::function<void()>& beforeClose = {});

}  // namespace trov::files
