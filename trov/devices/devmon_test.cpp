// The device monitor's start over planted index folders under the cache path.
#include "trov/devices/devmon.h"

#include "trov/conf.h"
#include "trov/devices/device_rankbag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Gives the bytes of an index file by way of the set's own Save, so a planted file has the form
// the set itself writes.
std::string setFile(std::initializer_list<std::uint32_t> ids) {
  auto set = rankbag::New();
  set->Add(ids);
  std::ostringstream out;
  set->Save(out);
  return out.str();
}

// The cases run in order over one cache folder, and each builds on what the ones before it left:
// the fourth still looks up the "camera" file that the third planted. Reordering or dropping a
// case changes what the later ones see.
TEST(DeviceMonitor, StartLoadsTheIndexGroupsOrRaisesOnABadIndex) {
  std::string pattern = (fs::temp_directory_path() / "trov-devmon-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so the path is read from it only after this
  // call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path cache = pattern;
  fs::path groups = cache / "a2s" / "device";
  auto has = [](trov::deviceIndex& group, const char* key, std::uint32_t id) {
    auto set = group.Load(key);
    return set && set->Has(id);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool raises;
    std::function<bool()> loaded;
  } cases[] = {
      {"no cache folder at all", [&] { fs::remove_all(cache / "a2s"); }, false,
       [&] { return !trov::stateIndex().Load("1"); }},
      {"empty group folders",
       [&] {
         for (const char* g : {"network", "state", "type"}) fs::create_directories(groups / g);
       },
       false, [&] { return !trov::typeIndex().Load("camera"); }},
      {"set files in each group",
       [&] {
         std::ofstream(groups / "state" / "1", std::ios::binary) << setFile({5, 6});
         std::ofstream(groups / "network" / "A:farm", std::ios::binary) << setFile({5});
         std::ofstream(groups / "type" / "camera", std::ios::binary) << setFile({6});
       },
       false,
       [&] {
         return has(trov::stateIndex(), "1", 6) && has(trov::networkIndex(), "A:farm", 5) &&
                has(trov::typeIndex(), "camera", 6);
       }},
      {"a folder among the index files", [&] { fs::create_directories(groups / "type" / "sub"); }, true,
       [&] { return has(trov::typeIndex(), "camera", 6); }},
      {"a file that is no set", [&] {
         // The folder left by the previous case would raise by itself; with it gone, only the file
         // below can be the cause.
         fs::remove(groups / "type" / "sub");
         std::ofstream(groups / "state" / "2") << "bits";
       }, true, [&] { return has(trov::stateIndex(), "1", 5); }},
  };
  // Set before the first start, because the monitor's threads read it as soon as they run.
  trov::cfg.CachePath = cache.string();
  for (const auto& c : cases) {
    c.arrange();
    if (c.raises) {
      // The raise comes from initDeviceIndex, which runs on every call; the tasks are started only
      // once, by the first case.
      EXPECT_THROW(trov::startDeviceMonitor(), std::exception) << c.name;
    } else {
      EXPECT_NO_THROW(trov::startDeviceMonitor()) << c.name;
    }
    // Checked after a raising start too: sets planted earlier must still be found.
    EXPECT_TRUE(c.loaded()) << c.name;
    if (&c == &cases[0]) {
      // The first start also started the monitor's tasks, whose first step makes the a2s
      // folder on a thread of its own: waited for, so that it races neither the next cases
      // nor the clean-up (its next step is a minute away).
      for (int i = 0; i < 2000 && !fs::exists(cache / "a2s"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Reached after at most 2000 sleeps of 10 ms, about 20 seconds.
      ASSERT_TRUE(fs::exists(cache / "a2s"));
    }
  }
  fs::remove_all(cache);
}

}  // namespace
