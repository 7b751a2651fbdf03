#include "trov/apis.h"

namespace trov {

void registerApis(const restle::RouteTables& tables) {
  initApiManifest(tables);
  initApiVersion(tables);
}

}  // namespace trov
