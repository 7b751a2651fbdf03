// The device record, its file and the index groups of the device store, in a cache folder of
// the test's own.
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"

#include "trov/conf.h"

#include "platform/json/tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty text.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh cache path and empty groups for each test.
class DeviceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a string of its own.
    // CachePath must be set before initDeviceIndex, which finds no group folders there and so
    // empties the process-wide groups that an earlier test filled.
    std::string pattern = (fs::temp_directory_path() / "trov-devices-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    cache_ = pattern;
    trov::cfg.CachePath = cache_.string();
    trov::initDeviceIndex();
  }
  void TearDown() override { fs::remove_all(cache_); }

  fs::path devices() const { return cache_ / "a2s" / "device"; }

  static std::vector<std::uint32_t> ids(trov::deviceIndex& group, const std::string& key) {
    std::vector<std::uint32_t> out;
    // An unknown key and a key with an empty set both give an empty list; a test that must tell
    // them apart looks at Load itself.
    auto set = group.Load(key);
    if (set) set->Iterate(false, [&](std::uint32_t id) {
      out.push_back(id);
      return true;
    });
    return out;
  }

  fs::path cache_;
};

// Leaves the optional fields empty, so a test sets just those it wants to see in the file. The
// network name carries <, & and > to show that the file holds them unescaped.
trov::device camera() {
  trov::device d;
  d.Installed = 1;
  d.Serial = "CAM-2023-7";
  d.Type = "camera";
  d.KestID = 7;
  d.Latitude = "31.23";
  d.Longitude = "121.47";
  d.Network = "A:farm<&>";
  d.LastTx = 1690000000000;
  d.LastHb = 1690000001000;
  d.InstallTx = 1600000000000;
  return d;
}

TEST(DeviceFile, IsTheRecordInDeclaredOrderWithTheEmptyOptionalFieldsLeftOut) {
  const std::string always = R"({
    "installed": "1",
    "serial": "CAM-2023-7",
    "type": "camera",
    "kestid": "7",
    "latitude": "31.23",
    "longitude": "121.47",
    "network": "A:farm<&>",
    "last_tx": 1690000000000,
    "last_hb": 1690000001000,
    "install_tx": 1600000000000
}
)";
  EXPECT_EQ(trov::deviceFile(camera()), always);

  // Sets the seven optional fields, which must appear at their declared places. Props and Updated
  // are filled too, although the expected text has neither, and -5 shows that a state code keeps
  // its sign.
  trov::device full = camera();
  full.UserSN = "N-1";
  full.Voltage = "12.3V";
  full.Battery = "50%";
  full.PhotoTaken = 3;
  full.PhotoUp = 2;
  full.PhotoUp24 = 1;
  full.Storage = "0.2G / 1.0G";
  full.Props = {{"type", "camera"}};
  full.Updated = 99;
  full.Installed = -5;
  EXPECT_EQ(trov::deviceFile(full), R"({
    "installed": "-5",
    "serial": "CAM-2023-7",
    "type": "camera",
    "usersn": "N-1",
    "kestid": "7",
    "latitude": "31.23",
    "longitude": "121.47",
    "network": "A:farm<&>",
    "voltage": "12.3V",
    "battery": "50%",
    "photo_taken": 3,
    "photo_up": 2,
    "photo_up24": 1,
    "storage": "0.2G / 1.0G",
    "last_tx": 1690000000000,
    "last_hb": 1690000001000,
    "install_tx": 1600000000000
}
)");
}

TEST(DeviceFile, DecodingIsStrictForIntStrAndTypedForTheRest) {
  // `installed` is compared only where `fails` is false. "missing key" expects 0 because the field
  // keeps its default, while an explicit null for the same key must raise.
  struct Case {
    const char* name;
    std::string json;
    bool fails;
    std::int64_t installed;
  } cases[] = {
      {"decimal text", R"({"installed": "3"})", false, 3},
      {"signed texts", R"({"installed": "+5"})", false, 5},
      {"negative", R"({"installed": "-2"})", false, -2},
      {"missing key", R"({"serial": "x"})", false, 0},
      {"a number", R"({"installed": 3})", true, 0},
      {"empty text", R"({"installed": ""})", true, 0},
      {"null", R"({"installed": null})", true, 0},
      {"trailing letters", R"({"installed": "1x"})", true, 0},
      {"blank around", R"({"installed": " 1"})", true, 0},
      {"beyond 64 bits", R"({"installed": "9223372036854775808"})", true, 0},
      {"a text where a number belongs", R"({"last_hb": "1"})", true, 0},
      {"a fraction where an integer belongs", R"({"last_hb": 1.5})", true, 0},
      {"a number where a text belongs", R"({"serial": 5})", true, 0},
      {"props with a number", R"({"props": {"a": 1}})", true, 0},
      {"not an object", R"([1])", true, 0},
  };
  for (const auto& c : cases) {
    if (c.fails) {
      EXPECT_THROW(trov::decodeDevice(c.json), std::exception) << c.name;
    } else {
      EXPECT_EQ(trov::decodeDevice(c.json).Installed.value, c.installed) << c.name;
    }
  }
  // A scheduler's record: props and updated are read, null leaves a field, unknown keys go.
  trov::device d;
  // Set beforehand so that the null below has something to leave alone; on a fresh record, a
  // reader that cleared the field would pass as well.
  d.Serial = "kept";
  trov::readDevice(platform::json::parse(R"({"serial": null, "kestid": "12", "updated": "1700000000000",
      "props": {"type": "camera", "power": "9"}, "extra": [1], "last_hb": 5})"),
                   d);
  EXPECT_EQ(d.Serial, "kept");
  EXPECT_EQ(d.KestID.value, 12);
  EXPECT_EQ(d.Updated.value, 1700000000000);
  EXPECT_EQ(d.Props, (std::map<std::string, std::string>{{"power", "9"}, {"type", "camera"}}));
  EXPECT_EQ(d.LastHb, 5);
  // What a file holds reads back as the record without props and updated.
  trov::device back = trov::decodeDevice(trov::deviceFile(camera()));
  // device declares no equality operator, so the two records are compared through their file
  // texts.
  EXPECT_EQ(trov::deviceFile(back), trov::deviceFile(camera()));
}

TEST(DeviceFile, StateCaptions) {
  // 4 and -1 lie just outside the known codes 0 to 3 and must both get the caption for unknown
  // ones.
  std::pair<std::int64_t, const char*> cases[] = {{0, "未安装"}, {1, "正常"}, {2, "失联"}, {3, "异常"}, {4, "未知"}, {-1, "未知"}};
  for (auto [state, caption] : cases) {
    trov::device d;
    d.Installed = state;
    EXPECT_EQ(d.GetStateTxt(), caption) << state;
  }
}

TEST_F(DeviceStore, PathsLieInTheBucketOfTheirNamesCRC) {
  struct Case {
    std::int64_t kestID;
    const char* relative;
  } cases[] = {{1, "4a/1.json"}, {2, "cc/2.json"}, {3, "79/3.json"}};
  // path() is called before the folder check because it is what creates the bucket; SetUp leaves
  // the cache folder empty.
  for (const auto& c : cases) {
    trov::device d;
    d.KestID = c.kestID;
    EXPECT_EQ(d.path(), (devices() / c.relative).string()) << c.kestID;
    EXPECT_TRUE(fs::is_directory((devices() / c.relative).parent_path())) << c.kestID;
  }
  // A CRC-32 below 0x10 gives a one-character bucket.
  EXPECT_EQ(trov::bucketOf(std::string_view("\x00\x00\x00\x00", 0)), "0");
  EXPECT_EQ(trov::bucketOf("1.json"), "4a");
}

TEST_F(DeviceStore, TheRootJoinsTheCachePathAsTheFilesystemWould) {
  std::string kept = trov::cfg.CachePath;
  // deviceRoot only builds a text, so nothing is created under these paths. The forms cover a
  // slash to be added, a slash already there, a relative path and an empty one, which must stay
  // relative.
  for (std::string cache : {"/srv/cache", "/srv/cache/", "cache", ""}) {
    trov::cfg.CachePath = cache;
    EXPECT_EQ(trov::deviceRoot(), (fs::path(cache) / "a2s" / "device").string()) << cache;
  }
  trov::cfg.CachePath = kept + "/";
  trov::device d = camera();
  d.Save();
  EXPECT_EQ(trov::loadDevice(static_cast<std::uint32_t>(d.KestID.value)).Serial, d.Serial) << "a trailing slash";
  trov::cfg.CachePath = kept;
}

TEST_F(DeviceStore, SaveWritesTheFileAndFilesTheDeviceInEachGroup) {
  trov::device d = camera();
  d.Props = {{"type", "camera"}};
  d.Updated = 5;
  d.Save();
  EXPECT_EQ(d.Props.size(), 1u) << "the caller's copy is not changed";
  std::string file = readAll(d.path());
  // The expected text comes from a record without props and updated, so equality already shows
  // that neither was stored; the two searches below name the culprit if it fails.
  EXPECT_EQ(file, trov::deviceFile(camera()));
  EXPECT_EQ(file.find("props"), std::string::npos);
  EXPECT_EQ(file.find("updated"), std::string::npos);
  EXPECT_FALSE(fs::exists(d.path() + ".wip"));
  struct stat st;
  ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
  // umask can only be read by setting it, so the lambda puts the old value straight back. With a
  // mask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] {
    mode_t old = ::umask(0);
    ::umask(old);
    return old;
  }());
  EXPECT_EQ(ids(trov::stateIndex(), "1"), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(ids(trov::networkIndex(), "A:farm<&>"), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(ids(trov::typeIndex(), "camera"), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(trov::deviceFile(trov::loadDevice(7)), file);

  // A change of state moves the KestID to its new key only; the old key stays, empty.
  d.Installed = 2;
  // Type stays "camera", so this save moves the KestID in two groups and leaves the type group as
  // it was.
  d.Network = "A:other";
  d.Save();
  EXPECT_TRUE(ids(trov::stateIndex(), "1").empty());
  EXPECT_TRUE(trov::stateIndex().Load("1"));
  EXPECT_EQ(ids(trov::stateIndex(), "2"), (std::vector<std::uint32_t>{7}));
  EXPECT_TRUE(ids(trov::networkIndex(), "A:farm<&>").empty());
  EXPECT_EQ(ids(trov::networkIndex(), "A:other"), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(trov::loadDevice(7).Installed.value, 2);
}

TEST_F(DeviceStore, LoadDeviceFailsWithoutAFileOrOnBadJSON) {
  EXPECT_THROW(trov::loadDevice(8), std::exception);
  // Must be checked before the first call of path(), which would create the folder itself.
  EXPECT_FALSE(fs::exists(devices())) << "loading creates no folder";
  trov::device d;
  d.KestID = 8;
  // The text is valid JSON but gives the state as a number, which readIntStr refuses. The
  // temporary stream closes the file at the end of the statement, before it is read back.
  std::ofstream(d.path()) << "{\"installed\": 1}";
  EXPECT_THROW(trov::loadDevice(8), std::exception);
}

TEST_F(DeviceStore, RemoveTakesTheDeviceOutAndLeavesNoEmptyBucket) {
  trov::device d = camera();
  d.Save();
  // Taken before the removal: calling path() afterwards would create the bucket again and spoil
  // the check.
  fs::path bucket = fs::path(d.path()).parent_path();
  trov::device byID;
  // A record holding nothing but the KestID is enough, as Remove looks at no other field and
  // searches every key of the groups.
  byID.KestID = 7;
  byID.Remove();
  EXPECT_FALSE(fs::exists(bucket));
  EXPECT_TRUE(ids(trov::stateIndex(), "1").empty());
  EXPECT_TRUE(ids(trov::networkIndex(), "A:farm<&>").empty());
  EXPECT_TRUE(ids(trov::typeIndex(), "camera").empty());

  // Without a file: the groups lose it all the same and no bucket is left behind.
  trov::stateIndex().Add("3", 9);
  trov::device gone;
  gone.KestID = 9;
  gone.Remove();
  EXPECT_TRUE(ids(trov::stateIndex(), "3").empty());
  EXPECT_FALSE(fs::exists(devices() / trov::bucketOf("9.json")));
  // No group was saved in this test, so not even the folders of the groups exist and the device
  // root must be empty.
  EXPECT_TRUE(fs::is_empty(devices()));

  // A bucket shared with another device stays.
  trov::device a = camera(), b = camera();
  // Both records stand for the same file, so b.Remove() deletes what a.Save() wrote. The hand-made
  // other.json keeps the bucket from being empty, which makes the final rmdir fail as intended.
  a.KestID = 1;
  b.KestID = 1;
  a.Save();
  std::ofstream(fs::path(a.path()).parent_path() / "other.json") << "{}";
  b.Remove();
  EXPECT_TRUE(fs::exists(fs::path(a.path()).parent_path()));
}

TEST_F(DeviceStore, GroupsRoundTripThroughTheirFiles) {
  trov::deviceIndex& state = trov::stateIndex();
  state.Add("1", 5);
  state.Add("1", 6);
  state.Add("2", 6);  // moves
  state.Add("", 7);                       // no file name
  state.Add(std::string(300, 'k'), 8);    // too long for a file
  // 251 bytes and the 4 of ".wip" make 255, the longest file name allowed; one byte more and the
  // key would stay in memory only.
  state.Add(std::string(251, 'l'), 9);    // the longest that takes ".wip"
  state.Add("x.wip", 10);                 // a key may end in ".wip"
  state.Add("3", 11);
  state.Remove(11);                       // an empty set stays a key
  state.Save();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(devices() / "state")) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // The empty key and the 300-byte key have no file, and no temporary remains: "x.wip" is here as
  // a key in its own right.
  EXPECT_EQ(files, (std::vector<std::string>{"1", "2", "3", std::string(251, 'l'), "x.wip"}));

  // Loaded into a separate object, so the comparison sees what the files hold and not what is
  // still in the process's group.
  auto loaded = trov::loadDeviceIndex("state");
  std::map<std::string, std::vector<std::uint32_t>> keys;
  loaded->forEach([&](const std::string& key, const rankbag::SetPtr& set) {
    // Taking the entry before iterating records a key even when its set is empty; "3" would
    // otherwise be missing from the result.
    auto& out = keys[key];
    set->Iterate(false, [&](std::uint32_t id) {
      out.push_back(id);
      return true;
    });
  });
  EXPECT_EQ(keys, (std::map<std::string, std::vector<std::uint32_t>>{
                      {"1", {5}}, {"2", {6}}, {"3", {}}, {std::string(251, 'l'), {9}}, {"x.wip", {10}}}));
  EXPECT_EQ(trov::loadDeviceIndex("network")->Load("anything"), nullptr) << "no folder: an empty group";
}

// The aggregator and the state updater save the state group, each at its own time: two saves
// may run at once.
TEST_F(DeviceStore, TwoSavesOfOneGroupAtOnceLeaveEveryKeyFileLoadingWithTheLaterState) {
  trov::deviceIndex& state = trov::stateIndex();
  const std::vector<std::string> keys{"0", "1", "2"};
  // Sets large enough that a file takes a while to write.
  for (std::uint32_t id = 1; id <= 30000; ++id) state.Add(keys[id % 3], id * 7919u % 1000003u);
  auto contents = [](trov::deviceIndex& group) {
    std::map<std::string, std::vector<std::uint32_t>> out;
    group.forEach([&](const std::string& key, const rankbag::SetPtr& set) {
      // As the entry is made before the iteration, a key with an empty set counts in the
      // comparison too.
      auto& ids = out[key];
      set->Iterate(false, [&](std::uint32_t id) {
        ids.push_back(id);
        return true;
      });
    });
    return out;
  };

  std::mutex failuresMutex;
  std::vector<std::string> failures;
  // An exception leaving a thread's function would end the process, so failures are collected as
  // texts. Both threads may fail at once, hence the mutex around the list.
  auto save = [&] {
    try {
      state.Save();
    } catch (const std::exception& e) {
      std::lock_guard lock(failuresMutex);
      failures.push_back(e.what());
    }
  };
  // The time limit bounds the test on a slow machine; the loop also stops after 150 rounds or at
  // the first failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int round = 0;
  for (; round < 150 && std::chrono::steady_clock::now() < deadline && failures.empty(); ++round) {
    // One save of the state before a change, one after it: the files end with the change.
    std::thread earlier(save);
    std::thread later([&] {
      // Round r takes numbers 200r + 1 to 200r + 200, so 150 rounds stay within the 30000 added
      // above and move known KestIDs instead of adding new ones. In round 1 the first number is
      // 201, KestID 591716, which goes from key "0" to key "2".
      for (std::uint32_t id = 1; id <= 200; ++id) state.Add(keys[(id + round) % 3], (id + 200u * round) * 7919u % 1000003u);
      save();
    });
    earlier.join();
    later.join();
    std::unique_ptr<trov::deviceIndex> loaded;
    try {
      loaded = trov::loadDeviceIndex("state");
    } catch (const std::exception& e) {
      failures.push_back(std::string("load: ") + e.what());
      break;
    }
    // Both threads have been joined, so the group no longer changes. If the earlier save could
    // write its copy after the later one had finished, the files would lack this round's moves and
    // differ here.
    if (contents(*loaded) != contents(state)) failures.push_back("the files hold an earlier state");
  }
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << "round " << round << ": " << failures.front();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(devices() / "state")) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // The folder must hold exactly the files "0", "1" and "2"; a leftover such as "1.wip" would make
  // a fourth name.
  EXPECT_EQ(files, keys) << "a temporary was left behind";
}

TEST_F(DeviceStore, LoadingAGroupFolder) {
  fs::path dir = devices() / "type";
  auto set = rankbag::New();
  set->Add({1, 2});
  std::ostringstream good;
  set->Save(good);
  // The first 20 bytes of a saved set stand for a file whose writing was cut off.
  std::string truncated = good.str().substr(0, 20);
  // The cases share one folder and run in order, each building on what the one before left:
  // "camera" from the first is still expected in the third. Reordering them changes the results.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string raises;  // part of the error text; empty: loads
    std::vector<std::string> keys;
  } cases[] = {
      {"set files", [&] { std::ofstream(dir / "camera") << good.str(); }, "", {"camera"}},
      {"a leftover temporary that does not load is removed",
       [&] { std::ofstream(dir / "station.wip") << truncated; }, "", {"camera"}},
      {"a temporary that loads is a key",
       [&] {
         // The case before compares only the loaded keys, so the deletion of its leftover from the
         // disk is checked here, before the next file is added.
         EXPECT_FALSE(fs::exists(dir / "station.wip"));
         std::ofstream(dir / "dunmoor.wip") << good.str();
       },
       "",
       {"camera", "dunmoor.wip"}},
      {"a file that is no set", [&] { std::ofstream(dir / "talkie") << "plain"; }, "load " + (dir / "talkie").string() + ": gzip: invalid header", {}},
      {"a folder among the files",
       [&] {
         fs::remove(dir / "talkie");
         // The folder's name ends in .wip on purpose: the suffix alone must not make it a
         // leftover, and since it is no regular file the load raises instead of removing it.
         fs::create_directories(dir / "sub.wip");
       },
       "read " + (dir / "sub.wip").string() + ": Is a directory", {}},
      {"a group path that is a file",
       [&] {
         // The folder must go first, as a file cannot take its name while it exists. The group
         // path then is no folder, which counts as an empty group.
         fs::remove_all(dir);
         std::ofstream(dir) << "x";
       },
       "", {}},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    c.arrange();
    if (!c.raises.empty()) {
      try {
        trov::loadDeviceIndex("type");
        // Reached only when the load did not raise. It records a failure without throwing, so the
        // handler below does not see it.
        ADD_FAILURE() << c.name << ": loaded";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.raises), std::string::npos) << c.name << ": " << e.what();
      }
      // `keys` has no meaning for a case that raises, so the comparison below is skipped.
      continue;
    }
    std::vector<std::string> keys;
    trov::loadDeviceIndex("type")->forEach([&](const std::string& key, const rankbag::SetPtr&) { keys.push_back(key); });
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

}  // namespace
