/*
 * Checks the two calls in the order they build on each other: splitting alone, then reading the
 * host as an address. The split accepts names, zones, and empty hosts or ports, which
 * hostAddress() partly turns down again, so several inputs appear in both tables with different
 * outcomes.
 */
#include "platform/net/hostport.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

// Neither part is interpreted here: "http" passes as a port and an empty host is a valid split.
TEST(HostPort, SplitsHostAndPort) {
  struct Case {
    const char* input;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", "5000"},
      {"[::1]:80", true, "::1", "80"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"example.org:http", true, "example.org", "http"},
      {"1.2.3.4:", true, "1.2.3.4", ""},
      {":80", true, "", "80"},
      {"1.2.3.4", false, "", ""},
      {"::1", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[[::1]]:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host = "unset", port = "unset";
    ASSERT_EQ(splitHostPort(c.input, host, port), c.ok) << c.input;
    // The output strings carry no meaning after a refusal, so they are compared only for accepted
    // inputs.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.input;
    EXPECT_EQ(port, c.port) << c.input;
  }
}

TEST(HostPort, GivesOnlyPlainAddresses) {
  struct Case {
    const char* input;
    const char* address;  // null: none
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"203.0.113.9:1", "203.0.113.9"},
      {"[::1]:80", "::1"},
      {"[2001:db8::7]:443", "2001:db8::7"},
      {"[::ffff:10.1.2.3]:80", "10.1.2.3"},  // unmapped, so IPv4 networks see it
      {"[fe80::1%eth0]:80", nullptr},
      {"localhost:80", nullptr},
      {"127.1:80", nullptr},
      {"127.0.0.01:80", nullptr},
      {":80", nullptr},
      {"127.0.0.1", nullptr},
      {"[127.0.0.1]:80", "127.0.0.1"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto address = hostAddress(c.input);
    if (!c.address) {
      // The streamed text is evaluated only when the check fails, which is when `address` holds a
      // value to print.
      EXPECT_FALSE(address) << c.input << " gave " << address->to_string();
      continue;
    }
    ASSERT_TRUE(address) << c.input;
    EXPECT_EQ(address->to_string(), c.address) << c.input;
    // Checks the family as well as the text: an expected address without a colon must come back as
    // IPv4, also when it was given in mapped form.
    EXPECT_EQ(address->is_v4(), std::string_view(c.address).find(':') == std::string_view::npos) << c.input;
  }
}

}  // namespace
}  // namespace platform::net
