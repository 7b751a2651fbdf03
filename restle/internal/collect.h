// Collecting the named texts of a request from its cookies, body and query.
//
//   Fields named;
//   if (auto err = collectNamed(request, named)) errs.push_back(*err);
#pragma once

#include "platform/form/fields.h"
#include "platform/httpd/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace restle::internal {

using platform::form::Fields;

// Cookies, then the body of PUT, POST and PATCH (JSON object, URL-encoded or multipart form),
// then the URL query; each source replaces what the earlier ones gave for the names it has.
// Gives the error that ended collecting: an unknown content type, or the reader's text for a
// body or query that cannot be read.
std::optional<std::string> collectNamed(const platform::httpd::Request& request, Fields& out);

// The members of a JSON object body (an empty body is an empty object): texts as they are,
// other values in their text form (1000000 becomes "1e+06").
std::optional<std::string> readJsonBody(std::string_view body, Fields& out);

}  // namespace restle::internal
