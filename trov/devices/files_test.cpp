// The device store's file operations, in a folder of the test's own.
#include "trov/devices/files.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Device files, index files and the progress file all go through replaceFile, whatever their
// callers lock.
TEST(ReplaceFile, TwoWritersOfOnePathAtOnceEachLeaveTheirWholeContent) {
  std::string pattern = (fs::temp_directory_path() / "trov-files-XXXXXX").string();
  // mkdtemp puts the generated name into the pattern's own characters, so `dir` is taken from it
  // only afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string path = (dir / "7.json").string();
  // Different lengths and letters: an overlap of the two writers would show as a wrong size or as
  // both letters in one file.
  const std::string contents[] = {std::string(3 << 20, 'a'), std::string(2 << 20, 'b')};

  std::mutex failuresMutex;
  std::vector<std::string> failures;
  // An exception that left a thread's function would terminate the process, so failures are
  // collected under a mutex instead.
  auto write = [&](const std::string& content) {
    try {
      trov::files::replaceFile(path, ".wip", content);
    } catch (const std::exception& e) {
      std::lock_guard lock(failuresMutex);
      failures.push_back(e.what());
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int round = 0;
  // Ends after 100 rounds, 3 seconds or the first failure, whichever comes first.
  for (; round < 100 && std::chrono::steady_clock::now() < deadline && failures.empty(); ++round) {
    std::thread first(write, std::cref(contents[0]));
    std::thread second(write, std::cref(contents[1]));
    first.join();
    second.join();
    std::string now = trov::files::readFile(path);
    if (now != contents[0] && now != contents[1]) failures.push_back("a mix of " + std::to_string(now.size()) + " bytes");
  }
  // The message is evaluated only when the expectation fails, so front() never meets an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << "round " << round << ": " << failures.front();
  EXPECT_FALSE(fs::exists(path + ".wip"));
  fs::remove_all(dir);
}

}  // namespace
