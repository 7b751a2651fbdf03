// LIKE prefixes on the private server: the text matches as itself.
#include "rowkit/like.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"

#include <gtest/gtest.h>

namespace rowkit {
namespace {

// The server evaluates LIKE on two arguments without a table, so the escaping of the pattern and
// that of the literal around it are tested together.
TEST(Like, PrefixMatchesTheTextAsItself) {
  Pool& db = testing::database().pool();
  struct Case {
    const char* value;
    const char* prefix;
    bool matches;
  };
  // The pair "1x0" and "1_" would match if the underscore still acted as a wildcard.
  const Case cases[] = {{"100000013", "1000", true}, {"100000013", "", true},      {"100000013", "%", false},
                        {"%00", "%", true},          {"1x0", "1_", false},         {"1_0", "1_", true},
                        {"a\\b", "a\\", true},       {"ab", "a\\", false},         {"100000013", "100000013", true},
                        {"100000013", "1000000130", false}};
  for (const Case& c : cases) {
    // Neither expected answer, so a value that was not read fails the check.
    std::int64_t n = -1;
    Scan(db.QueryRow("SELECT ? LIKE ?", c.value, likePrefix(c.prefix)), n);
    EXPECT_EQ(n, c.matches ? 1 : 0) << c.value << " LIKE " << likePrefix(c.prefix);
  }
}

}  // namespace
}  // namespace rowkit
