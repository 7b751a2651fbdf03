// The upload store as clients meet it: public downloads under "/dl/" that never leave the
// store, byte ranges and conditional requests, neither route in the manifest, and the sweep at
// start that removes day-old files from the store's root.
#include "tests/harness/trov_process.h"
#include "platform/httpd/testing/raw_client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the time of the last change back by the given span, so the tests needn't wait for files to
// grow old.
void age(const fs::path& file, fs::file_time_type::duration by) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - by);
}

// Lays out the files for all tests of the suite before the service starts. The secret lies one
// folder above the store, so a path that climbs out by one step would reach it.
void arrangeStore(const bb::Folder& dir) {
  dir.write("upload/store/manual.pdf", "%PDF-1.4");
  dir.write("upload/store/fw/board-1.2.bin", "firmware image");
  dir.write("upload/store/sheet.xlsx", "PK workbook");
  dir.write("upload/store/page.html", "<script>alert(1)</script>");
  dir.write("upload/secret.txt", "outside the store");
  // For the sweep: day-old files in the root go, everything else stays.
  age(dir.write("upload/store/old-upload.bin", "old"), 25h);
  age(dir.write("upload/store/older.txt", "older"), 24h * 30);
  age(dir.write("upload/store/keep/old-in-folder.bin", "kept"), 48h);
  // Done after the file inside was written, because adding an entry renews the folder's own time.
  // Both the folder and its file are thus older than a day, and both have to stay.
  age(dir.path() / "upload" / "store" / "keep", 48h);
  // One hour short of a day, so the sweep has to leave it. The range test depends on that too,
  // since it reads this file.
  age(dir.path() / "upload" / "store" / "manual.pdf", 23h);
}

// One service and one store serve the whole suite, as starting a process for each test would be
// slow. The tests therefore must not change the planted files, and none may rely on another having
// run first.
class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_ = std::make_unique<bb::TrovProcess>(bb::Config(), arrangeStore); }
  // The exit status is checked before the object goes away. The pointer is still empty if the
  // start threw, hence the test.
  static void TearDownTestSuite() {
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    trov_.reset();
  }
  // A fatal failure in SetUp keeps the body of the test from running, so a service that didn't
  // start gives one clear message per test.
  void SetUp() override { ASSERT_TRUE(trov_->ready()); }
  static std::unique_ptr<bb::TrovProcess> trov_;
};

std::unique_ptr<bb::TrovProcess> Downloads::trov_;

// The HTML page is sent as plain bytes, and with "nosniff" a browser won't guess its type and run
// the script in it. The header is expected on refusals as well.
TEST_F(Downloads, FilesOfTheStoreAreServedReadOnly) {
  const char* plain = "text/plain; charset=utf-8";
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"GET", "/dl/manual.pdf", 200, "application/pdf", "%PDF-1.4"},
      {"GET", "/dl/fw/board-1.2.bin", 200, "application/octet-stream", "firmware image"},
      {"GET", "/dl/sheet.xlsx", 200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "PK workbook"},
      {"GET", "/dl/page.html", 200, "application/octet-stream", "<script>alert(1)</script>"},
      {"HEAD", "/dl/manual.pdf", 200, "application/pdf", ""},
      {"GET", "/dl/absent.bin", 404, plain, "404 page not found"},
      {"GET", "/dl/", 404, plain, "404 page not found"},
      {"GET", "/dl/fw/", 404, plain, "404 page not found"},
      {"POST", "/dl/manual.pdf", 405, plain, "405 method not allowed"},
      {"DELETE", "/dl/manual.pdf", 405, plain, "405 method not allowed"},
  };
  for (const auto& c : cases) {
    auto reply = trov_->call(c.method, c.target);
    std::string name = std::string(c.method) + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << name;
    EXPECT_EQ(reply.headers.get("Content-Type"), c.type) << name;
    EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff") << name;
    EXPECT_EQ(reply.body, c.body) << name;
  }
  // HEAD has no body but announces the size that GET would send: "%PDF-1.4" is 8 bytes.
  EXPECT_EQ(trov_->call("HEAD", "/dl/manual.pdf").headers.get("Content-Length"), "8");
  // Checked after the POST and DELETE of the table, which were both answered with 405.
  EXPECT_TRUE(fs::exists(trov_->store() / "manual.pdf")) << "nothing removes a file through /dl/";
  auto bare = trov_->get("/dl");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.get("Location"), "/dl/");
}

// The file has 8 bytes, at offsets 0 to 7. A range that ends too late is cut to the file, so 4-100
// becomes 4-7, while one that starts at 8 gets 416 with the size. Several ranges, another unit or
// a reversed range are ignored and bring the whole file.
TEST_F(Downloads, OneByteRangeAndConditionalRequests) {
  // manual.pdf holds "%PDF-1.4" and was last changed 23 hours ago.
  auto whole = trov_->get("/dl/manual.pdf");
  // Sent back unchanged in the 304 case. The header holds whole seconds while the file's time may
  // have a fraction, so the service has to compare without the fraction or the file would seem
  // newer.
  std::string modified = whole.headers.get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  struct Case {
    const char* name;
    std::string header;
    std::string value;
    int status;
    const char* range;
    const char* body;
  } cases[] = {
      {"first bytes", "Range", "bytes=0-3", 206, "bytes 0-3/8", "%PDF"},
      {"open end", "Range", "bytes=5-", 206, "bytes 5-7/8", "1.4"},
      {"suffix", "Range", "bytes=-2", 206, "bytes 6-7/8", ".4"},
      {"end past the file", "Range", "bytes=4-100", 206, "bytes 4-7/8", "-1.4"},
      {"start past the file", "Range", "bytes=8-", 416, "bytes */8", "416 requested range not satisfiable"},
      {"empty suffix", "Range", "bytes=-0", 416, "bytes */8", "416 requested range not satisfiable"},
      {"several ranges: the whole file", "Range", "bytes=0-1,3-4", 200, "", "%PDF-1.4"},
      {"other unit: the whole file", "Range", "lines=0-1", 200, "", "%PDF-1.4"},
      {"malformed: the whole file", "Range", "bytes=3-1", 200, "", "%PDF-1.4"},
      {"not modified since", "If-Modified-Since", modified, 304, "", ""},
      {"modified since", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 200, "", "%PDF-1.4"},
      {"unreadable date", "If-Modified-Since", "yesterday", 200, "", "%PDF-1.4"},
  };
  for (const auto& c : cases) {
    platform::httpc::Headers headers;
    headers.add(c.header, c.value);
    auto reply = trov_->get("/dl/manual.pdf", headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // A header that is absent reads as an empty string, which is what the answers with 200 and 304
    // expect.
    EXPECT_EQ(reply.headers.get("Content-Range"), c.range) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  platform::httpc::Headers range;
  range.add("Range", "bytes=2-4");
  auto head = trov_->call("HEAD", "/dl/manual.pdf", {}, range);
  EXPECT_EQ(head.status, 206);
  // Offsets 2 to 4 are three bytes; the length is that of the part, not of the file.
  EXPECT_EQ(head.headers.get("Content-Length"), "3");
}

// Each target climbs out of "/dl/", with the dots or slashes plain or percent-encoded. The service
// answers with a redirect to the resolved path, which lies outside "/dl/" and leads to a 404.
TEST_F(Downloads, NoPathLeavesTheStore) {
  const char* targets[] = {
      "/dl/../secret.txt",       "/dl/%2e%2e/secret.txt",         "/dl/..%2fsecret.txt",
      "/dl/fw/..%2f..%2fsecret.txt", "/dl/%2e%2e%2f%2e%2e%2fupload/secret.txt", "/dl/./../upload/secret.txt",
  };
  for (const char* target : targets) {
    // The request is written out byte by byte, because an HTTP client may resolve the dots itself
    // before it sends the path.
    auto reply = platform::httpd::testing::exchange(
        trov_->port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 301) << target;
    std::string location = reply->header("Location");
    EXPECT_FALSE(location.starts_with("/dl/")) << target << " -> " << location;
    auto followed = trov_->get(location);
    EXPECT_EQ(followed.status, 404) << target << " -> " << location;
    // The text stands only in the planted secret, so finding it would mean that the file was read.
    EXPECT_EQ(followed.body.find("outside the store"), std::string::npos) << target;
  }
}

TEST_F(Downloads, NeitherRouteIsInTheManifest) {
  auto reply = trov_->get("/api");
  ASSERT_EQ(reply.status, 200);
  std::vector<std::string> routes;
  boost::json::value manifest = boost::json::parse(reply.body);
  for (const auto& row : manifest.at("data").as_array()) {
    routes.emplace_back(row.at("route").as_string());
  }
  // A route known to be listed comes first; otherwise an empty manifest would pass the checks
  // below.
  EXPECT_NE(std::find(routes.begin(), routes.end(), "/api/version"), routes.end());
  for (const char* route : {"/api/upload", "/dl/", "/dl"}) {
    EXPECT_EQ(std::find(routes.begin(), routes.end(), route), routes.end()) << route;
  }
}

// Covers both sides of the rule: files in the root older than a day go, and younger ones, those in
// folders and those beside the store stay.
TEST_F(Downloads, TheSweepAtStartRemovesDayOldFilesOfTheRoot) {
  fs::path store = trov_->store();
  // The first pass runs at start on its own task: wait for it, generously.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    // Ends the wait as soon as both old files are gone. If the minute runs out, the checks after
    // the loop report which one is left.
    if (!fs::exists(store / "old-upload.bin") && !fs::exists(store / "older.txt")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(store / "old-upload.bin"));
  EXPECT_FALSE(fs::exists(store / "older.txt"));
  // Each name has its own reason to stay: manual.pdf is 23 hours old, sheet.xlsx is new, and the
  // other two lie in folders, one of them 48 hours old.
  for (const char* kept : {"manual.pdf", "sheet.xlsx", "fw/board-1.2.bin", "keep/old-in-folder.bin"}) {
    EXPECT_TRUE(fs::exists(store / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(trov_->dir() / "upload" / "secret.txt"));
  EXPECT_EQ(trov_->get("/dl/old-upload.bin").status, 404);
}

}  // namespace
