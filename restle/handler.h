// The interface every API handler satisfies: what the manifest shows of it, whether its table
// is ready, the routes it is mounted on, and its request entry.
//
//   class apiPing : public restle::Parser {
//     void ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) override;
//   };
#pragma once

#include "platform/httpd/request.h"

#include <string>
#include <vector>

namespace restle {

class Handler {
 public:
  virtual ~Handler() = default;

  // The purpose text filed in the manifest.
  virtual const std::string& Purpose() const = 0;
  // Whether the handler's parameter table passed its check; only a ready handler is mounted.
  virtual bool Ready() const = 0;
  // The routes to mount the handler on.
  virtual std::vector<std::string> Routes() const = 0;
  // The request entry. A handler that does not replace it answers a plain-text 501
  // "not implemented".
  virtual void ServeHTTP(platform::httpd::ResponseWriter& w, platform::httpd::Request& r);
};

}  // namespace restle
