// The upload store's paths: names joined only after the plain-name test, the test of a file
// being there, and error texts that name store files by their place in the store.
#include "trov/upload_store.h"

#include "trov/conf.h"

#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace trov {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each test gets its own empty directory, and the global cfg.Upload.Store is pointed at it before
// the body runs. A test may change that setting freely, as the next SetUp sets it again.
class UploadStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-store-XXXXXX").string();
    // mkdtemp creates the directory and overwrites the X's in place, so the pattern must be a
    // writable string and root_ can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    cfg.Upload.Store = root_.string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(UploadStore, JoinsOnlyPlainNames) {
  EXPECT_EQ(uploadStorePath("bom.xlsx"), root_.string() + "/bom.xlsx");
  EXPECT_EQ(uploadStorePath({"fw", "station"}), root_.string() + "/fw/station");
  // A store configured with a trailing slash must still give one slash in the joined path. Spaces
  // and backslashes count as plain characters in a name.
  cfg.Upload.Store = root_.string() + "/";
  EXPECT_EQ(uploadStorePath("a b\\c.pdf"), root_.string() + "/a b\\c.pdf");

  // Yields the error text, or "joined" when nothing is thrown, which matches no expected refusal.
  // Only TracedError is caught, so an exception of another type fails the test.
  auto refusal = [](const auto& join) -> std::string {
    try {
      join();
    } catch (const platform::stack::TracedError& e) {
      return e.what();
    }
    return "joined";
  };
  // The s suffix keeps the NUL inside "a\0b"; as a C string it would shrink to the acceptable name
  // "a". The 256-character name is one longer than the 255 accepted at the end of this test.
  for (const std::string& name : {""s, "."s, ".."s, "../etc/passwd"s, "a/b"s, "a\0b"s, std::string(256, 'n')}) {
    // what() ends at a NUL, and so does the expected text here.
    EXPECT_EQ(refusal([&] { uploadStorePath(name); }), ("'" + name + "'不存在（未上传？）").c_str()) << '"' << name << '"';
  }
  EXPECT_EQ(refusal([] { uploadStorePath({"app", "x/y"}); }), "'x/y'不存在（未上传？）") << "a later element";
  EXPECT_NO_THROW(uploadStorePath(std::string(255, 'n')));
}

TEST_F(UploadStore, SaysWhetherARegularFileIsThere) {
  std::ofstream(root_ / "a.xlsx") << "x";
  fs::create_directories(root_ / "fw");
  fs::create_symlink(root_ / "a.xlsx", root_ / "link.xlsx");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  // Links are followed: one to a regular file counts as there, a dangling one does not.
  // "fw/../a.xlsx" would resolve to an existing file, yet the answer is false because the name is
  // not plain. Bad names give false here, not an exception.
  struct Case {
    std::string name;
    bool there;
  } cases[] = {{"a.xlsx", true}, {"link.xlsx", true}, {"fw", false},   {"missing", false},
               {"dangling", false}, {"", false},       {"..", false},  {"fw/../a.xlsx", false}};
  for (const auto& c : cases) EXPECT_EQ(inUploadStore(c.name), c.there) << '"' << c.name << '"';
}

TEST_F(UploadStore, ErrorTextsNameStoreFilesByTheirPlaceInTheStore) {
  const std::string root = root_.string();
  // The store's root is replaced only where it is a whole path or is followed by a slash.
  // Neighbours such as root + "2" and root + ".old" share its leading characters but are other
  // directories, so their texts must stay unchanged. The bare root becomes "upload store".
  struct Case {
    std::string text, named;
  } cases[] = {
      {"open " + root + "/a.pdf: No such file or directory", "open a.pdf: No such file or directory"},
      {"mkdir " + root + "/app/kestx: Not a directory", "mkdir app/kestx: Not a directory"},
      {"create a temporary file in " + root + ": Permission denied",
       "create a temporary file in upload store: Permission denied"},
      {"copy " + root + "/a to " + root + "/fw/b", "copy a to fw/b"},
      {"filesystem error: [" + root + "/fw1/x]", "filesystem error: [fw1/x]"},
      {"open " + root + "2/a.pdf: gone", "open " + root + "2/a.pdf: gone"},
      {"open " + root + ".old/a.pdf: gone", "open " + root + ".old/a.pdf: gone"},
      {"open /elsewhere/a.pdf: gone", "open /elsewhere/a.pdf: gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(storeNamed(c.text), c.named) << c.text;

  platform::stack::TracedError raised("open " + root + "/a.pdf: No such file or directory");
  try {
    raiseStoreNamed(std::make_exception_ptr(raised));
  } catch (const platform::stack::TracedError& e) {
    EXPECT_STREQ(e.what(), "open a.pdf: No such file or directory");
    // Renaming must carry over the frames captured when `raised` was built, not record new ones at
    // the second raise.
    EXPECT_EQ(e.frames().size(), raised.frames().size()) << "the stack of the first raise";
  }
  // An error that names no store path is raised as it was, of its own type.
  EXPECT_THROW(raiseStoreNamed(std::make_exception_ptr(std::out_of_range("no path"))), std::out_of_range);
}

}  // namespace
}  // namespace trov
