/*
 * Adds the CORS headers first, so that an OPTIONS reply carries them too, then ends the request
 * there or leaves it to the handler.
 */
#include "restle/cors.h"

namespace restle {

bool AllowCORS(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r) {
  auto& header = w.header();
  header.add("Access-Control-Allow-Origin", "*");
  header.add("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
  header.add("Access-Control-Allow-Headers", "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  if (r.method != "OPTIONS") return false;
  w.writeHeader(200);
  return true;
}

}  // namespace restle
