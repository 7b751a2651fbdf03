/*
 * Judges a peer by its connection address alone; once networks are listed, an address that cannot
 * be read is refused.
 */
#include "restle/unsafe.h"

#include "platform/net/hostport.h"

namespace restle {

bool IsUnsafe(const platform::httpd::Request& r, const platform::net::NetworkSet* networks) {
  if (networks == nullptr || networks->networks().empty()) return false;
  auto address = platform::net::hostAddress(r.remoteAddr);
  return !address || !networks->contains(*address);
}

}  // namespace restle
