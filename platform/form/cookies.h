// The cookies of a request's "Cookie" header fields.
//
//   Fields cookies;  readCookies(request.headers, cookies);   // "a=1; b=2": a: {"1"}, b: {"2"}
#pragma once

#include "platform/form/fields.h"
#include "platform/httpd/request.h"

namespace platform::form {

// Adds every cookie of the "Cookie" header fields to `out`; a later cookie of a name replaces
// an earlier one. Pieces that are not a valid cookie are skipped.
void readCookies(const platform::httpd::Headers& headers, Fields& out);

}  // namespace platform::form
