// The help description of an API, as a help reply carries it.
//
//   restle::Error help = parser.Spec();
//   kestlib::Emit(200, help.Mapify(), "");
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace restle {

struct Error {
  // Errors to report with the description.
  std::vector<std::string> Errs;
  // The API's purpose text.
  std::string Purpose;
  // The route with its positional and named parameters, e.g. "/api/x/<id>?[help]&<t>".
  std::string Uri;
  // One map per parameter, sorted by name.
  std::vector<boost::json::object> Args;

  // A map (keys in byte order): "arg", "err" (only when there are errors), "for" and "uri".
  boost::json::object Mapify() const;
};

}  // namespace restle
