// The upload store's sweep and its read-only file server, on a real folder.
#include "trov/distribution/upload.h"

#include "trov/recording_writer_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trov::testing::RecordingWriter;
using trov::testing::request;

// The store is a subfolder of the temporary folder, so a test can place files outside the store
// that are still removed with the rest at the end.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-store-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so afterwards the pattern holds the
    // name of the folder created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    store_ = base_ / "store";
    fs::create_directories(store_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path put(const fs::path& path, const std::string& text = "data") {
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is on file before a
    // test sets times or asks for it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  RecordingWriter get(const std::string& path, const std::string& method = "GET") {
    RecordingWriter w;
    auto r = request(method, path);
    // The handler is called without the router, so it sees the path with its "/dl/" prefix and any
    // ".." still in place.
    trov::downloadHandler(store_.string())(w, r);
    return w;
  }

  fs::path base_;
  fs::path store_;
};

TEST_F(Store, SweepRemovesOnlyRegularFilesOfTheRootADayOld) {
  // One instant serves both for dating the files and for the sweep, which makes the limit exact:
  // an age of 24 h is not below the lifetime and the file goes, while 23 h 59 min is below it and
  // the file stays.
  auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    fs::path path;
    fs::file_time_type::duration age;
    bool stays;
  } cases[] = {
      {"two days old", store_ / "old.bin", 48h, false},
      {"exactly a day old", store_ / "day.bin", 24h, false},
      {"just under a day", store_ / "fresh.bin", 24h - 1min, true},
      {"new", store_ / "new.bin", 0s, true},
      {"old, in a folder", store_ / "sub" / "old.bin", 48h, true},
      {"old, deeper", store_ / "sub" / "deeper" / "old.bin", 72h, true},
  };
  for (const auto& c : cases) {
    put(c.path);
    // Dated after the write, because writing sets the modification time to the present.
    fs::last_write_time(c.path, now - c.age);
  }
  // Dated only after its files were created, since adding an entry renews a folder's time. At 72 h
  // it would be old enough to go, so what keeps it is being a folder.
  fs::last_write_time(store_ / "sub", now - 72h);
  // A link in the root to an old file elsewhere: neither is removed.
  auto outside = put(base_ / "outside.bin");
  fs::last_write_time(outside, now - 72h);
  fs::create_symlink(outside, store_ / "link.bin");

  // The two are "old.bin" and "day.bin" in the root; the old files in subfolders are not reached,
  // as the listing does not descend.
  EXPECT_EQ(trov::sweepStore(store_.string(), now), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.name;
  EXPECT_TRUE(fs::is_directory(store_ / "sub"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(store_ / "link.bin"));

  EXPECT_EQ(trov::sweepStore(store_.string(), now), 0u);
  // The listing is opened without an error code, so a missing folder raises instead of counting as
  // 0 removed.
  EXPECT_THROW(trov::sweepStore((base_ / "absent").string(), now), std::exception);
}

TEST_F(Store, DownloadsServeFilesOfTheStoreAndNothingElse) {
  put(store_ / "report.xlsx", "workbook");
  put(store_ / "notes.TXT", "notes");
  put(store_ / "page.html", "<script>alert(1)</script>");
  put(store_ / "fw" / "image.bin", "firmware");
  put(base_ / "secret.txt", "secret");
  // The ".." rows tell two things apart: "/dl/../secret.txt" names a file that does exist beside
  // the store and must still be 404, while "/dl/fw/../report.xlsx" stays inside and is served.
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/dl/report.xlsx", 200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "workbook"},
      {"/dl/notes.TXT", 200, "text/plain; charset=utf-8", "notes"},
      {"/dl/page.html", 200, "application/octet-stream", "<script>alert(1)</script>"},
      {"/dl/fw/image.bin", 200, "application/octet-stream", "firmware"},
      {"/dl/missing.txt", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/dl/", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/dl/fw", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/dl/fw/", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/dl/../secret.txt", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/dl/fw/../../secret.txt", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/dl/../../../../etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/dl/fw/../report.xlsx", 200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "workbook"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // The explicit length keeps the NUL: 15 characters of path, the NUL and 4 of ".txt" make 20. Cut
  // at the NUL, the name would match the existing workbook and give 200.
  auto nul = get(std::string("/dl/report.xlsx\0.txt", 20));
  EXPECT_EQ(nul.status, 404);

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto w = get("/dl/report.xlsx", method);
    EXPECT_EQ(w.status, 405) << method;
    EXPECT_EQ(w.headers.get("Allow"), "GET, HEAD") << method;
    EXPECT_TRUE(fs::exists(store_ / "report.xlsx")) << method;
  }
}

}  // namespace
