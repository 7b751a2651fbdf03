/*
 * Drives Network and NetworkSet through their public calls, mostly with tables of literal cases.
 * The first two tests cover parse() from both sides: accepted texts are read back through text(),
 * and refused ones must raise with the exact message. The last two cover contains(), first for one
 * network and then for a set built from parsed networks. The loops use EXPECT checks that print
 * the case's own text, so one bad row does not hide the rows after it.
 */
#include "platform/net/cidr.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

TEST(Network, ParsesIntoTheCanonicalNetwork) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits are cleared
      {"192.168.1.7/24", "192.168.1.0/24"},
      {"192.168.1.7/23", "192.168.0.0/23"},
      {"10.9.9.9/32", "10.9.9.9/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"::1/128", "::1/128"},
      {"2001:db8:abcd:12::1/48", "2001:db8:abcd::/48"},
      {"fe80::1:2/65", "fe80::/65"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"::/0", "::/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Network::parse(c.input).text(), c.text) << c.input;
}

// The prefix 4294967304 is 2^32 + 8, which would pass as 8 if it wrapped in 32 bits.
TEST(Network, RefusesMalformedTexts) {
  const char* cases[] = {
      "",           "10.0.0.0",      "10.0.0.0/",     "/8",           "10.0.0.0/33",  "::/129",
      "10.0.0.0/-1", "10.0.0.0/+8",  "10.0.0.0/08",   "10.0.0.0/8/8", "10.0.0/8",     "10.0.0.256/8",
      "10.0.0.0 /8", "10.0.0.0/ 8",  "fe80::1%eth0/64", "host/8",     "10.0.0.0/4294967304", "010.0.0.0/8",
  };
  for (const char* text : cases) {
    try {
      Network::parse(text);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining texts are still
      // tried.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid CIDR address: ") + text);
    }
  }
}

// For 2001:db8::/33 the last bit compared is the top bit of the third group: 7fff has it clear and
// lies inside, 8000 has it set and lies outside.
TEST(Network, ContainsOnlyItsOwnFamilyAndRange) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  } cases[] = {
      {"127.0.0.0/8", "127.255.255.254", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"192.168.1.7/24", "192.168.1.0", true},
      {"192.168.1.7/24", "192.168.1.255", true},
      {"192.168.1.7/24", "192.168.2.1", false},
      {"192.168.0.0/23", "192.168.1.200", true},
      {"10.9.9.9/32", "10.9.9.9", true},
      {"10.9.9.9/32", "10.9.9.8", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "::1", false},  // an IPv6 address never matches an IPv4 network
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"::/0", "127.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", false},  // peers are unmapped before the check
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Network::parse(c.network).contains(addr(c.address)), c.inside) << c.network << " " << c.address;
  }
}

TEST(NetworkSet, AnyMemberMatches) {
  NetworkSet set;
  // An empty set contains nothing, so a list without entries admits no address.
  EXPECT_FALSE(set.contains(addr("127.0.0.1")));
  set.add(Network::parse("127.0.0.0/8"));
  set.add(Network::parse("::1/128"));
  set.add(Network::parse("10.20.0.0/16"));
  EXPECT_TRUE(set.contains(addr("127.0.0.1")));
  EXPECT_TRUE(set.contains(addr("::1")));
  EXPECT_TRUE(set.contains(addr("10.20.30.40")));
  EXPECT_FALSE(set.contains(addr("10.21.0.1")));
  EXPECT_FALSE(set.contains(addr("fe80::1")));
  // This has to be an ASSERT, because the next line indexes the third element.
  ASSERT_EQ(set.networks().size(), 3u);
  EXPECT_EQ(set.networks()[2].text(), "10.20.0.0/16");
}

}  // namespace
}  // namespace platform::net
