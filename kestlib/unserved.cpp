/*
 * Writes the fixed plain reply first, then leaves through Emit, which never returns.
 */
#include "kestlib/unserved.h"

#include "kestlib/reply.h"

namespace kestlib {

void methodNotAllowed(platform::httpd::ResponseWriter& w) {
  platform::httpd::plainText(w, 405, "method not allowed\n");
  Emit(0, nullptr, "method not allowed");
}

}  // namespace kestlib
