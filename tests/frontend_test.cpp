// The web front-end as a browser meets it: libraries made by the test under their prefixes,
// the types by extension and the index fallback, read-only methods, the host redirect of "/",
// libraries that fail to load, and paths that try to leave a library.
#include "tests/harness/trov_process.h"
#include "platform/httpd/testing/raw_client.h"
#include "trov/version.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;

const std::string kIndex = "<html>admin</html>";
// The length is given because the bytes contain NULs. Built from the literal alone, the string
// would end before the first one and hold 8 bytes instead of 10.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0", 10);

// Lays out the library folders that frontEndConfig() lists. VERSION supplies the text shown for a
// library and SUFFIX its URL prefix, so the folder name plays no part in routing: web/dup claims
// /admin/. The assertions repeat these contents literally, so change both together.
void arrangeLibraries(const bb::Folder& dir) {
  // The padding and newline are deliberate: the version listing expects exactly "2.1.0", so
  // surrounding whitespace has to be trimmed.
  dir.write("web/admin/VERSION", "  2.1.0\n");
  dir.write("web/admin/SUFFIX", "admin\n");
  dir.write("web/admin/index.html", kIndex);
  // The upper-case extension checks two things: the type is found whatever the case, while the
  // file name stays case-sensitive, so /admin/app.js is a 404.
  dir.write("web/admin/app.JS", "console.log(1)");
  dir.write("web/admin/js/chunk.js", "chunk()");
  dir.write("web/admin/style.css", "body{}");
  dir.write("web/admin/logo.png", kPng);
  dir.write("web/admin/icon.svg", "<svg/>");
  dir.write("web/admin/data.json", "{}");
  // A directory with a script's name passes for a file by its extension and then fails on reading,
  // which gives the 500 case.
  fs::create_directories(dir.path() / "web" / "admin" / "folder.js");
  dir.write("web/shop/VERSION", "1.0");
  dir.write("web/shop/SUFFIX", "shop");
  dir.write("web/shop/index.html", "<html>shop</html>");
  // No VERSION is written here, so loading this library stops at opening that file.
  dir.write("web/broken/SUFFIX", "broken");
  dir.write("web/broken/index.html", "<html>broken</html>");
  dir.write("web/dup/VERSION", "9.9");
  dir.write("web/dup/SUFFIX", "admin");
  // dl and api are well-formed libraries whose prefixes are already registered by the server
  // itself, so they fail on the clash alone.
  dir.write("web/dl/VERSION", "3");
  dir.write("web/dl/SUFFIX", "dl");
  dir.write("web/api/VERSION", "4");
  dir.write("web/api/SUFFIX", "api");
  dir.write("web/core/VERSION", "ui-5");
  dir.write("web/core/SUFFIX", "core");
  dir.write("web/core/index.html", "<html>core</html>");
  // Outside every library: what no request may read.
  dir.write("web/secret.js", "secret next door");
  // Two levels above web/admin, for the targets that climb more than one step.
  dir.write("secret.js", "secret above");
}

// Order matters: admin stands before dup, so admin gets /admin/ and dup is the one refused.
bb::Config frontEndConfig() {
  return bb::Config().set("gui",
                          "[{lib_path: web/admin, hosts: [admin.example.com, 'admin.example.com:8080']},"
                          " {lib_path: web/shop, hosts: [shop.example.com]},"
                          " {lib_path: web/broken, hosts: [broken.example.com]},"
                          " {lib_path: web/dup, hosts: [dup.example.com]},"
                          " {lib_path: web/dl}, {lib_path: web/api}, {lib_path: web/core}]");
}

// One server process serves the whole suite, so its log and state carry over from test to test.
// Tests should only read from it, and none may rely on running first.
class FrontEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_ = std::make_unique<bb::TrovProcess>(frontEndConfig(), arrangeLibraries); }
  static void TearDownTestSuite() {
    // The pointer is still null if starting the process threw. Otherwise the exit status is
    // checked before the object is released.
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    trov_.reset();
  }
  // A fatal failure here keeps the test body from running against a server that never came up.
  void SetUp() override { ASSERT_TRUE(trov_->ready()); }

  static std::string lib(const std::string& name) { return (trov_->dir() / "web" / name).string(); }

  static std::unique_ptr<bb::TrovProcess> trov_;
};

std::unique_ptr<bb::TrovProcess> FrontEnd::trov_;

// A path with no matching file gets the index page, so that client-side routes such as
// /admin/users/42 load, but a missing .js is a plain 404. The .svg and .json files exist and still
// yield the index, because their extensions are not among those served.
TEST_F(FrontEnd, LibrariesAnswerUnderTheirPrefixesByExtension) {
  const char* html = "text/html";
  const char* js = "text/javascript";
  const char* plain = "text/plain; charset=utf-8";
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"GET", "/admin/", 200, html, kIndex},
      {"GET", "/admin/index.html", 200, html, kIndex},
      {"GET", "/admin/app.JS", 200, js, "console.log(1)"},
      {"GET", "/admin/js/chunk.js", 200, js, "chunk()"},
      {"GET", "/admin/style.css", 200, "text/css", "body{}"},
      {"GET", "/admin/logo.png", 200, "image/png", kPng},
      {"GET", "/admin/users/42", 200, html, kIndex},
      {"GET", "/admin/icon.svg", 200, html, kIndex},
      {"GET", "/admin/data.json", 200, html, kIndex},
      {"GET", "/admin/app.js", 404, plain, "Not Found"},
      {"GET", "/admin/missing.js", 404, plain, "Not Found"},
      {"HEAD", "/admin/app.JS", 200, js, ""},
      {"OPTIONS", "/admin/app.JS", 200, nullptr, ""},
      {"POST", "/admin/", 405, plain, "read-only"},
      {"DELETE", "/admin/app.JS", 405, plain, "read-only"},
      {"GET", "/shop/", 200, html, "<html>shop</html>"},
      {"GET", "/core/", 200, html, "<html>core</html>"},
      {"GET", "/broken/", 404, plain, "404 page not found"},
      {"GET", "/nowhere/app.js", 404, plain, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto reply = trov_->call(c.method, c.target);
    std::string name = std::string(c.method) + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << name;
    // A null type means the row makes no claim about Content-Type, as for OPTIONS.
    if (c.type) {
      EXPECT_EQ(reply.headers.get("Content-Type"), c.type) << name;
    }
    EXPECT_EQ(reply.body, c.body) << name;
    // Allow is expected on OPTIONS replies and on 405 refusals. Elsewhere the empty string stands
    // for an absent header.
    bool allowed = std::string(c.method) == "OPTIONS" || reply.status == 405;
    EXPECT_EQ(reply.headers.get("Allow"), allowed ? "OPTIONS, GET, HEAD" : "") << name;
  }
  // HEAD sends no body but still reports the size GET would send: "console.log(1)" is 14 bytes.
  EXPECT_EQ(trov_->call("HEAD", "/admin/app.JS").headers.get("Content-Length"), "14");
  auto bare = trov_->get("/admin");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.get("Location"), "/admin/");
}

TEST_F(FrontEnd, AFileThatCannotBeReadIs500WithItsErrorLogged) {
  auto reply = trov_->get("/admin/folder.js");
  EXPECT_EQ(reply.status, 500);
  std::string error = "read " + lib("admin") + "/folder.js: Is a directory";
  EXPECT_EQ(reply.body, error);
  std::string log = trov_->logWith(": " + error + "\n");
  auto at = log.find(": " + error + "\n");
  ASSERT_NE(at, std::string::npos) << log;
  // The first newline after the error must be the very one that opens the call stack, so nothing
  // may come between the message and its stack.
  EXPECT_EQ(log.find("\n  callstack:\n  - (", at), log.find('\n', at)) << "the record carries its call stack";
}

// Hosts match exactly, port included: admin.example.com:8080 is listed and redirects, while
// shop.example.com:80 is not and gets 404. The redirect drops the requested path. dup's host still
// leads to /admin/ although its registration failed, whereas broken's host leads nowhere.
TEST_F(FrontEnd, ConfiguredHostsAreRedirectedToTheirLibrary) {
  struct Case {
    const char* host;
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"admin.example.com", "GET", "/", 301, "/admin/"},
      {"admin.example.com", "GET", "/some/page", 301, "/admin/"},
      {"admin.example.com", "POST", "/form", 301, "/admin/"},
      {"admin.example.com:8080", "GET", "/", 301, "/admin/"},
      {"shop.example.com", "GET", "/", 301, "/shop/"},
      {"dup.example.com", "GET", "/", 301, "/admin/"},
      {"admin.example.com:9999", "GET", "/", 404, ""},
      {"shop.example.com:80", "GET", "/", 404, ""},
      {"broken.example.com", "GET", "/", 404, ""},
      {"unknown.example.com", "GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    platform::httpc::Headers headers;
    headers.add("Host", c.host);
    auto reply = trov_->call(c.method, c.target, {}, headers);
    std::string name = std::string(c.host) + " " + c.method + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << name;
    EXPECT_EQ(reply.headers.get("Location"), c.location) << name;
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "404 page not found") << name;
    }
  }
  // A library's own prefix answers whatever the host.
  platform::httpc::Headers shop;
  shop.add("Host", "shop.example.com");
  EXPECT_EQ(trov_->call("GET", "/admin/app.JS", {}, shop).body, "console.log(1)");
}

// Each library is listed with either its version or its load error. Comparing whole maps also
// catches a missing or surplus entry.
TEST_F(FrontEnd, LibrariesThatFailAreLoggedAndListedWithTheirError) {
  std::map<std::string, std::string> expected = {
      {"admin", "2.1.0"},
      {"shop", "1.0"},
      {"core", "ui-5"},
      {"broken", "open " + lib("broken") + "/VERSION: No such file or directory"},
      {"dup", "httpd: multiple registrations for /admin/"},
      {"dl", "httpd: multiple registrations for /dl/"},
      {"api", "httpd: multiple registrations for /api/"},
  };
  auto reply = trov_->get("/api/version");
  ASSERT_EQ(reply.status, 200);
  auto data = boost::json::parse(reply.body).at("data").as_object();
  std::map<std::string, std::string> versions;
  for (const auto& [name, value] : data) versions[std::string(name)] = std::string(value.as_string());
  EXPECT_EQ(versions, expected);

  auto messages = bb::logMessages(trov_->log());
  for (const char* name : {"broken", "dup", "dl", "api"}) {
    std::string line = fmt::format("loadGUI [{}]: {}", lib(name), expected[name]);
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  }
  for (const char* name : {"admin", "shop", "core"}) {
    // A library that loaded must have no loadGUI record at all, whatever its text.
    EXPECT_EQ(std::find_if(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.starts_with("loadGUI [" + lib(name) + "]"); }),
              messages.end())
        << name;
  }
  // What the failed libraries would have mounted serves on as before.
  EXPECT_EQ(trov_->get("/admin/").body, kIndex);
  EXPECT_EQ(trov_->get("/dl/").status, 404);
  // The upload handler's own complaint about the absent media type proves that /api/ still reaches
  // the built-in routes.
  EXPECT_EQ(trov_->get("/api/upload").body, "{\"code\":400,\"data\":\"\",\"mesg\":\"mime: no media type\"}\n");
}

// Each target, once decoded and with its dot segments resolved, points outside /admin/. For
// example, /admin/%2e%2e/secret.js becomes /secret.js.
TEST_F(FrontEnd, NoPathLeavesALibrary) {
  const char* targets[] = {
      "/admin/../secret.js",
      "/admin/%2e%2e/secret.js",
      "/admin/%2E%2E/%2e%2e/secret.js",
      "/admin/..%2fsecret.js",
      "/admin/%2e%2e%2f%2e%2e%2fsecret.js",
      "/admin/js/..%2f..%2f..%2fsecret.js",
      "/admin/./../../secret.js",
      "/admin//../secret.js",
  };
  for (const char* target : targets) {
    // The request is written raw so that no client tidies the path before sending. Host x is not
    // configured, so a 301 cannot come from the host redirect.
    auto reply = platform::httpd::testing::exchange(
        trov_->port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 301) << target;
    EXPECT_EQ(reply->body.find("secret"), std::string::npos) << target;
    std::string location = reply->header("Location");
    EXPECT_FALSE(location.starts_with("/admin/")) << target << " -> " << location;
    // Following the redirect shows that the resolved path is not served either.
    auto followed = trov_->get(location);
    EXPECT_EQ(followed.status, 404) << target << " -> " << location;
    EXPECT_EQ(followed.body.find("secret"), std::string::npos) << target << " -> " << location;
  }
}

}  // namespace
