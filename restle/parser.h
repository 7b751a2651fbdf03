// A handler's parameter table: checked once at start, then used to parse every request and to
// describe the API. API handler types derive from Parser, which gives them the purpose,
// readiness and routes of the Handler interface; the request entry is their own.
//
//   parser.Init("/api/ui/users", {{.Memo = "用户列表"}, {.Name = "t", .Required = true}});
//   restle::Result r = parser.Parse(request);
#pragma once

#include "restle/handler.h"
#include "restle/help.h"
#include "restle/param.h"
#include "restle/result.h"

#include "platform/httpd/request.h"

#include <string>
#include <string_view>
#include <vector>

namespace restle {

class Parser : public Handler {
 public:
  // Checks `table` row by row and keeps it for `route` (one trailing "/" cut off). Raises
  // restle::exception with the first fault found; the parser then stays not ready.
  void Init(std::string_view route, std::vector<Param> table);

  // Reads `request`'s path segments, cookies, body and query against the table. Never raises
  // on bad input: every problem is one text in Errs() of the result.
  Result Parse(const platform::httpd::Request& request) const;

  // The help description with `errs`, the purpose, the uri and one map per parameter.
  Error Spec(std::vector<std::string> errs = {}) const;

  // The purpose text of the table.
  const std::string& Purpose() const override { return help_; }
  // Whether Init succeeded.
  bool Ready() const override { return init_; }
  // The route and the route followed by "/", or just "/" for the root route.
  std::vector<std::string> Routes() const override;

 private:
  bool init_ = false;
  std::vector<Param> qdef_;  // named parameters, by name
  std::vector<Param> pdef_;  // positional parameters, by position
  std::string help_;
  std::string path_;
};

}  // namespace restle
