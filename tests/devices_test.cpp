// The device store of the running service: index folders planted under its cache path before
// the start.
#include "tests/harness/trov_process.h"

#include "rankbag/set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;

std::string setFile(std::initializer_list<std::uint32_t> ids) {
  auto set = rankbag::New();
  set->Add(ids);
  std::ostringstream out;
  set->Save(out);
  return out.str();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(DeviceStore, TheStartLoadsTheIndexFoldersAndRemovesLeftoversOfInterruptedSaves) {
  std::string leftover = setFile({3}).substr(0, 30);
  bb::TrovProcess trov({}, [&](const bb::Folder& dir) {
    dir.write("cache/a2s/device/state/1", setFile({1, 2}));
    dir.write("cache/a2s/device/network/A:farm", setFile({1}));
    dir.write("cache/a2s/device/network/A:farm.wip", leftover);
    dir.write("cache/a2s/device/type/camera.wip", setFile({2}));  // a key that ends in ".wip"
  });
  ASSERT_TRUE(trov.ready());
  fs::path network = trov.dir() / "cache" / "a2s" / "device" / "network";
  EXPECT_FALSE(fs::exists(network / "A:farm.wip"));
  EXPECT_TRUE(fs::exists(network / "A:farm"));
  EXPECT_TRUE(fs::exists(trov.dir() / "cache" / "a2s" / "device" / "type" / "camera.wip"));
  std::string log = trov.log();
  EXPECT_TRUE(contains(log, "removed the leftover " + (network / "A:farm.wip").string() + " of an interrupted save: "))
      << log;
  EXPECT_EQ(trov.stop(), 0);
}

TEST(DeviceStore, AnIndexFileThatIsNoSetEndsTheStart) {
  bb::Folder dir;
  dir.write("cache/a2s/device/type/camera", "plain text");
  bb::Database& db = bb::Database::get();
  dir.write("trov.yaml", bb::Config().set("db_host", db.host()).set("db_pass", db.pass()).yaml());
  bb::Outcome r = bb::run(dir.path(), {"-conf", "trov.yaml"});
  EXPECT_EQ(r.status, 1);
  std::string file = (dir.path() / "cache" / "a2s" / "device" / "type" / "camera").string();
  EXPECT_TRUE(contains(r.err, "load " + file + ": gzip: invalid header\nfor more info, see '")) << r.err;
  EXPECT_FALSE(contains(r.out, "trov: port=")) << r.out;
}

}  // namespace
