// The chunk folders kept while requests are inside them.
#include "fileway/internal/folders.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using fileway::internal::ChunkFolders;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fileway-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    folder_ = (base_ / "f").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  void plant() {
    fs::create_directory(folder_);
    std::ofstream(fs::path(folder_) / "x.chunk_1_of_2") << "x";
  }

  fs::path base_;
  std::string folder_;
  ChunkFolders folders_;
};

TEST_F(Folders, AFinishedUploadsFolderGoesWhenTheLastRequestLeaves) {
  auto finishing = folders_.enter(folder_);
  auto writing = folders_.enter(folder_);
  plant();
  EXPECT_FALSE(finishing.leave(true));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "x.chunk_1_of_2")) << "removed under a request still writing";
  EXPECT_FALSE(writing.leave(false));
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(Folders, AFolderOfNoFinishedUploadStays) {
  {
    auto one = folders_.enter(folder_);
    plant();
  }  // left without a leave, as when a request unwinds
  auto two = folders_.enter(folder_);
  EXPECT_FALSE(two.leave(false));
  EXPECT_TRUE(fs::exists(folder_));
  // A mark does not outlive the requests that saw it: the next ones start afresh.
  auto three = folders_.enter(folder_);
  EXPECT_FALSE(three.leave(true));
  EXPECT_FALSE(fs::exists(folder_));
  plant();
  auto four = folders_.enter(folder_);
  EXPECT_FALSE(four.leave(false));
  EXPECT_TRUE(fs::exists(folder_));
}

}  // namespace
