// The aggregator's passes and the state updater, in-process against the fake scheduler on
// loopback and the private server, with the device store in a folder of the test.
#include "trov/devices/devmon.h"

#include "trov/conf.h"
#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"
#include "trov/store.h"

#include "logra/test_helpers.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "tests/fakes/scheduler.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>

namespace trov {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using fakes::FakeScheduler;
using fakes::Reply;

// 2023-11-14 22:13:20 UTC: the clock of the passes.
constexpr std::int64_t kNow = 1700000000000;
constexpr std::int64_t kHour = 3600000;

// A missing file reads as an empty text, so a comparison with expected content fails without an
// exception.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scheduler's record: `props` as given, the other members as named.
bj::object record(std::int64_t kestid, std::int64_t updated, bj::object props, const char* installed = "1",
                  const char* network = "A:farm") {
  // KestID and updated become decimal texts, as a scheduler sends them, while the parameters stay
  // integers so that tests can calculate with them.
  return bj::object{{"installed", installed}, {"kestid", std::to_string(kestid)}, {"network", network},
                    {"updated", std::to_string(updated)}, {"props", std::move(props)}};
}

// Half power and a disk one tenth full lie clear of the limits that turn an installed device
// abnormal, so this camera keeps state 1 unless it falls silent.
bj::object camera(std::int64_t kestid, std::int64_t updated = kNow) {
  return record(kestid, updated, {{"type", "camera"}, {"power", "50"}, {"diskCap", "1000000"}, {"diskUsed", "100000"}});
}

// Gives each test its own store folder, empty tables and one type-A scheduler with a row in the
// database. The settings, device groups and progress marks are process-wide, so SetUp resets them;
// a mark left by an earlier test would change the anchors a later one expects.
class Aggregator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& base = rowkit::testing::database();
    ::testing::internal::CaptureStdout();
    // What InitDB prints is captured and dropped, which keeps it out of the test's output.
    InitDB(base.host(), base.pass(), base.name());
    ::testing::internal::GetCapturedStdout();
  }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-aggregator-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name after this line
    // and must not be read as the path before it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    cache_ = pattern;
    cfg.CachePath = cache_.string();
    initDeviceIndex();  // empty groups
    progress().clear();
    for (const char* table : {"scheduler", "kestid", "inventory"}) db->Exec(fmt::format("DELETE FROM {}", table));
    InitSNCache(*db);
    sched_.acceptToken("tok");
    // The pass is given an ident and finds the scheduler's address in this row.
    sched_.writeRow(*db);
  }
  void TearDown() override { fs::remove_all(cache_); }

  // The clock is a fixed value, so silence and the end of paging depend on the test's numbers and
  // not on when it runs.
  bool pass(FakeScheduler& s, std::int64_t now = kNow) {
    return aggregatePass(s.ident(), "tok", [now] { return now; });
  }
  // One entry for each request in order, so comparing the list checks the number of pages as well
  // as their starting points.
  std::vector<std::string> anchors(FakeScheduler& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests("/api/device")) out.push_back(r.arg("anchor"));
    return out;
  }
  fs::path fileOf(std::uint32_t kestID) {
    // The bucket is computed from the file name with its ".json", not from the bare ID; leaving
    // out the suffix would look in another folder.
    return fs::path(cfg.CachePath) / "a2s" / "device" / bucketOf(std::to_string(kestID) + ".json") /
           (std::to_string(kestID) + ".json");
  }
  // The records of the aggregator's log, as their text.
  static std::vector<std::string> a2saRecords(const logra_test::CapturedRecords& captured) {
    std::vector<std::string> out;
    for (const auto& item : captured.items()) {
      std::string text = logra_test::body(item);
      // The capture also holds records of other logs, so those of the aggregator are picked by the
      // file name inside the record.
      if (text.find("basename: a2sa.log") != std::string::npos) out.push_back(text);
    }
    return out;
  }

  fs::path cache_;
  FakeScheduler sched_;
};

TEST_F(Aggregator, PagesFromTheMarkMinusTwoHoursAndSavesTheProgress) {
  sched_.setDevices(bj::array{camera(1, kNow - 5 * kHour), camera(2, kNow - 3 * kHour)});
  ASSERT_TRUE(pass(sched_));
  EXPECT_EQ(anchors(sched_), (std::vector<std::string>{"0"})) << "a scheduler seen for the first time";
  // The mark is the highest updated among the records taken, three hours back, and not the time of
  // the pass.
  EXPECT_EQ(progress().get(sched_.ident()), kNow - 3 * kHour);
  EXPECT_EQ(readAll(cache_ / "a2s" / "progress"),
            "{\"" + sched_.ident() + "\":" + std::to_string(kNow - 3 * kHour) + "}\n");
  EXPECT_FALSE(fs::exists(cache_ / "a2s" / "progress.new"));
  EXPECT_TRUE(fs::exists(fileOf(1)));
  EXPECT_TRUE(fs::exists(cache_ / "a2s" / "device" / "state" / "1")) << "the groups are saved after the pass";
  EXPECT_TRUE(fs::exists(cache_ / "a2s" / "device" / "network" / "A:farm"));
  EXPECT_TRUE(fs::exists(cache_ / "a2s" / "device" / "type" / "camera"));

  sched_.clearRequests();
  ASSERT_TRUE(pass(sched_));
  // The mark at three hours back less the rewind of two hours gives five hours back, so records
  // that arrive late are asked for again.
  EXPECT_EQ(anchors(sched_), (std::vector<std::string>{std::to_string(kNow - 5 * kHour)}));

  // A mark of two hours or less asks from 0.
  progress().set(sched_.ident(), kRewindMillis);
  sched_.clearRequests();
  ASSERT_TRUE(pass(sched_));
  EXPECT_EQ(anchors(sched_).at(0), "0");
}

// The order of saving matters here: groups first, then the mark. Were the mark saved first, a
// restart after a failed group save would ask from beyond the page, and its devices could stay
// missing from their groups.
TEST_F(Aggregator, TheProgressFileMovesOnlyOnceTheGroupsOfItsPagesAreSaved) {
  const fs::path progressFile = cache_ / "a2s" / "progress";
  sched_.setDevices(bj::array{camera(1, kNow - 5 * kHour)});
  ASSERT_TRUE(pass(sched_));
  const std::string before = readAll(progressFile);
  ASSERT_EQ(before, "{\"" + sched_.ident() + "\":" + std::to_string(kNow - 5 * kHour) + "}\n");

  // The network group cannot be saved: its folder's place is taken by a file.
  sched_.setDevices(
      bj::array{camera(1, kNow - 5 * kHour), record(2, kNow - kHour, {{"type", "station"}}, "1", "A:lake")});
  const fs::path networks = cache_ / "a2s" / "device" / "network";
  // The folder must go before a file can take its name. Record 2 brings the new network "A:lake",
  // so the pass has a network group that it must save and cannot.
  fs::remove_all(networks);
  std::ofstream(networks) << "a file where the group's folder goes";
  EXPECT_FALSE(pass(sched_));
  EXPECT_EQ(readAll(progressFile), before) << "the mark of a page whose groups were not saved";

  // A restart on these folders fetches the page again and files its devices.
  fs::remove(networks);
  // Stands for a restart: the groups and marks in memory are thrown away, and the marks are read
  // back from the file that the failed pass left unchanged.
  initDeviceIndex();
  progress().clear();
  loadProgress();
  sched_.clearRequests();
  ASSERT_TRUE(pass(sched_));
  // The mark on file is five hours back, and the rewind makes it seven. Record 2, updated one hour
  // back, is therefore fetched again.
  EXPECT_EQ(anchors(sched_), (std::vector<std::string>{std::to_string(kNow - 7 * kHour)}));
  // Reads the group from disk and not from the index in memory, which shows that the save itself
  // took place.
  auto lake = loadDeviceIndex("network")->Load("A:lake");
  EXPECT_TRUE(lake && lake->Has(2));
  EXPECT_EQ(readAll(progressFile), "{\"" + sched_.ident() + "\":" + std::to_string(kNow - kHour) + "}\n");
}

// A page is full at kDeviceLimit, 10000 records, and a full page may have more behind it. These
// cases cover the end by a short page, by an anchor that cannot advance and by a page reaching
// past the start of the pass.
TEST_F(Aggregator, FullPagesGoOnFromTheirHighestUpdatedAndAStuckPageEnds) {
  struct Case {
    const char* name;
    std::function<bj::array()> table;
    std::vector<std::string> anchors;
  } cases[] = {
      {"9999 records: one request",
       [] {
         bj::array t;
         // KestID 0 is unusable, so these records fill pages without a device file being written
         // for each. They still count towards the size of the page.
         for (int i = 1; i <= 9999; ++i) t.push_back(record(0, i, {{"type", "camera"}}));
         return t;
       },
       {"0"}},
      {"a full page, then the rest from its highest updated",
       [] {
         bj::array t;
         // These fill the first page exactly, and the next anchor is their highest updated, 10000,
         // although every one of them is skipped. The second page holds that last record again and
         // the five cameras, six in all, and so is the last.
         for (int i = 1; i <= 10000; ++i) t.push_back(record(0, i, {{"type", "camera"}}));
         for (int i = 1; i <= 5; ++i) t.push_back(camera(i, 20000 + i));
         return t;
       },
       {"0", "10000"}},
      {"a full page that cannot move ends the pass",
       [] {
         bj::array t;
         // All 10001 records share one updated. The first page moves the anchor from 0 to 500; the
         // second is full again with 500 as its highest, and going on would repeat the same
         // request for ever.
         for (int i = 1; i <= 10001; ++i) t.push_back(record(0, 500, {{"type", "camera"}}));
         return t;
       },
       {"0", "500"}},
      {"a full page past the pass's start ends it",
       [] {
         bj::array t;
         for (int i = 1; i <= 9999; ++i) t.push_back(record(0, i, {{"type", "camera"}}));
         // The 10000th record, so the page is full, but its updated lies past the clock of the
         // pass. Camera 8 behind it is left for a later pass, and no second request is made.
         t.push_back(camera(7, kNow + 1));
         t.push_back(camera(8, kNow + 2));
         return t;
       },
       {"0"}},
  };
  for (const auto& c : cases) {
    // Without a mark the first request of each case starts at 0.
    progress().clear();
    sched_.setDevices(c.table());
    sched_.clearRequests();
    EXPECT_TRUE(pass(sched_)) << c.name;
    EXPECT_EQ(anchors(sched_), c.anchors) << c.name;
  }
}

TEST_F(Aggregator, DerivesTheDisplayFieldsOfEachRecord) {
  // Ties KestID 1 to the serial CAM-1 through the registry; the full record further down carries a
  // different serial to show which one wins.
  db->Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES ('CAM-1','camera',1,2,'A:farm')");
  db->Exec("INSERT INTO kestid (kestid,type,serial) VALUES (1,'camera','CAM-1')");
  // One millisecond beyond the permitted silence, the smallest age that counts as silent.
  const std::int64_t old = kNow - kSilenceMillis - 1;
  // State 1 becomes 3 for low power or a nearly full disk, and silence makes it 2 even where power
  // is low; 0 stays 0. Storage shows free over total: 1000000 less 950000 leaves 50000, shown as
  // 0.1G of 1.0G. A capacity of 0 does not count as full. Voltage is in tenths, so "123" reads
  // 12.3V, and text that is no number reads 0.0V.
  struct Case {
    const char* name;
    bj::object record;
    std::int64_t installed;
    std::string battery, storage, voltage;
  } cases[] = {
      {"power 9", record(11, kNow, {{"type", "camera"}, {"power", "9"}, {"diskCap", "1000000"}}), 3, "9%",
       "1.0G / 1.0G", "0.0V"},
      {"95 % used", record(12, kNow, {{"type", "camera"}, {"power", "50"}, {"diskCap", "1000000"}, {"diskUsed", "950000"}}),
       3, "50%", "0.1G / 1.0G", "0.0V"},
      {"a fifth free", record(13, kNow, {{"type", "camera"}, {"power", "50"}, {"diskCap", "1000000"}, {"diskUsed", "800000"}}),
       1, "50%", "0.2G / 1.0G", "0.0V"},
      {"no power", record(14, kNow, {{"type", "camera"}, {"diskCap", "1000000"}}), 3, "0%", "1.0G / 1.0G", "0.0V"},
      {"capacity 0", record(15, kNow, {{"type", "camera"}, {"power", "50"}}), 1, "50%", "0.0G / 0.0G", "0.0V"},
      {"voltage 123", record(16, kNow, {{"type", "station"}, {"voltage", "123"}}), 1, "", "", "12.3V"},
      {"voltage junk", record(17, kNow, {{"type", "station"}, {"voltage", "12x"}}), 1, "", "", "0.0V"},
      {"silent normal", record(18, old, {{"type", "station"}}), 2, "", "", "0.0V"},
      {"silent abnormal", record(19, old, {{"type", "station"}}, "3"), 2, "", "", "0.0V"},
      {"silent, not installed", record(20, old, {{"type", "station"}}, "0"), 0, "", "", "0.0V"},
      {"silent camera, low power", record(21, old, {{"type", "camera"}, {"power", "5"}}), 2, "5%", "0.0G / 0.0G", "0.0V"},
  };
  bj::array table;
  for (const auto& c : cases) table.push_back(c.record);
  sched_.setDevices(table);
  ASSERT_TRUE(pass(sched_));
  for (const auto& c : cases) {
    // Read back from the store, so the values compared are those that were saved.
    device d = loadDevice(static_cast<std::uint32_t>(std::stoll(std::string(c.record.at("kestid").as_string()))));
    EXPECT_EQ(d.Installed.value, c.installed) << c.name;
    EXPECT_EQ(d.Battery, c.battery) << c.name;
    EXPECT_EQ(d.Storage, c.storage) << c.name;
    EXPECT_EQ(d.Voltage, c.voltage) << c.name;
    EXPECT_EQ(d.LastHb, std::stoll(std::string(c.record.at("updated").as_string()))) << c.name;
  }

  // The whole file of one camera: the serial from the registry, the props taken apart, the
  // transfer time and upload counts each from its own property when present.
  bj::object full = record(1, kNow - 60000,
                           {{"type", "camera"}, {"usersn", "N-7"}, {"latitude", "31.2"}, {"longitude", "121.5"},
                            {"voltage", "41"}, {"power", "80"}, {"diskCap", "2000000"}, {"diskUsed", "500000"},
                            {"photoNum", "12"}, {"photo_up", "9x"}, {"photo_up24", "4"}});
  // Must give way to CAM-1 from the registry.
  full["serial"] = "WRONG";
  full["last_tx"] = 1690000000000;
  // The property photo_up is present, so it takes precedence over this 3; as "9x" is no number,
  // the file below has no photo_up at all.
  full["photo_up"] = 3;
  full["install_tx"] = 1600000000000;
  // For a camera the battery text is made from the property power, so 80% replaces this value.
  full["battery"] = "1%";
  sched_.setDevices(bj::array{full});
  ASSERT_TRUE(pass(sched_));
  // The numbers follow from the record: 2000000 less 500000 is 1.5G free of 2.0G, voltage 41 is
  // 4.1V, and last_hb is the clock less 60000 ms. The comparison is of the whole text, so the
  // order of members and the indentation count too.
  EXPECT_EQ(readAll(fileOf(1)), R"({
    "installed": "1",
    "serial": "CAM-1",
    "type": "camera",
    "usersn": "N-7",
    "kestid": "1",
    "latitude": "31.2",
    "longitude": "121.5",
    "network": "A:farm",
    "voltage": "4.1V",
    "battery": "80%",
    "photo_taken": 12,
    "photo_up24": 4,
    "storage": "1.5G / 2.0G",
    "last_tx": 1690000000000,
    "last_hb": 1699999940000,
    "install_tx": 1600000000000
}
)");
  // A station keeps the battery and storage the scheduler sent.
  bj::object station = record(2, kNow, {{"type", "station"}, {"power", "80"}});
  station["battery"] = "77%";
  station["storage"] = "x";
  sched_.setDevices(bj::array{station});
  ASSERT_TRUE(pass(sched_));
  EXPECT_EQ(loadDevice(2).Battery, "77%");
  EXPECT_EQ(loadDevice(2).Storage, "x");
  EXPECT_EQ(loadDevice(2).Serial, "") << "the registry does not know KestID 2";
}

TEST_F(Aggregator, SkipsRecordsWithoutTypeOrAUsableKestID) {
  logra_test::CapturedRecords captured;
  // The three unusable records have later times than camera 6, so a mark moved by any of them
  // would differ from the kNow - 1 expected below.
  sched_.setDevices(bj::array{record(5, kNow + 10, {{"type", ""}}), record(0, kNow + 20, {{"type", "camera"}}),
                              record(5000000000, kNow + 30, {{"type", "camera"}}), camera(6, kNow - 1)});
  ASSERT_TRUE(pass(sched_));
  EXPECT_FALSE(fs::exists(fileOf(5)));
  // 5000000000 less 2 to the power 32 is 705032704, the ID that a cut to 32 bits would give.
  EXPECT_FALSE(fs::exists(fileOf(705032704))) << "5000000000 does not wrap onto another file";
  EXPECT_TRUE(fs::exists(fileOf(6)));
  EXPECT_EQ(progress().get(sched_.ident()), kNow - 1) << "skipped records do not move the mark";
  auto records = a2saRecords(captured);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.starts_with("skipped kestid '5' (no type)"); }),
            1);
  // One "skipped" record in total: the device without a type is logged, while the two with
  // unusable KestIDs are passed over without such a record.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.starts_with("skipped"); }),
            1);
}

TEST_F(Aggregator, AFailedPassIsLoggedAndTheCycleGoesOn) {
  FakeScheduler second;
  second.acceptToken("tok");
  second.writeRow(*db);
  second.setDevices(bj::array{camera(9)});
  // A scheduler of another type, placed between the two others in the cycle, which must be logged
  // as unknown without stopping the third.
  FakeScheduler typeB({.type = "B"});
  typeB.writeRow(*db);
  // Each case is a different way for the first scheduler to fail. The last delays its answer by 15
  // s, beyond the 10 s of kChangesTimeout, so this test takes at least that long in real time.
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"HTTP 500", Reply::http(500), "500 Internal Server Error"},
      {"envelope 403", Reply::envelope(403, nullptr, "no access"), "no access"},
      {"junk", Reply::raw("<html>"), "invalid scheduler reply"},
      {"time-out", Reply{.delay = std::chrono::seconds(15)}, "timed out after 10"},
  };
  for (const auto& c : cases) {
    // Removes the file of KestID 9 left by the case before, so finding it again proves that the
    // second scheduler's pass ran in this cycle.
    fs::remove_all(cache_ / "a2s" / "device");
    initDeviceIndex();
    sched_.script("/api/device", c.reply);
    logra_test::CapturedRecords captured;
    aggregateCycle({{sched_.ident(), "secret-tok"}, {typeB.ident(), "tok"}, {second.ident(), "tok"}},
                   [] { return kNow; });
    sched_.release();
    EXPECT_TRUE(fs::exists(fileOf(9))) << c.name << ": the next scheduler's pass ran";
    auto records = a2saRecords(captured);
    // The record of a raised error is recognised by its call stack.
    auto failure = std::find_if(records.begin(), records.end(),
                                [&](const std::string& r) { return r.find("callstack") != std::string::npos; });
    ASSERT_NE(failure, records.end()) << c.name;
    EXPECT_NE(failure->find(c.error), std::string::npos) << c.name << ": " << *failure;
    // The failure is expected directly after the closing record of its own pass, so the order of
    // these two log calls is part of what is checked.
    EXPECT_TRUE(failure[-1].starts_with("aggregate done: ident=" + sched_.ident() + ", elapsed=")) << c.name;
    // The token is part of the request's query, so each captured record is searched for it.
    for (const auto& r : records) EXPECT_EQ(r.find("secret-tok"), std::string::npos) << c.name << ": " << r;
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& r) {
      return r.starts_with("unknown identity '" + typeB.ident() + "'");
    })) << c.name << ": " << testing::PrintToString(records);
  }
}

TEST_F(Aggregator, ThePortOfTheRowIsCheckedBeforeAnythingIsSent) {
  // Changes the row alone; the fake scheduler still listens on its real port, so a request sent
  // there would be seen.
  db->Exec("UPDATE scheduler SET http_port=0 WHERE ident=?", sched_.ident());
  logra_test::CapturedRecords captured;
  EXPECT_FALSE(pass(sched_));
  EXPECT_TRUE(sched_.requests().empty());
  auto records = a2saRecords(captured);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& r) {
    return r.starts_with("scheduler '" + sched_.ident() + "': invalid http_port 0");
  })) << testing::PrintToString(records);
}

TEST_F(Aggregator, TheProgressFileLoadsAndABadOneLeavesTheRegisterEmpty) {
  fs::create_directories(cache_ / "a2s");
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::int64_t> marks;
  } cases[] = {
      {"two marks", "{\"b\":2,\"a\":1}\n", {{"a", 1}, {"b", 2}}},
      {"not JSON", "{", {}},
      {"a mark that is no integer", "{\"a\":1.5}", {}},
      {"no file", "", {}},
  };
  for (const auto& c : cases) {
    progress().clear();
    // The name "not JSON" also begins with 'n', so the empty text is needed to single out the case
    // without a file.
    if (*c.name == 'n' && c.file.empty()) {
      fs::remove(cache_ / "a2s" / "progress");
    } else {
      std::ofstream(cache_ / "a2s" / "progress") << c.file;
    }
    loadProgress();
    // The damaged files must leave no marks at all, and loading them must not raise.
    EXPECT_EQ(progress().entries(), c.marks) << c.name;
  }
  // Keys come out in sorted order, a negative mark is written as it is, and the text ends with a
  // newline.
  EXPECT_EQ(progressFile({{"b", 2}, {"a", -1}}), "{\"a\":-1,\"b\":2}\n");
}

TEST_F(Aggregator, TheUpdaterMarksSilentDevicesAndSkipsWhatItCannotRead) {
  const std::int64_t old = kNow - kSilenceMillis - 1;
  // Devices 31 to 33 are one millisecond past the silence limit and end in state 2, whatever
  // installed state they had. Device 34 is just as old but not installed, and stays 0. Device 35
  // is silent for exactly kSilenceMillis and stays 1, so the limit itself does not yet count as
  // silence.
  struct Case {
    std::uint32_t kestID;
    std::int64_t installed, lastHb, after;
  } cases[] = {
      {31, 1, old, 2}, {32, 2, old, 2}, {33, 3, old, 2}, {34, 0, old, 0}, {35, 1, kNow - kSilenceMillis, 1},
  };
  for (const auto& c : cases) {
    device d;
    d.KestID = c.kestID;
    d.Installed = c.installed;
    d.LastHb = c.lastHb;
    d.Type = "station";
    d.Save();
  }
  // A group key that looks like a device file, and a damaged device file in a bucket.
  networkIndex().Add("A:x.json", 31);
  networkIndex().Save();
  fs::path bad = fileOf(36);
  fs::create_directories(bad.parent_path());
  // JSON that breaks off in the middle. The updater must log this file's path and still handle the
  // devices around it.
  std::ofstream(bad) << "{\"installed\": 1,";
  logra_test::CapturedRecords captured;
  updateDeviceStates(kNow);
  for (const auto& c : cases) EXPECT_EQ(loadDevice(c.kestID).Installed.value, c.after) << c.kestID;
  EXPECT_TRUE(stateIndex().Load("2")->Has(31));
  // The device must leave its old group as well as join the new one, or it would be listed under
  // two states.
  EXPECT_FALSE(stateIndex().Load("1")->Has(31));
  // A separate index read from disk, unlike stateIndex, which would show the change even if it had
  // never been saved.
  auto saved = loadDeviceIndex("state");
  EXPECT_TRUE(saved->Load("2")->Has(33)) << "the state group is saved after the pass";
  bool logged = false;
  for (const auto& item : captured.items()) logged |= logra_test::body(item).find(bad.string()) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Aggregator, TheTaskMakesItsFolderOnceItCanAndRunsACycleEachInterval) {
  fs::path blocked = cache_ / "blocked";
  std::ofstream(blocked) << "a file where the store's folder goes";
  cfg.CachePath = blocked.string();
  // Declared ahead of the monitor, whose callback uses them by reference, so that they outlive it.
  std::mutex m;
  std::condition_variable cv;
  int cycles = 0;
  auto waitFor = [&](int n) {
    std::unique_lock lock(m);
    // Gives up after 20 s and returns false, so a monitor that never finishes a cycle fails the
    // test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return cycles >= n; });
  };
  logra_test::CapturedRecords captured;
  {
    // The inner block ends the monitor's life before the captured records are examined. A pause of
    // 1 ms lets several aggregation cycles run quickly.
    DeviceMonitor monitor({.aggregateEvery = std::chrono::milliseconds(1),
                           .updateEvery = std::chrono::hours(1),
                           .now = [] { return kNow; },
                           .tokens = [&] { return TokenEntries{{sched_.ident(), "tok"}}; },
                           .afterCycle = [&] {
                             std::lock_guard lock(m);
                             ++cycles;
                             cv.notify_all();
                           }});
    // The first cycle must complete although its folder cannot be made, which shows that the
    // failure does not end the task.
    ASSERT_TRUE(waitFor(1));
    EXPECT_FALSE(fs::exists(blocked / "a2s"));
    fs::remove(blocked);
    ASSERT_TRUE(waitFor(3));
    EXPECT_TRUE(fs::is_directory(blocked / "a2s")) << "made again before a later cycle";
  }
  EXPECT_FALSE(sched_.requests("/api/device").empty()) << "each cycle visits the schedulers";
  bool logged = false;
  // The failed attempt to make the folder has to be logged with the full path it was meant for.
  for (const auto& item : captured.items()) logged |= item.Mesg.starts_with("mkdir " + (blocked / "a2s").string());
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace trov
