// The device monitor's check of its index folders under the cache path.
#include "trov/devmon.h"

#include "trov/conf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

TEST(DeviceMonitor, MissingGroupsAreEmptyAndUnreadableIndexesRaise) {
  std::string pattern = (fs::temp_directory_path() / "trov-devmon-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path cache = pattern;
  fs::path groups = cache / "a2s" / "device";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool raises;
  } cases[] = {
      {"no cache folder at all", [&] { fs::remove_all(cache / "a2s"); }, false},
      {"empty group folders",
       [&] {
         for (const auto& g : trov::kDeviceIndexGroups) fs::create_directories(groups / g);
       },
       false},
      {"readable index files", [&] { std::ofstream(groups / "state" / "1.idx") << "bits"; }, false},
      {"a folder among the index files", [&] { fs::create_directories(groups / "type" / "sub"); }, true},
      {"a group that is a file",
       [&] {
         fs::remove_all(groups);
         fs::create_directories(groups);
         std::ofstream(groups / "network") << "x";
       },
       true},
  };
  trov::cfg.CachePath = cache.string();
  for (const auto& c : cases) {
    c.arrange();
    if (c.raises) {
      EXPECT_THROW(trov::startDeviceMonitor(), std::exception) << c.name;
    } else {
      EXPECT_NO_THROW(trov::startDeviceMonitor()) << c.name;
    }
  }
  fs::remove_all(cache);
}

}  // namespace
