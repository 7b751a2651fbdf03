// Firmware package processing on real folders: packages made by Info-ZIP and python3's zipfile,
// results read back by zipinfo.
#include "trov/distribution/process.h"

#include "platform/crypto/digest.h"
#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
// Above the 819200 bytes (200 files of 4096) of the largest package made here, so no test reaches
// the limit.
constexpr std::uint64_t kCap = 1 << 20;

// Gives each test its own temporary folder: packages go under up/, results under fw/station. Shell
// commands start in that folder, which is why tests can name results by relative paths such as
// fw/station/rom/rom_5.
class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-pkg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "up");
    dest_ = dir_ / "fw" / "station";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const fs::path& relative, const std::string& text) {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The output is read to its end before pclose, whose zero status is itself an expectation: a
  // failing zip, zipinfo or python3 fails the test.
  std::string run(const std::string& command) {
    FILE* pipe = ::popen(fmt::format("cd '{}' && {}", dir_.string(), command).c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
  }
  // An Info-ZIP archive up/<name> of the files (path, content) under a folder of their own.
  fs::path zipOf(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path src = dir_ / ("src-" + name);
    for (const auto& [path, content] : files) put(src.filename() / path, content);
    fs::create_directories(src);
    run(fmt::format("cd '{}' && zip -q -r '{}' .", src.string(), (dir_ / "up" / name).string()));
    fs::remove_all(src);
    return dir_ / "up" / name;
  }
  std::string listing(const fs::path& archive) { return run(fmt::format("zipinfo -1 '{}'", archive.string())); }
  std::string process(const fs::path& source) { return trov::ProcessUpload(source.string(), dest_.string(), kCap); }
  // Nothing of the run is left but its result: no source, no tag folder.
  void expectClean(const fs::path& source, const std::string& kind, const char* what) {
    EXPECT_FALSE(fs::exists(source)) << what;
    // A name that fails the naming rule is refused before any folder is made, so there may be no
    // kind folder to look into.
    if (!fs::exists(dest_ / kind)) return;
    for (const auto& entry : fs::directory_iterator(dest_ / kind)) {
      EXPECT_FALSE(entry.is_directory()) << what << ": " << entry.path();
    }
  }

  fs::path dir_;
  fs::path dest_;
};

TEST_F(Packages, EachKindTakesItsNormalForm) {
  // The file in sub/ lands directly beside a.bin, because entries are unpacked under their base
  // names. The folder at the top of the listing is the tag, the first 12 digits of the MD5 of
  // "rom_1.2.3" without ".zip".
  auto rom = zipOf("rom_1.2.3.zip", {{"a.bin", "A"}, {"sub/b.bin", "B"}});
  EXPECT_EQ(process(rom), "rom_1.2.3");
  EXPECT_EQ(listing(dest_ / "rom/rom_1.2.3"),
            "405b5de2062f/\n405b5de2062f/rom/\n405b5de2062f/rom/a.bin\n405b5de2062f/rom/b.bin\n");
  EXPECT_EQ(run("unzip -p fw/station/rom/rom_1.2.3 405b5de2062f/rom/b.bin"), "B");
  expectClean(rom, "rom", "rom");

  auto app = zipOf("app_1.0.zip", {{"x/run", "R"}});
  EXPECT_EQ(process(app), "app_1.0");
  EXPECT_EQ(listing(dest_ / "app/app_1.0"),
            "9b215454c73a/\n9b215454c73a/app/\n9b215454c73a/app/bin/\n9b215454c73a/app/bin/run\n");
  expectClean(app, "app", "app");

  // A plain file is packed too, so the result of a ptt is an archive although the upload was none.
  auto ptt = put("up/ptt_2.0", "PTT");
  EXPECT_EQ(process(ptt), "ptt_2.0");
  EXPECT_EQ(listing(dest_ / "ptt/ptt_2.0"), "527275869770/\n527275869770/ptt_2.0\n");
  EXPECT_EQ(run("unzip -p fw/station/ptt/ptt_2.0 527275869770/ptt_2.0"), "PTT");
  expectClean(ptt, "ptt", "plain ptt");

  auto rdt = zipOf("rdt_1.zip", {{"deep/rdt_1", "RDT"}});
  EXPECT_EQ(process(rdt), "rdt_1");
  const std::string tag = platform::encoding::hexEncode(platform::crypto::md5("rdt_1")).substr(0, 12);
  EXPECT_EQ(listing(dest_ / "rdt/rdt_1"), tag + "/\n" + tag + "/rdt_1\n");

  // ruod results are not zipped, so the stored file is compared byte for byte, control characters
  // included.
  auto ruod = put("up/ruod_3.1", "\x01raw\x02");
  EXPECT_EQ(process(ruod), "ruod_3.1");
  EXPECT_EQ(read(dest_ / "ruod/ruod_3.1"), "\x01raw\x02");
  expectClean(ruod, "ruod", "ruod");

  auto ruodZip = zipOf("ruod_3.2.zip", {{"ruod_3.2", "inner"}});
  EXPECT_EQ(process(ruodZip), "ruod_3.2");
  EXPECT_EQ(read(dest_ / "ruod/ruod_3.2"), "inner");
  expectClean(ruodZip, "ruod", "ruod archive");
}

TEST_F(Packages, VuodCarriesTheStartOfItsMD5) {
  const std::string content = "camera firmware";
  const std::string md5 = platform::encoding::hexEncode(platform::crypto::md5(content));
  // The accepted names give a 4-digit start and the whole MD5. The third name starts at the second
  // digit and so fails the comparison; the last two satisfy the naming rule but have two "~"
  // fields instead of three.
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {fmt::format("vuod_1.0~2.0~{}", md5.substr(0, 4)), true},
      {fmt::format("vuod_1.0~2.1~{}", md5), true},
      {fmt::format("vuod_1.0~2.2~{}", md5.substr(1, 4)), false},
      {fmt::format("vuod_1.0~{}", md5.substr(0, 4)), false},
      {"vuod_1.0~2.3", false},
  };
  for (const auto& c : cases) {
    auto source = put("up/" + c.name, content);
    if (c.accepted) {
      EXPECT_EQ(process(source), c.name);
      EXPECT_EQ(read(dest_ / "vuod" / c.name), content) << c.name;
    } else {
      try {
        process(source);
        ADD_FAILURE() << c.name;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("'{}'无效的升级文件", c.name));
      }
      EXPECT_FALSE(fs::exists(dest_ / "vuod" / c.name)) << c.name;
    }
    expectClean(source, "vuod", c.name.c_str());
  }
  // The digits are those of the file inside, because the check runs after unpacking; the archive's
  // own MD5 plays no part.
  auto zipped = zipOf(fmt::format("vuod_1~2~{}.zip", md5.substr(0, 6)), {{fmt::format("vuod_1~2~{}", md5.substr(0, 6)), content}});
  EXPECT_EQ(process(zipped), fmt::format("vuod_1~2~{}", md5.substr(0, 6)));
}

TEST_F(Packages, RefusalsLeaveNothingAndKeepAnEarlierResult) {
  // Earlier results of the names that the refused packages would replace.
  put("fw/station/rom/rom_9", "earlier rom");
  put("fw/station/ptt/ptt_9", "earlier ptt");
  struct Case {
    const char* name;
    // Called one case at a time inside the loop, since several cases write the same up/ptt_9.zip
    // and each run removes its source.
    std::function<fs::path()> make;
    // Empty where the text comes from the zip code: then only the throw is checked.
    std::string error;
    // The folder to search for leftovers; for "fw", which no run creates, expectClean stops after
    // the source check.
    const char* kind;
  };
  const Case cases[] = {
      {"rom not an archive", [&] { return put("up/rom_9", "x"); }, "'rom_9'无效的固件包", "rom"},
      {"rom of any char and zip", [&] { return put("up/rom_9xzip", "x"); }, "'rom_9xzip'无效的固件包", "rom"},
      {"rom of folders only",
       [&] {
         fs::create_directories(dir_ / "empty/a/b");
         run("cd empty && zip -q -r ../up/rom_9.zip .");
         return dir_ / "up/rom_9.zip";
       },
       "无效的固件包，'rom_9.zip'包中不能为空包", "rom"},
      {"ptt of two files", [&] { return zipOf("ptt_9.zip", {{"ptt_9", "1"}, {"b/ptt_9", "2"}}); },
       "无效的固件包，'ptt_9.zip'包中只能包含一个文件", "ptt"},
      {"ptt named otherwise", [&] { return zipOf("ptt_9.zip", {{"other", "1"}}); },
       "无效的固件包，'ptt_9.zip'包中包含的文件和包名不一致", "ptt"},
      {"ptt not an archive", [&] { return put("up/ptt_9.zip", "no zip"); }, "", "ptt"},
      {"unknown kind", [&] { return put("up/fw_1.0.zip", "x"); }, "'fw_1.0.zip'无效的升级文件", "fw"},
      {"dash", [&] { return put("up/rom-1.0.zip", "x"); }, "'rom-1.0.zip'无效的升级文件", "rom"},
  };
  for (const auto& c : cases) {
    fs::path source = c.make();
    try {
      process(source);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.name;
      }
    }
    expectClean(source, c.kind, c.name);
    // Checked after every case: an earlier result is replaced only by the last step of a run,
    // which a refusal never reaches.
    EXPECT_EQ(read(dest_ / "rom/rom_9"), "earlier rom") << c.name;
    EXPECT_EQ(read(dest_ / "ptt/ptt_9"), "earlier ptt") << c.name;
  }
}

TEST_F(Packages, ANameThatBreaksOutOfTheFolderIsRefused) {
  // python3's zipfile writes the base name ".." that Info-ZIP refuses to make.
  put("mk.py", "import zipfile\nz = zipfile.ZipFile('up/ptt_7.zip', 'w')\nz.writestr('a/..', 'x')\nz.close()\n");
  run("python3 mk.py");
  // Under the tag folder a file named ".." would mean the kind folder itself. Only the throw is
  // expected, not its text.
  EXPECT_THROW(process(dir_ / "up/ptt_7.zip"), std::exception);
  expectClean(dir_ / "up/ptt_7.zip", "ptt", "dots");
  EXPECT_FALSE(fs::exists(dest_ / "ptt/ptt_7"));
}

TEST_F(Packages, ASourceThatNamesAFolderLeavesItInPlace) {
  fs::create_directories(dir_ / "up/empty");
  // The base names are "", ".." and "empty", none of which fits the naming rule. The clean-up runs
  // all the same, and its unlink does not remove a folder.
  for (const auto& source : {dir_ / "up/empty/", dir_ / "up/empty/..", dir_ / "up/empty"}) {
    EXPECT_THROW(process(source), std::exception) << source;
    EXPECT_TRUE(fs::is_directory(dir_ / "up/empty")) << source;
  }
}

TEST_F(Packages, TwoRunsOfOneNameAtOnceLeaveOneWholeArchive) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 200; ++i) files.emplace_back(fmt::format("f{:03}", i), std::string(4096, static_cast<char>('a' + i % 26)));
  auto first = zipOf("rom_5.zip", files);
  fs::create_directories(dir_ / "up2");
  // Both sources need the base name rom_5.zip, so the first moves to a folder of its own before
  // the second is made.
  fs::rename(first, dir_ / "up2/rom_5.zip");
  auto second = zipOf("rom_5.zip", files);
  // Equal names mean an equal tag folder, which each run removes at its start; the lock on the
  // result path keeps one run from deleting the other's files.
  std::thread a([&] { EXPECT_EQ(trov::ProcessUpload((dir_ / "up2/rom_5.zip").string(), dest_.string(), kCap), "rom_5"); });
  std::thread b([&] { EXPECT_EQ(trov::ProcessUpload(second.string(), dest_.string(), kCap), "rom_5"); });
  a.join();
  b.join();
  std::string entries = listing(dest_ / "rom/rom_5");
  // 200 files plus the two folder entries, tag/ and tag/rom/.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 202);
  // The -t option checks the CRC of each entry, so a damaged archive gives a non-zero status and
  // fails in run.
  run("unzip -tq fw/station/rom/rom_5 > /dev/null");
  expectClean(second, "rom", "twice");
}

TEST(MoveFile, CopiesWholeAndKeepsTheSource) {
  fs::path dir = fs::temp_directory_path() / fmt::format("trov-move-{}", ::getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "src") << "content";
  // Being longer than the source, the old text would leave a tail behind if the copy wrote over it
  // in place.
  std::ofstream(dir / "dst") << "older, longer content";
  trov::MoveFile((dir / "src").string(), (dir / "dst").string());
  std::ifstream in(dir / "dst");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "content");
  EXPECT_TRUE(fs::exists(dir / "src"));
  // The first call fails on opening the source, the second because MoveFile makes no folder for
  // its destination.
  EXPECT_THROW(trov::MoveFile((dir / "absent").string(), (dir / "dst").string()), std::exception);
  EXPECT_THROW(trov::MoveFile((dir / "src").string(), (dir / "no/dst").string()), std::exception);
  fs::remove_all(dir);
}

}  // namespace
