// The answer of the manufacturing and repair APIs to a method they do not serve: HTTP 405 with
// the plain text "method not allowed" and a line feed instead of an envelope.
//
//   if (call.r.method != "GET") kestlib::methodNotAllowed(call.w);   // after token and rights
#pragma once

#include "platform/httpd/request.h"

namespace kestlib {

// Writes the plain 405 reply on `w` and ends the request with code 0 (the reply is written), so
// that the guard writes no envelope of its own.
[[noreturn]] void methodNotAllowed(platform::httpd::ResponseWriter& w);

}  // namespace kestlib
