// The web front-end libraries of the service.
//
//   trov::guiVersions()["admin"] = "2.3.1";        // filled once while the libraries load
//   for (const auto& [name, version] : trov::guiVersions()) ...
#pragma once

#include <map>
#include <string>

namespace trov {

// Library name (the last element of its directory) to its version text, or to the error text of
// its loading when it failed. Empty at program start; filled at start-up before the server
// accepts requests and only read afterwards.
std::map<std::string, std::string>& guiVersions();

}  // namespace trov
