#include "platform/net/destination.h"

#include <gtest/gtest.h>

namespace {

TEST(PublicDestination, RefusesEveryNonPublicRangeOfBothFamilies) {
  struct Case {
    const char* address;
    bool isPublic;
    bool withLoopback;  // the answer when loopback is allowed
  } cases[] = {
      {"93.184.216.34", true, true},
      {"8.8.8.8", true, true},
      {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},
      {"0.0.0.0", false, false},
      {"10.1.2.3", false, false},
      {"100.64.0.1", false, false},
      {"100.128.0.1", true, true},
      {"169.254.169.254", false, false},
      {"172.16.0.1", false, false},
      {"172.32.0.1", true, true},
      {"192.168.1.1", false, false},
      {"192.0.2.7", false, false},
      {"198.18.0.1", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"255.255.255.255", false, false},
      {"2606:4700::1111", true, true},
      {"::", false, false},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:169.254.169.254", false, false},
      {"::ffff:8.8.8.8", true, true},
      {"64:ff9b::a9fe:a9fe", false, false},
      {"64:ff9b::808:808", true, true},
      {"fc00::1", false, false},
      {"fd12:3456::1", false, false},
      {"fe80::1", false, false},
      {"ff02::1", false, false},
      {"2001:db8::1", false, false},
  };
  for (const auto& c : cases) {
    auto address = boost::asio::ip::make_address(c.address);
    // Leaves the flag out to check that loopback is refused by default.
    EXPECT_EQ(platform::net::publicDestination(address), c.isPublic) << c.address;
    EXPECT_EQ(platform::net::publicDestination(address, true), c.withLoopback) << c.address << " with loopback";
  }
}

}  // namespace
