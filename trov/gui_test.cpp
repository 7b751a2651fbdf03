// The front-end's file handler and host redirect, called directly with requests the server
// would clean or refuse first, so that their own guards are what the tests see.
#include "trov/gui.h"

#include "logra/log.h"
#include "trov/recording_writer_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

namespace fs = std::filesystem;
using trov::testing::RecordingWriter;
using trov::testing::request;

// Keeps a copy of each log item so that a test can look at what was logged. The lock covers the
// appending; the test reads the items directly, after the previous output is back in place.
class Records : public logra::Handler {
 public:
  void Emit(logra::LogItem& item) override {
    std::lock_guard lock(mutex_);
    items.push_back(item);
  }
  std::mutex mutex_;
  std::vector<logra::LogItem> items;
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The library lies two levels below the temporary folder, so that one ".." and two both lead to
// real files. A path that escaped would then show the text of one of those files instead of
// passing as a plain 404.
class FrontEndFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-gui-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    lib_ = base_ / "web" / "admin";
    writeFile(lib_ / "index.html", "<html>index</html>");
    // The extension is lowered only to find the content type, while the file is opened under the
    // name as requested. So "/app.JS" is served as a script and "/app.js" is missing on a file
    // system that tells case apart.
    writeFile(lib_ / "app.JS", "console.log(1)");
    writeFile(lib_ / "js" / "chunk.js", "chunk()");
    writeFile(lib_ / "style.css", "body{}");
    writeFile(lib_ / "logo.png", std::string("\x89PNG\r\n", 6));
    writeFile(lib_ / "photo.jpeg", "jpeg");
    writeFile(lib_ / "page.htm", "htm");
    // This file exists, but its extension is not among the known ones, so a request for it must
    // give the index page and not the drawing.
    writeFile(lib_ / "icon.svg", "<svg/>");
    // A folder with a known extension passes the type check and fails only when it is read, which
    // gives the tests an error other than a missing file.
    fs::create_directories(lib_ / "folder.js");
    // Files next to and above the library that no request may reach.
    writeFile(base_ / "web" / "secret.js", "secret next door");
    writeFile(base_ / "secret.js", "secret above");
    writeFile(base_ / "index.html", "index above");
  }
  void TearDown() override { fs::remove_all(base_); }

  RecordingWriter get(const std::string& path, const std::string& method = "GET") {
    RecordingWriter w;
    auto r = request(method, path);
    // Called without the mounted route, so no prefix is stripped and the path reaches the handler
    // exactly as the test wrote it, even empty or without a leading slash.
    trov::vueHandler(lib_.string())(w, r);
    return w;
  }

  fs::path base_;
  fs::path lib_;
};

TEST_F(FrontEndFiles, ServesKnownKindsByExtensionAndEverythingElseAsIndex) {
  // Only the last path element decides the kind: "/v1.2/route" has its dot in an earlier element,
  // so it has no extension and gets the index page. "/app.JS/inner.js" counts as a script, but its
  // parent is a file, and that error is treated as missing, hence 404 and not 500.
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/app.JS", 200, "text/javascript", "console.log(1)"},
      {"app.JS", 200, "text/javascript", "console.log(1)"},
      {"/js/chunk.js", 200, "text/javascript", "chunk()"},
      {"/style.css", 200, "text/css", "body{}"},
      {"/logo.png", 200, "image/png", "\x89PNG\r\n"},
      {"/photo.jpeg", 200, "image/jpeg", "jpeg"},
      {"/page.htm", 200, "text/html", "htm"},
      {"/index.html", 200, "text/html", "<html>index</html>"},
      {"", 200, "text/html", "<html>index</html>"},
      {"/", 200, "text/html", "<html>index</html>"},
      {"/users/42", 200, "text/html", "<html>index</html>"},
      {"/icon.svg", 200, "text/html", "<html>index</html>"},
      {"/data.json", 200, "text/html", "<html>index</html>"},
      {"/favicon.ico", 200, "text/html", "<html>index</html>"},
      {"/font.woff", 200, "text/html", "<html>index</html>"},
      {"/v1.2/route", 200, "text/html", "<html>index</html>"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/app.js", 404, "text/plain; charset=utf-8", "Not Found"},
      {"/app.JS/inner.js", 404, "text/plain; charset=utf-8", "Not Found"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body, std::string(c.body)) << c.path;
  }
}

TEST_F(FrontEndFiles, NoPathLeavesTheLibrary) {
  // Paths are rooted and cleaned before the library's folder is put in front, so
  // "/js/../../secret.js" becomes "/secret.js" inside the library, where there is none. The names
  // end in ".js" because an unknown extension would give the index page and prove nothing. "/.."
  // has the extension ".", which is unknown, so it does give the index page. The bodies of the
  // index rows show that it is the library's own page and not the one above.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/../secret.js", 404, "Not Found"},
      {"/../../secret.js", 404, "Not Found"},
      {"../secret.js", 404, "Not Found"},
      {"/js/../../secret.js", 404, "Not Found"},
      {"/js/../../../secret.js", 404, "Not Found"},
      {"/../../../../../../../../etc/passwd.js", 404, "Not Found"},
      {"/../index.html", 200, "<html>index</html>"},
      {"/../../index.html", 200, "<html>index</html>"},
      {"/..", 200, "<html>index</html>"},
      {"/js/../app.JS", 200, "console.log(1)"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // A NUL byte inside the path must not cut the name short at "app.JS".
  auto w = get(std::string("/app.JS\0.js", 11));
  // The 11 characters end in ".js", so the request passes the type check as a script and it is the
  // test for a NUL that refuses it.
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "Not Found");
}

TEST_F(FrontEndFiles, OnlyGetAndHeadRead) {
  // Methods are compared exactly, so a lower-case "get" is refused like any other unknown method.
  struct Case {
    const char* method;
    int status;
    const char* body;
  } cases[] = {
      {"OPTIONS", 200, ""}, {"POST", 405, "read-only"}, {"PUT", 405, "read-only"},
      {"DELETE", 405, "read-only"}, {"PATCH", 405, "read-only"}, {"get", 405, "read-only"},
  };
  for (const auto& c : cases) {
    auto w = get("/app.JS", c.method);
    EXPECT_EQ(w.status, c.status) << c.method;
    // OPTIONS and refused methods share this header, because it is set before the two are told
    // apart. GET and HEAD return earlier, which is why the HEAD request below must not have it.
    EXPECT_EQ(w.headers.get("Allow"), "OPTIONS, GET, HEAD") << c.method;
    EXPECT_EQ(w.body, c.body) << c.method;
  }
  auto head = get("/app.JS", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Type"), "text/javascript");
  EXPECT_FALSE(head.headers.has("Allow"));
}

TEST_F(FrontEndFiles, AFileThatCannotBeReadIs500WithItsTextAndALoggedCallStack) {
  auto records = std::make_shared<Records>();
  // The output is process-wide, so it is put back right after the request and before the checks;
  // an ASSERT that ends the test early then cannot leave later tests logging into this recorder.
  auto previous = logra::SetOutput(records);
  auto w = get("/folder.js");
  logra::SetOutput(previous);
  EXPECT_EQ(w.status, 500);
  // The handler had already set the script type before the read failed. As no header had been sent
  // yet, the error answer could still replace it.
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // This is the system's text for reading a folder as a file, and the path must stand beside it.
  EXPECT_NE(w.body.find("Is a directory"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find((lib_ / "folder.js").string()), std::string::npos) << w.body;
  ASSERT_EQ(records->items.size(), 1u);
  // The handler's callback answers with the error's text and then hands the same error back, so
  // the log record and the client's answer carry the same words.
  EXPECT_EQ(records->items[0].Mesg, w.body);
  EXPECT_TRUE(records->items[0].Attr.contains("callstack"));
}

TEST(HostRedirect, ConfiguredHostsGoToTheirLibraryAndAllElseIs404) {
  // The header must equal a key as a whole: with "shop.example.com:8080" configured,
  // "shop.example.com" finds nothing, and adding ":80" to the other name misses as well.
  auto handler = trov::hostRedirect({{"admin.example.com", "/admin/"}, {"shop.example.com:8080", "/shop/"}});
  struct Case {
    const char* name;
    const char* host;  // nullptr: no Host header
    const char* method;
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"configured host", "admin.example.com", "GET", "/", 301, "/admin/"},
      {"any path", "admin.example.com", "GET", "/deep/path.js", 301, "/admin/"},
      {"any method", "admin.example.com", "POST", "/x", 301, "/admin/"},
      {"host with its port", "shop.example.com:8080", "GET", "/", 301, "/shop/"},
      {"port not configured", "admin.example.com:80", "GET", "/", 404, ""},
      {"configured host without its port", "shop.example.com", "GET", "/", 404, ""},
      {"letter case differs", "Admin.Example.com", "GET", "/", 404, ""},
      {"unknown host", "other.example.com", "GET", "/", 404, ""},
      {"no Host header", nullptr, "GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto r = request(c.method, c.path);
    // A row without a host sends no header at all, which must end in the same 404 as an unknown
    // name.
    if (c.host) r.headers.add("Host", c.host);
    handler(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    // The 404 rows expect an empty value here, so a refusal that still named a target would fail.
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found") << c.name;
    }
  }
}

}  // namespace
