// The address control of the routes that only listed networks may call.
//
//   if (restle::IsUnsafe(r, &cfg.cidrs)) { plainText(w, 404, "Not Found"); return; }
//   restle::IsUnsafe(r, nullptr);   // false: no control
#pragma once

#include "platform/httpd/request.h"
#include "platform/net/cidr.h"

namespace restle {

// True when the client of `r` must be refused: `networks` is given and not empty, and none of
// them contains the host of the connection's peer address. A peer that is not "ip:port" or
// "[ip]:port" has no address and is refused; forwarding headers are never read.
bool IsUnsafe(const platform::httpd::Request& r, const platform::net::NetworkSet* networks);

}  // namespace restle
