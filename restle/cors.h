// The CORS answer of the APIs that browsers on other origins may call.
//
//   if (restle::AllowCORS(w, r)) return;   // an OPTIONS request was answered
#pragma once

#include "platform/httpd/request.h"

namespace restle {

// Adds the three CORS headers (beside any value already there). For the method "OPTIONS"
// exactly it answers status 200 with an empty body and gives true: the handler must stop.
bool AllowCORS(platform::httpd::ResponseWriter& w, const platform::httpd::Request& r);

}  // namespace restle
