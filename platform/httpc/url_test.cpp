/*
 * Checks the URL builder, the query appender, the escaper and the redactor against fixed inputs
 * with their exact expected texts. Most tests are tables: a row holds the arguments and the wanted
 * result, a loop runs the function on each row, and the row's name or URL is streamed into the
 * failure message to tell which row failed. The checks are EXPECT rather than ASSERT, so one wrong
 * row does not hide those after it. Rows share no state, so their order is free.
 */
#include "platform/httpc/url.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

namespace platform::httpc {
namespace {

// The path rows differ in one slash: no segments end the URL at the host or port, while a last
// segment of "" leaves "dl/" with its slash. Multi-byte characters are escaped byte by byte, so
// one three-byte character becomes "%E4%B8%AD".
TEST(BuildUrl, BracketsIPv6HostsAndEscapesSegmentsAndQueryValues) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    std::vector<std::string> segments;
    QueryParams query;
    const char* url;
  } cases[] = {
      {"plain", "http", "127.0.0.1", 8080, {"api", "login"}, {{"t", "0a1b"}}, "http://127.0.0.1:8080/api/login?t=0a1b"},
      {"IPv6 loopback", "http", "::1", 6482, {"api"}, {}, "http://[::1]:6482/api"},
      {"IPv6 already bracketed", "http", "[2001:db8::5]", 80, {"x"}, {}, "http://[2001:db8::5]:80/x"},
      {"no port, no path", "https", "sched.example.com", 0, {}, {}, "https://sched.example.com"},
      {"segments escaped",
       "http",
       "h",
       1,
       {"a b", "x/y", "q?r", "\xE4\xB8\xAD", "50%", "#f"},
       {},
       "http://h:1/a%20b/x%2Fy/q%3Fr/%E4%B8%AD/50%25/%23f"},
      {"empty last segment", "http", "h", 1, {"dl", ""}, {}, "http://h:1/dl/"},
      {"dots inside a segment stay", "http", "h", 1, {"v1.2", "..x"}, {}, "http://h:1/v1.2/..x"},
      {"query values escaped",
       "http",
       "10.0.0.7",
       9000,
       {"api", "node"},
       {{"network", "a&b=c"}, {"props", "x y+z"}, {"name", "\xE4\xB8\xAD\xE6\x96\x87"}, {"empty", ""}, {"k y", "#/?"}},
       "http://10.0.0.7:9000/api/node?network=a%26b%3Dc&props=x%20y%2Bz&name=%E4%B8%AD%E6%96%87&empty=&k%20y=%23%2F%3F"},
      {"query order kept", "http", "h", 1, {}, {{"t", "1"}, {"a", "2"}, {"t", "3"}}, "http://h:1?t=1&a=2&t=3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildUrl(c.scheme, c.host, c.port, c.segments, c.query), c.url) << c.name;
  }
}

TEST(BuildUrl, RefusesWhatWouldChangeWhereTheUrlLeads) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* host;
    std::vector<std::string> segments;
  } cases[] = {
      {"empty host", "http", "", {}},
      {"host with a path", "http", "evil.com/x", {}},
      {"host with user info", "http", "user@evil.com", {}},
      {"host with a query", "http", "h?x=1", {}},
      {"host with a space", "http", "exa mple", {}},
      {"host with a port", "http", "h:80", {}},
      {"bad IPv6", "http", "1:2:3", {}},
      {"empty scheme", "", "h", {}},
      {"bad scheme", "ht tp", "h", {}},
      {"dot segment", "http", "h", {"a", "."}},
      {"dot-dot segment", "http", "h", {"..", "etc"}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(buildUrl(c.scheme, c.host, 80, c.segments), platform::stack::TracedError) << c.name;
  }
}

TEST(RedactedUrl, DropsQueryFragmentAndUserInformation) {
  struct Case {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"http://h:1/api/x?t=secret&a=1", "http://h:1/api/x"},
      {"http://[::1]:80/api?t=secret", "http://[::1]:80/api"},
      {"http://user:pass@h/p?x", "http://h/p"},
      {"http://h/p#frag", "http://h/p"},
      {"http://h", "http://h"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://h?t=secret@x", "http://h"},
      {"/relative?x", "/relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedUrl(c.url), c.redacted) << c.url;
}

TEST(Escape, LeavesOnlyUnreservedCharacters) {
  EXPECT_EQ(escape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(escape(" !\"#$%&'()*+,/:;=?@[]"), "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D");
  // The length 2 is given because a string built from the pointer alone would end at the NUL and
  // hold nothing.
  EXPECT_EQ(escape(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(escape(" a+b ", QueryEscape::Form), "+a%2Bb+") << "a blank is \"+\", a plus escaped";
  EXPECT_EQ(escape("\t\n", QueryEscape::Form), "%09%0A") << "only the blank is written as \"+\"";
}

// With no pairs the URL must not gain a trailing "?", while a pair with an empty value still keeps
// its "=".
TEST(WithQuery, AppendsTheEscapedPairsInTheirOrder) {
  struct Case {
    const char* name;
    std::string url;
    QueryParams query;
    QueryEscape style;
    std::string want;
  } cases[] = {
      {"form", "https://wx.example/sns/userinfo", {{"openid", "o 1"}, {"access_token", "a+b/c"}}, QueryEscape::Form,
       "https://wx.example/sns/userinfo?openid=o+1&access_token=a%2Bb%2Fc"},
      {"percent", "http://h/p", {{"a b", "c d"}}, QueryEscape::Percent, "http://h/p?a%20b=c%20d"},
      {"form names", "http://h/p", {{"a b", "&="}}, QueryEscape::Form, "http://h/p?a+b=%26%3D"},
      {"a query already", "http://h/p?x=1", {{"y", "2"}}, QueryEscape::Form, "http://h/p?x=1&y=2"},
      {"no pairs", "http://h/p", {}, QueryEscape::Form, "http://h/p"},
      {"empty value", "http://h/p", {{"code", ""}}, QueryEscape::Form, "http://h/p?code="},
      {"UTF-8", "http://h/p", {{"n", "微 信"}}, QueryEscape::Form, "http://h/p?n=%E5%BE%AE+%E4%BF%A1"},
  };
  for (const auto& c : cases) EXPECT_EQ(withQuery(c.url, c.query, c.style), c.want) << c.name;
}

}  // namespace
}  // namespace platform::httpc
