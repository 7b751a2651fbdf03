// What the suites of the API handlers share: replies read as envelopes from a real HTTP server
// on loopback, URL-encoded forms, and the idents of the accounts they plant by SQL.
//
//   Envelope e = exchange(server, "POST", "/api/login", form({{"user", "13800000001"}}));
//   EXPECT_EQ(e.code, 200) << e.body;
#pragma once

#include "platform/httpc/url.h"
#include "restle/testing/server.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov_test {

namespace bj = boost::json;

// One reply: its HTTP status and headers, and the envelope read from its body.
struct Envelope {
  int status = 0;
  platform::httpc::Headers headers;
  std::string body;
  int code = -1;
  bj::value data;
  std::string mesg;
};

// A URL-encoded form (or query) of `fields`, in order.
inline std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

// The ident the suites give the account of `login` they plant.
inline std::string identOf(std::uint64_t login) { return fmt::format("ff{:030x}", login); }

// One exchange with `server`; a body goes out as a URL-encoded form.
inline Envelope exchange(restle::testing::LoopbackServer& server, std::string_view method, std::string_view target,
                         std::string_view body = {}, platform::httpc::Headers headers = {}) {
  if (!body.empty()) headers.add("Content-Type", "application/x-www-form-urlencoded");
  auto reply = server.call(method, target, headers, body);
  Envelope e{reply.status, reply.headers, reply.body};
  try {
    bj::object envelope = bj::parse(reply.body).as_object();
    e.code = static_cast<int>(envelope.at("code").as_int64());
    e.data = envelope.at("data");
    e.mesg = std::string(envelope.at("mesg").as_string());
  } catch (const std::exception&) {
    // Not an envelope: the test looks at the body.
  }
  return e;
}

}  // namespace trov_test
