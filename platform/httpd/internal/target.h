// Internal to the server: the request target, read into the path and query that routes see.
#pragma once

#include "platform/httpd/request.h"

#include <string>
#include <string_view>

namespace platform::httpd::internal {

// Splits an origin-form request target into its percent-decoded path and its raw query;
// false when the target is not of that form or its escapes are malformed.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// Fills the request's path and raw query from its target. An absolute-form target
// ("http://host:port/path?query", as proxies send) is served like its origin form: the target
// becomes its path ("/" when it has none) and query as sent, and its authority replaces every
// Host field. False when the target is neither form, an absolute one names another scheme than
// http or https, a user or no host, or the path's escapes are malformed.
bool readTarget(Request& request);

}  // namespace platform::httpd::internal
