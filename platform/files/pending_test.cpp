// Pending files on a real folder: whole at the target after commit, nothing left behind
// otherwise, never a trace in the folder while pending.
#include "platform/files/pending.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, so entries() can be compared with an exact number: any
// private name left behind would raise it.
class Pending : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern must be a writable string, and it
    // names the real folder only after the call.
    std::string pattern = (fs::temp_directory_path() / "pending-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void put(int fd, const std::string& text) {
    // A short write fails the test too. The assertion leaves only put(), so the calling test goes
    // on.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(Pending, CommitPutsTheWholeFileInPlaceOfTheOldOne) {
  fs::path target = dir_ / "report.pdf";
  // The temporary stream is closed at the end of the statement, so "old" is on disk before the
  // pending file is made.
  std::ofstream(target) << "old";
  {
    platform::files::PendingFile file(target.string());
    put(file.fd(), "new content");
    EXPECT_EQ(read(target), "old") << "the target is untouched while pending";
    file.commit();
  }
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(entries(), 1u) << "no private name is left beside it";
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(Pending, ADiscardedFileLeavesNothing) {
  fs::path target = dir_ / "a.bin";
  std::ofstream(target) << "kept";
  {
    platform::files::PendingFile file(target.string());
    put(file.fd(), "partial");
  }
  EXPECT_EQ(read(target), "kept");
  EXPECT_EQ(entries(), 1u);
  {
    platform::files::PendingFile file((dir_ / "fresh.bin").string());
    put(file.fd(), "partial");
  }
  EXPECT_FALSE(fs::exists(dir_ / "fresh.bin"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Pending, ParallelFilesOfOneTargetNeverMix) {
  fs::path target = dir_ / "same";
  platform::files::PendingFile first(target.string());
  platform::files::PendingFile second(target.string());
  put(first.fd(), "first");
  put(second.fd(), "second!");
  // The commits run against the order of creation: the last rename wins, so the target ends with
  // "first" and not "second!".
  second.commit();
  first.commit();
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Pending, AFolderThatIsMissingRefusesAtOnce) {
  // The constructor itself must throw; no write or commit is needed to notice the missing folder.
  EXPECT_THROW(platform::files::PendingFile((dir_ / "absent" / "x").string()), std::runtime_error);
}

}  // namespace
