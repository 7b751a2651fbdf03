/*
 * Checks path cleaning, then the route table built on it: which pattern a path leads to, which
 * mounts are refused, which body limit applies, and how mounts and lookups run side by side. Tests
 * other than the last two build a local Router or none, so no routes carry over between them.
 * Handlers are mounted but never run; the checks read the Match that lookup() returns, whose route
 * and redirectPath are never both set.
 */
#include "platform/httpd/router.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace platform::httpd {
namespace {

TEST(CleanPath, RemovesDotsAndDoubledSlashesKeepingTheTrailingSlash) {
  // A ".." with nothing left to remove is dropped, so "/a/../../.." stops at "/". The trailing
  // slash comes from the input's last character alone: "/a/b/.." gives "/a", but "/a/b/../" gives
  // "/a/".
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../..", "/"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"/./", "/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/dl/../api/x", "/api/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    // Cleaning must be stable, since lookup() redirects when the cleaned path differs from the one
    // asked; an unstable form would redirect the client again.
    EXPECT_EQ(cleanPath(cleanPath(c.path)), c.clean) << c.path;
  }
}

// A handler that answers with the pattern it was mounted on.
HandlerFunc named(std::string pattern) {
  return [pattern](ResponseWriter& w, Request&) { w.write(pattern); };
}

TEST(Router, LongestPatternWinsAndSubtreesTakeWhatIsBelowThem) {
  Router router;
  for (const char* pattern : {"/", "/api", "/api/", "/api/cfg/net", "/api/cfg/net/", "/dl/", "/a/b/"}) {
    router.mount(pattern, named(pattern));
  }
  // For "/api/cfg", neither it nor "/api/cfg/" is mounted, so the search shortens to the prefix
  // "/api/". "/apix" skips "/api" because only prefixes ending in a slash count, and falls to "/".
  struct Case {
    const char* path;
    const char* pattern;   // "" when no route is taken
    const char* redirect;  // "" when not redirected
  } cases[] = {
      {"/", "/", ""},
      {"/anything", "/", ""},
      {"/api", "/api", ""},
      {"/api/", "/api/", ""},
      {"/api/unknown/deep", "/api/", ""},
      {"/api/cfg/net", "/api/cfg/net", ""},
      {"/api/cfg/net/xfer", "/api/cfg/net/", ""},
      {"/api/cfg", "/api/", ""},
      {"/apix", "/", ""},
      {"/dl/", "/dl/", ""},
      {"/dl/f/g.bin", "/dl/", ""},
      {"/dl", "", "/dl/"},
      {"/a/b", "", "/a/b/"},
      {"/a", "/", ""},
      {"/dl/./f", "", "/dl/f"},
      {"/dl//f", "", "/dl/f"},
      {"/dl/x/../../api", "", "/api"},
      {"/dl/..", "", "/"},
      {"/dl/../dl", "", "/dl/"},  // cleaned, then sent to the subtree at once
  };
  for (const auto& c : cases) {
    auto match = router.lookup(c.path);
    EXPECT_EQ(match.redirectPath, c.redirect) << c.path;
    EXPECT_EQ(match.route ? match.route->pattern : "", c.pattern) << c.path;
  }
}

TEST(Router, WithoutACatchAllAnUnknownPathHasNoRoute) {
  Router router;
  router.mount("/api", named("/api"));
  EXPECT_EQ(router.lookup("/other").route, nullptr);
  // "/api" has no trailing slash and so matches only itself; the prefixes tried here, "/api/" and
  // "/", are not mounted.
  EXPECT_EQ(router.lookup("/api/x").route, nullptr);
  EXPECT_EQ(router.lookup("/other").redirectPath, "");
}

TEST(Router, MountingRefusesDuplicatesAndInvalidPatterns) {
  Router router;
  router.mount("/api", named("/api"));
  router.mount("/api/", named("/api/"));
  EXPECT_THROW(router.mount("/api", named("again")), platform::stack::TracedError);
  EXPECT_THROW(router.mount("/api/", named("again")), platform::stack::TracedError);
  EXPECT_THROW(router.mount("", named("")), platform::stack::TracedError);
  EXPECT_THROW(router.mount("api", named("api")), platform::stack::TracedError);
  // An empty handler is refused at mounting, before a request could call it.
  EXPECT_THROW(router.mount("/x", HandlerFunc()), platform::stack::TracedError);
  try {
    router.mount("/api", named("again"));
  } catch (const platform::stack::TracedError& e) {
    EXPECT_NE(std::string(e.what()).find("/api"), std::string::npos) << e.what();
  }
  // The first mounting stays in place.
  EXPECT_EQ(router.lookup("/api").route->pattern, "/api");
}

TEST(Router, BodyLimitsFollowTheRoute) {
  Router router;
  router.mount("/api/", named("/api/"));
  router.mount("/api/upload", named("/api/upload"), 512 << 20);
  EXPECT_EQ(router.lookup("/api/upload").bodyLimit(), std::uint64_t{512} << 20);
  EXPECT_EQ(router.lookup("/api/x").bodyLimit(), kDefaultBodyLimit);
  // With no route, options() falls back to a default RouteOptions, so the limit is still defined.
  EXPECT_EQ(router.lookup("/nothing").bodyLimit(), kDefaultBodyLimit);
  EXPECT_EQ(kDefaultBodyLimit, std::uint64_t{64} << 20);
}

TEST(Router, AFrozenTableTakesMountsWhileLookupsGoOn) {
  Router router;
  router.mount("/api/", named("/api/"));
  router.mount("/dl/", named("/dl/"));
  auto before = router.lookup("/api/x");
  router.freeze();
  constexpr int kMounts = 300;
  std::atomic<int> mounted{0};
  std::atomic<int> faults{0};
  std::thread reader([&] {
    for (int seen = 0; seen < kMounts;) {
      // Read before the lookups: a count of 5 promises that "/m/4" is already published. The loop
      // ends only after a pass that saw all 300.
      seen = mounted.load();
      auto api = router.lookup("/api/x/y");
      auto redirected = router.lookup("/dl");
      if (!api.route || api.route->pattern != "/api/" || redirected.redirectPath != "/dl/") ++faults;
      // Whatever was mounted before the count was read is found.
      if (seen > 0) {
        std::string last = "/m/" + std::to_string(seen - 1);
        auto m = router.lookup(last);
        if (!m.route || m.route->pattern != last) ++faults;
      }
    }
  });
  for (int i = 0; i < kMounts; ++i) {
    router.mount("/m/" + std::to_string(i), named("/m/" + std::to_string(i)));
    // Stored after mount() returns; storing it earlier would let the reader look for a route not
    // yet published.
    mounted.store(i + 1);
  }
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_THROW(router.mount("/m/7", named("again")), platform::stack::TracedError);
  EXPECT_EQ(router.lookup("/m/7").route->pattern, "/m/7");
  // A match taken before the mounts still leads to its route.
  ASSERT_TRUE(before.route);
  // The pointer stays valid because the table owns each Route separately and keeps it until the
  // router is destroyed.
  EXPECT_EQ(before.route->pattern, "/api/");
}

TEST(Router, DefaultRouterIsOneTable) { EXPECT_EQ(&defaultRouter(), &defaultRouter()); }

}  // namespace
}  // namespace platform::httpd
