// What the firmware APIs share: the texts derived from a version's `prod` and type, the download
// link of a version's file, the base name of a file parameter and the rights test of the
// distribution's write APIs.
//
//   std::string link = trov::fwDownload(0, "station.rom", "rom_1.2");   // <dnload_pfx>/dl/fw/station/rom/rom_1.2
//   trov::requireRight(call.caller, "/edition/hardware", "您无权管理固件版本");
#pragma once

#include "kestlib/caller.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace trov {

// The firmware kind of `prod` ("station.rom" → "rom"): its second "."-separated piece, or all of
// it when it holds no ".".
std::string fwKind(std::string_view prod);

// The "."-separated piece `index` (0 or 1) of `prod`; empty when it has none.
std::string prodPiece(std::string_view prod, int index);

// The public link of a version's file: "<dnload_pfx>/dl/fw/H/K/src" for `vtype` 0, else
// "<dnload_pfx>/dl/fw<vtype>/H/K/src", H and K the first two pieces of `prod`.
std::string fwDownload(std::int64_t vtype, std::string_view prod, std::string_view src);

// "OTA", "烧录", "SD卡" for the version types 0, 1, 2; "UNKNOWN" for any other.
std::string vtypeLabel(std::int64_t vtype);

// The text after the last "/" of `path`, trailing "/" characters dropped first.
std::string baseName(std::string_view path);

// Raises {403, null, `mesg`} unless the caller's roles share a bit with those of the module
// entry `module` (the system token holds every role).
void requireRight(const kestlib::Caller& caller, std::string_view module, const char* mesg);

// Raises {405, null, "Method Not Allowed"} as an envelope.
[[noreturn]] void methodNotAllowed();

}  // namespace trov
