/*
 * Checks the address control in two ways: on requests built by hand with a chosen peer text, and
 * through a loopback server whose handler sees the peer of a real connection. Both send a loopback
 * address in forwarding headers, so a control that read them would serve peers that must be
 * refused.
 */
#include "restle/unsafe.h"

#include "restle/testing/server.h"

#include <gtest/gtest.h>

namespace restle {
namespace {

// An empty list gives a set without networks, which means no control, just as a null pointer does.
platform::net::NetworkSet networks(std::initializer_list<const char*> texts) {
  platform::net::NetworkSet set;
  for (const char* text : texts) set.add(platform::net::Network::parse(text));
  return set;
}

TEST(IsUnsafe, RefusesPeersOutsideTheGivenNetworks) {
  const auto none = networks({});
  const auto loopback = networks({"127.0.0.0/8", "::1/128"});
  const auto listed = networks({"127.0.0.0/8", "::1/128", "10.20.0.0/16", "2001:db8::/32"});
  struct Case {
    const char* peer;
    const platform::net::NetworkSet* set;
    bool unsafe;
  } cases[] = {
      {"203.0.113.9:4000", nullptr, false},
      {"not an address", nullptr, false},
      {"203.0.113.9:4000", &none, false},
      {"127.0.0.1:4000", &loopback, false},
      {"127.200.1.2:4000", &loopback, false},
      {"[::1]:4000", &loopback, false},
      {"[::ffff:127.0.0.1]:4000", &loopback, false},
      {"10.20.30.40:4000", &loopback, true},
      {"10.20.30.40:4000", &listed, false},
      {"10.21.0.1:4000", &listed, true},
      {"[2001:db8:1::5]:4000", &listed, false},
      {"[2001:db9::5]:4000", &listed, true},
      {"[::2]:4000", &loopback, true},
      {"[fe80::1%lo]:4000", &loopback, true},
      {"localhost:4000", &loopback, true},
      {"127.0.0.1", &loopback, true},
      {"::1", &loopback, true},
      {"", &loopback, true},
  };
  for (const auto& c : cases) {
    platform::httpd::Request r;
    r.remoteAddr = c.peer;
    // Forwarding headers never count.
    r.headers.add("X-Forwarded-For", "127.0.0.1");
    r.headers.add("X-Real-IP", "127.0.0.1");
    EXPECT_EQ(IsUnsafe(r, c.set), c.unsafe) << "'" << c.peer << "' " << (c.set ? c.set->networks().size() : 0);
  }
}

TEST(IsUnsafe, SeesTheConnectionsOwnPeer) {
  // The set holds IPv4 loopback alone, so the server on ::1 must refuse its client despite the
  // header.
  const auto v4only = networks({"127.0.0.0/8"});
  for (const char* host : {"127.0.0.1", "::1"}) {
    restle::testing::LoopbackServer server(host);
    server.router().mount("/ctl", [&](platform::httpd::ResponseWriter& w, platform::httpd::Request& r) {
      w.write(IsUnsafe(r, &v4only) ? "refused" : "served");
    });
    auto reply = server.call("GET", "/ctl", restle::testing::headers({{"X-Forwarded-For", "127.0.0.1"}}));
    EXPECT_EQ(reply.body, std::string(host) == "::1" ? "refused" : "served") << host;
  }
}

}  // namespace
}  // namespace restle
