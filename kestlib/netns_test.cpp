// Address control over the wire with peers that are not loopback addresses. The test moves its
// thread into a network namespace of its own (root only), whose loopback interface also carries
// documentation addresses; the server and its clients then talk over that interface alone.
#include "kestlib/api.h"

#include "kestlib/reply.h"

#include "logra/test_helpers.h"
#include "platform/httpc/client.h"
#include "platform/httpd/server.h"
#include "restle/register.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace kestlib {
namespace {

class Served : public API {
 public:
  explicit Served(const platform::net::NetworkSet* networks) : API({.A = networks}) {}

 protected:
  void work(Call& call) override { Emit(200, boost::json::string(call.r.remoteAddr), "OK"); }
};

platform::net::NetworkSet networks(std::initializer_list<const char*> texts) {
  platform::net::NetworkSet set;
  for (const char* text : texts) set.add(platform::net::Network::parse(text));
  return set;
}

TEST(AddressControl, ServesOnlyPeersInsideTheAllowedNetworks) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace here";
  if (std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo && ip addr add 198.51.100.7/32 dev lo && "
                  "ip -6 addr add 2001:db8::5/128 dev lo nodad") != 0) {
    GTEST_SKIP() << "cannot set up the namespace's loopback interface";
  }

  const auto loopback = networks({"127.0.0.0/8", "::1/128"});
  const auto listed = networks({"127.0.0.0/8", "::1/128", "192.0.2.0/24", "2001:db8::/64"});
  platform::httpd::Router router;
  auto plain = std::make_shared<Served>(&loopback);
  plain->Init("/api/ctl", {{.Memo = "受控"}, {.Name = "help", .Type = "bool"}});
  restle::Register(plain, {&router});
  auto wider = std::make_shared<Served>(&listed);
  wider->Init("/api/listed", {{.Memo = "名单"}, {.Name = "help", .Type = "bool"}});
  restle::Register(wider, {&router});

  platform::httpd::ServerOptions options;
  options.errorLog = [](const std::string&) {};
  platform::httpd::Server server(router, options);
  server.listen(0);  // every address of the namespace, IPv4 clients arriving IPv4-mapped
  server.start();

  struct Case {
    const char* host;  // the client reaches this address and so speaks from it
    const char* route;
    bool served;
  } cases[] = {
      {"127.0.0.1", "/api/ctl", true},
      {"[::1]", "/api/ctl", true},
      {"192.0.2.1", "/api/ctl", false},
      {"198.51.100.7", "/api/ctl", false},
      {"[2001:db8::5]", "/api/ctl", false},
      {"192.0.2.1", "/api/listed", true},
      {"[2001:db8::5]", "/api/listed", true},
      {"198.51.100.7", "/api/listed", false},
      {"127.0.0.1", "/api/listed", true},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.host) + c.route;
    logra_test::CapturedRecords captured;
    auto reply = platform::httpc::call("GET", "http://" + std::string(c.host) + ":" + std::to_string(server.port()) + c.route,
                                       std::chrono::seconds(30));
    auto lines = captured.items();
    const std::string peer = c.host;  // as the server reports it: IPv6 in brackets, IPv4 unmapped
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_TRUE(std::regex_search(lines[0].Mesg, std::regex("\\]" + std::regex_replace(peer, std::regex(R"([.\[\]])"), "\\$&") +
                                                            ":[0-9]+> GET ")))
        << name << ": " << lines[0].Mesg;
    if (c.served) {
      EXPECT_EQ(reply.status, 200) << name;
      auto body = boost::json::parse(reply.body).as_object();
      EXPECT_EQ(body.at("code"), 200) << name;
      EXPECT_TRUE(body.at("data").as_string().starts_with(peer + ":")) << name << ": " << body.at("data");
      EXPECT_EQ(lines.size(), 3u) << name;
    } else {
      EXPECT_EQ(reply.status, 404) << name;
      EXPECT_EQ(reply.body, "Not Found") << name;
      ASSERT_EQ(lines.size(), 2u) << name;
      EXPECT_TRUE(lines[1].Mesg.ends_with("] rejected due to requestor address control")) << name;
    }
  }
  server.stop();
}

}  // namespace
}  // namespace kestlib
