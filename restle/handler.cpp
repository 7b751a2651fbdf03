/*
 * Plain reply for a handler without its own entry; the request stays unread.
 */
#include "restle/handler.h"

namespace restle {

void Handler::ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request&) {
  platform::httpd::plainText(w, 501, "not implemented");
}

}  // namespace restle
