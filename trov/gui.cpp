#include "trov/gui.h"

namespace trov {

std::map<std::string, std::string>& guiVersions() {
  // Never destroyed: requests may read it while the process exits.
  static auto* versions = new std::map<std::string, std::string>;
  return *versions;
}

}  // namespace trov
