// Packing folders and unpacking archives from outside: archives made by Info-ZIP and python3's
// zipfile, results read back by python3's zipfile and zipinfo.
#include "platform/zip/zip.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder, with helpers that write files into it, run shell
// commands there and build archives with python3. Paths given to the helpers are relative to that
// folder.
class Zip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-zip-XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` itself, so the real folder name is known only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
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
  // The standard output of `command` run by the shell in the test's folder.
  std::string run(const std::string& command) {
    std::string full = fmt::format("cd '{}' && {}", dir_.string(), command);
    // popen captures standard output only; messages on standard error go to the test's own output.
    FILE* pipe = ::popen(full.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    // The status is that of the shell, so a python3 or unzip run that fails also fails the test.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
  }
  // An archive written by python3's zipfile with these entries (name, content) in order.
  fs::path pyzip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Names and contents are pasted between single quotes in the script, so they must not hold
    // quotes, backslashes or newlines.
    std::string script = "import zipfile\nz = zipfile.ZipFile('" + name + "', 'w')\n";
    for (const auto& [entry, content] : entries) script += "z.writestr('" + entry + "', '" + content + "')\n";
    script += "z.close()\n";
    put("make.py", script);
    run("python3 make.py");
    return dir_ / name;
  }

  // Set in SetUp and removed with all its contents in TearDown.
  fs::path dir_;
};

// The files are created in the order b, a, c, so a sorted listing can only come from the packing.
TEST_F(Zip, PacksTheFolderItselfStoredInLexicalOrderWithModesAndTimes) {
  put("tag/rom/b.bin", "bbbb");
  put("tag/rom/a.bin", "aa");
  put("tag/c/z.txt", "z");
  ::chmod((dir_ / "tag/rom/a.bin").c_str(), 0640);
  // Two days and two hours back, so a time taken at packing instead of from the file would show.
  auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(dir_ / "tag/rom/b.bin", stamp);

  platform::zip::zipFile((dir_ / "tag").string(), (dir_ / "out").string());
  EXPECT_FALSE(fs::exists(dir_ / "out.tmp"));
  // Shifting external_attr right by 16 undoes the placement of the Unix mode; the mask then keeps
  // the permission bits.
  std::string listing = run(
      "python3 -c \"import zipfile,time,os\n"
      "for i in zipfile.ZipFile('out').infolist():\n"
      "  print(i.filename, i.compress_type, oct(i.external_attr >> 16 & 0o777), i.file_size)\"");
  // Compression type 0 means stored. The 755 and 644 modes come from the usual umask of 022; only
  // a.bin has its mode set by hand.
  EXPECT_EQ(listing,
            "tag/ 0 0o755 0\n"
            "tag/c/ 0 0o755 0\n"
            "tag/c/z.txt 0 0o644 1\n"
            "tag/rom/ 0 0o755 0\n"
            "tag/rom/a.bin 0 0o640 2\n"
            "tag/rom/b.bin 0 0o644 4\n");
  // The modification time of b.bin, as zipinfo's listing shows it, is that of the file.
  std::string date = run("zipinfo -T out tag/rom/b.bin | awk '{print $7}'");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(stamp).time_since_epoch()).count();
  std::string expected = run(fmt::format("date -d @{} +%Y%m%d.%H%M%S", seconds));
  // The first 13 characters are the date, the dot, hours and minutes. Seconds are left out because
  // the classic zip time field counts in steps of two.
  EXPECT_EQ(date.substr(0, 13), expected.substr(0, 13));
  EXPECT_EQ(run("unzip -p out tag/rom/b.bin"), "bbbb");
}

TEST_F(Zip, AFailedPackLeavesTheArchiveAsItWas) {
  put("out", "earlier");
  // The missing root raises before anything is renamed onto `out`.
  EXPECT_THROW(platform::zip::zipFile((dir_ / "absent").string(), (dir_ / "out").string()), std::exception);
  EXPECT_EQ(read(dir_ / "out"), "earlier");
  put("tag/a", "a");
  // Here the root is fine but the folder meant to hold the temporary file does not exist.
  EXPECT_THROW(platform::zip::zipFile((dir_ / "tag").string(), (dir_ / "no/such/out").string()), std::exception);
}

TEST_F(Zip, UnpacksFlatUnderBaseNamesCountingDuplicates) {
  put("src/a.bin", "A");
  put("src/sub/b.bin", "B");
  // zip -r also records an entry for the folder `sub`; it ends in a slash, is skipped, and does
  // not add to the count of 2.
  run("cd src && zip -q -r ../pkg.zip .");
  fs::create_directories(dir_ / "to");
  EXPECT_EQ(platform::zip::unzipFile((dir_ / "pkg.zip").string(), (dir_ / "to").string(), 1 << 20), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "pkg.zip"));
  EXPECT_EQ(read(dir_ / "to/a.bin"), "A");
  EXPECT_EQ(read(dir_ / "to/b.bin"), "B");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "to"), fs::directory_iterator()), 2);

  // "x/f" and "../../f" both reduce to "f", so two writes are counted but one file remains, with
  // the later content. "/abs/dir/" is a folder entry and adds nothing.
  auto dup = pyzip("dup.zip", {{"x/f", "first"}, {"../../f", "second"}, {"/abs/dir/", ""}});
  fs::create_directories(dir_ / "dup");
  EXPECT_EQ(platform::zip::unzipFile(dup.string(), (dir_ / "dup").string(), 1 << 20), 2u);
  EXPECT_EQ(read(dir_ / "dup/f"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dup"), fs::directory_iterator()), 1);
}

TEST_F(Zip, RefusalsRemoveTheArchive) {
  struct Case {
    const char* name;
    // Called inside the loop, so each archive is built just before it is unpacked.
    std::function<fs::path()> make;
    std::uint64_t limit;
    std::size_t leftFiles;  // files in the destination afterwards
  };
  // Entries before the refused one stay: "ok" is written before "a/..", and with a cap of 8 the 5
  // bytes of "a" fit while "b" would bring the sum to 10.
  const Case cases[] = {
      {"base name ..", [&] { return pyzip("dots.zip", {{"ok", "1"}, {"a/..", "2"}}); }, 1 << 20, 1},
      {"base name .", [&] { return pyzip("dot.zip", {{"a/.", "2"}}); }, 1 << 20, 0},
      {"no archive", [&] { return put("text.zip", "not a zip"); }, 1 << 20, 0},
      {"an empty file", [&] { return put("empty.zip", ""); }, 1 << 20, 0},
      {"past the cap", [&] { return pyzip("big.zip", {{"a", "12345"}, {"b", "67890"}}); }, 8, 1},
  };
  for (const auto& c : cases) {
    // A folder per case keeps the leftovers of one from counting in the next.
    fs::path to = dir_ / (std::string("to-") + c.name);
    fs::create_directories(to);
    fs::path archive = c.make();
    EXPECT_THROW(platform::zip::unzipFile(archive.string(), to.string(), c.limit), std::exception) << c.name;
    EXPECT_FALSE(fs::exists(archive)) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), c.leftFiles) << c.name;
  }
  EXPECT_THROW(platform::zip::unzipFile((dir_ / "absent.zip").string(), dir_.string(), 1), std::exception);
}

}  // namespace
