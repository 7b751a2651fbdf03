/*
 * Drives the rotating log handler against real temporary directories and compares the resulting
 * file names and bytes with what was emitted. Most tests build records of an exact rendered size,
 * emit them under a clock that stands still, and call Sync before looking at the disk. Sync covers
 * the writer thread alone: compression and pruning happen later on the housekeeper, so
 * expectations about archives are polled with waitFor. Expected names depend on the fixed start
 * time and on the zone "CST-8" being in force while the writer names a file.
 */
#include "logra/rotate.h"

#include "logra/rotated_files.h"
#include "logra/test_helpers.h"

#include "platform/files/testing/file_size_limit.h"
#include "platform/stack/stack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace logra_test {
namespace {

using logra::LogItem;
using logra::Value;

// 2023-08-07 10:10:05 UTC, 18:10:05 in the zone of these tests.
constexpr std::int64_t kStart = 1691403005;
// The local-time name suffix for kStart. POSIX zone strings count westwards, so "CST-8" lies eight
// hours ahead of UTC: 10:10:05 becomes 18:10:05. Tests using this need a LocalZone of "CST-8"
// alive while rotation runs.
const std::string kStamp = "20230807_181005";

// Declare it before the handler that writes into it: locals are destroyed in reverse order, so the
// handler's writer is joined before the directory is removed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "logra_test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, hence the mutable buffer; afterwards
    // `pattern` holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A clock for the rotation names that moves only when the test says so.
class TestClock {
 public:
  // The returned function shares ownership of the counter instead of pointing at this object, so a
  // handler's copy sees later calls of advance() and stays valid however long the handler lives.
  logra::internal::Clock clock() const {
    return [seconds = seconds_] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load())); };
  }
  // Call Sync on the handler first: a record still queued is rotated later and would take its name
  // from the new second. The counter is atomic because the writer thread reads it.
  void advance(int seconds) { *seconds_ += seconds; }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> seconds_ = std::make_shared<std::atomic<std::int64_t>>(kStart);
};

// Names in `dir` and below, relative to it, in byte order. The housekeeper may delete files
// meanwhile: a listing cut short by that is just not the expected one yet.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().lexically_relative(dir).string());
  }
  // Directory iteration has no defined order; sorting lets callers compare with a sorted vector or
  // with the keys of a std::map.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += name + " ";
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Returns what could be decoded up to the end or the first error, so a damaged archive shows up as
// a content mismatch. zlib passes a file without a gzip header through unchanged, so a match here
// does not prove that the file was compressed; gzipAccepts checks that.
std::string gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

bool gzipAccepts(const fs::path& path) {
  std::string command = "gzip -t '" + path.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Polls `done` until it holds, for at most a minute: the housekeeper works in the background.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep, so that a condition met during it still counts.
  return done();
}

// A record that Flush writes in exactly `size` bytes, its message starting with `tag`.
LogItem recordOfSize(std::size_t size, const std::string& tag) {
  // The item is rendered once with the bare tag to measure the fixed part, then padded with
  // one-byte dots. If the bare text takes 35 bytes and 60 are asked for, 25 dots are added. A size
  // below the bare length adds nothing, and the record comes out larger than asked.
  LogItem item{std::chrono::system_clock::time_point(std::chrono::seconds(kStart)), tag, {}};
  std::size_t bare = logra::internal::render(item).size();
  if (size > bare) item.Mesg += std::string(size - bare, '.');
  return item;
}

// Tests keep their handler in a local variable, so it is destroyed, and its writer joined, before
// the members here. The zone, the directory and the clock therefore outlast the handler's last
// write and rotation.
class RotatedFiles : public testing::Test {
 protected:
  std::shared_ptr<logra::Handler> handler(std::int64_t split, int keep) {
    return logra::internal::rotatedHandler(dir_.path().string(), split, keep, clock_.clock());
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  std::vector<std::string> files() const { return listing(dir_.path()); }
  // Emits a record of `size` bytes and returns its text.
  static std::string emit(logra::Handler& handler, std::size_t size, const std::string& tag) {
    // The text comes from the same render function the handler uses, so these tests check where
    // the bytes go, not how a record is formatted. It is taken before Emit, which receives the
    // item by reference and may change it.
    LogItem item = recordOfSize(size, tag);
    std::string text = logra::internal::render(item);
    handler.Emit(item);
    return text;
  }

  LocalZone zone_{"CST-8"};
  TempDir dir_;
  TestClock clock_;
};

// Rotation is decided after a record is added, by size >= split. With split 100 and records of 60,
// the file goes 60, then 120 and rotates, and the third record starts a new file of 60. With split
// 121 the same first two records stay at 120, one byte short.
TEST_F(RotatedFiles, RotatesAfterTheWriteThatReachesTheSplit) {
  struct Case {
    const char* name;
    std::int64_t split;
    std::vector<std::size_t> records;
    std::vector<std::size_t> rotated;  // sizes of the rotated files, oldest first
    std::size_t active;                // size of the active file; 0: none
  };
  const Case cases[] = {
      {"two records of 60 reach 100", 100, {60, 60, 60}, {120}, 60},
      {"exactly the split", 120, {60, 60}, {120}, 0},
      {"one byte short", 121, {60, 60}, {}, 120},
      {"every record beyond the split", 50, {60, 60}, {60, 60}, 0},
      {"one record larger than the split", 100, {150, 40}, {150}, 40},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto h = logra::internal::rotatedHandler(dir.path().string(), c.split, 10, clock_.clock());
    std::string all;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      LogItem item = recordOfSize(c.records[i], "r" + std::to_string(i));
      all += logra::internal::render(item);
      h->Emit(item);
    }
    h->Sync();
    std::vector<std::string> expected;
    // The clock does not move, so rotations within a case share one stamp and differ by counter:
    // the first has no suffix, the second gets _1.
    for (std::size_t i = 0; i < c.rotated.size(); ++i) {
      expected.push_back("log." + kStamp + (i > 0 ? "_" + std::to_string(i) : "") + ".gz");
    }
    if (c.active > 0) expected.push_back("log");
    std::sort(expected.begin(), expected.end());
    // The expected names leave out uncompressed rotated files, so equality is reached only after
    // the housekeeper has removed each original. Reading archives before that could meet a
    // half-written one.
    ASSERT_TRUE(waitFor([&] { return listing(dir.path()) == expected; })) << c.name << ": " << joined(listing(dir.path()));
    std::string content;
    for (std::size_t i = 0; i < c.rotated.size(); ++i) {
      std::string archive = gunzip(dir.path() / ("log." + kStamp + (i > 0 ? "_" + std::to_string(i) : "") + ".gz"));
      EXPECT_EQ(archive.size(), c.rotated[i]) << c.name << " archive " << i;
      content += archive;
    }
    if (c.active > 0) {
      std::string active = readFile(dir.path() / "log");
      EXPECT_EQ(active.size(), c.active) << c.name;
      content += active;
    }
    // Archives in rotation order followed by the active file must give back the emitted bytes,
    // which rules out lost, repeated and reordered records at once.
    EXPECT_EQ(content, all) << c.name;
  }
}

TEST_F(RotatedFiles, RotationsInOneSecondNeverReplaceAFile) {
  // A split of 50 makes each 60-byte record rotate by itself, and keeping 100 means pruning
  // removes nothing the test expects.
  auto h = handler(50, 100);
  std::map<std::string, std::string> archives;  // name -> content
  archives["log." + kStamp + ".gz"] = emit(*h, 60, "first");
  archives["log." + kStamp + "_1.gz"] = emit(*h, 60, "same second");
  h->Sync();  // the writer names rotated files by the clock when it rotates
  clock_.advance(1);
  archives["log.20230807_181006.gz"] = emit(*h, 60, "next second");
  h->Sync();
  // Names left by an earlier run of the process are taken as well.
  clock_.advance(1);
  // Here only the .gz name is taken. A rename to the plain name would succeed, but compressing it
  // would then hit the earlier archive, so the handler must skip to _1.
  writeFile(at("log.20230807_181007.gz"), "earlier archive");
  archives["log.20230807_181007.gz"] = "earlier archive";
  archives["log.20230807_181007_1.gz"] = emit(*h, 60, "beside an archive");
  h->Sync();
  clock_.advance(1);
  // Now the plain name is taken and the no-replace rename refuses it. The next housekeeping pass
  // also compresses this earlier file, which is why it is expected as an archive.
  writeFile(at("log.20230807_181008"), "earlier rotated file\n");
  archives["log.20230807_181008.gz"] = "earlier rotated file\n";
  archives["log.20230807_181008_1.gz"] = emit(*h, 60, "beside a rotated file");
  h->Sync();

  std::vector<std::string> expected;
  for (const auto& [name, content] : archives) expected.push_back(name);
  ASSERT_TRUE(waitFor([&] { return files() == expected; })) << joined(files());
  for (const auto& [name, content] : archives) {
    // This file was written as plain text under an archive name, so it is read raw: unchanged
    // content shows that neither rotation nor compression touched it.
    if (name == "log.20230807_181007.gz") {
      EXPECT_EQ(readFile(at(name)), content) << name;
      continue;
    }
    EXPECT_TRUE(gzipAccepts(at(name))) << name;
    EXPECT_EQ(gunzip(at(name)), content) << name;
  }
}

// Eleven records of 60 bytes each pass the split of 50 and give the plain stamp and suffixes _1 to
// _10. Keeping 10 leaves nine archives beside the active file, so the plain stamp and _1 are
// pruned.
TEST_F(RotatedFiles, ElevenRotationsKeepTheNineNewestArchives) {
  auto h = handler(50, 10);
  std::vector<std::string> records;
  for (int i = 0; i <= 10; ++i) records.push_back(emit(*h, 60, "rotation " + std::to_string(i)));
  std::string active = emit(*h, 40, "active");
  h->Sync();
  std::vector<std::string> expected = {"log"};
  for (int i = 2; i <= 10; ++i) expected.push_back("log." + kStamp + "_" + std::to_string(i) + ".gz");
  // Needed because _10 sorts before _2 in byte order, unlike the order of the loop.
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(waitFor([&] { return files() == expected; })) << joined(files());
  for (int i = 2; i <= 10; ++i) {
    fs::path archive = at("log." + kStamp + "_" + std::to_string(i) + ".gz");
    EXPECT_TRUE(gzipAccepts(archive)) << archive;
    EXPECT_EQ(gunzip(archive), records[i]) << archive;
  }
  EXPECT_EQ(readFile(at("log")), active);
}

// With keep 1 the archive limit is zero. The active file vanishes too, since rotation renames it
// and a new one is opened only for the next record.
TEST_F(RotatedFiles, KeepOneRemovesEveryArchive) {
  auto h = handler(50, 1);
  for (int i = 0; i < 3; ++i) emit(*h, 60, "gone " + std::to_string(i));
  h->Sync();
  // Waiting for an empty directory before the next record means no archive is still pending, so
  // the listing below can be compared without polling.
  ASSERT_TRUE(waitFor([&] { return files().empty(); })) << joined(files());
  std::string kept = emit(*h, 40, "kept");
  h->Sync();
  EXPECT_EQ(files(), std::vector<std::string>{"log"});
  EXPECT_EQ(readFile(at("log")), kept);
}

// The two defaults are checked separately. With split 0, 180 bytes stay far below 10485760 and
// remain in one file; with keep 0 and a small split, eleven rotations leave nine archives, the
// same as keep 10.
TEST_F(RotatedFiles, ZeroSplitAndKeepTakeTheDefaults) {
  {
    auto h = handler(0, 0);
    std::string all;
    for (int i = 0; i < 3; ++i) all += emit(*h, 60, "small " + std::to_string(i));
    h->Sync();
    EXPECT_EQ(files(), std::vector<std::string>{"log"});
    EXPECT_EQ(readFile(at("log")), all);
  }
  TempDir other;
  auto h = logra::internal::rotatedHandler(other.path().string(), 50, 0, clock_.clock());
  for (int i = 0; i <= 10; ++i) emit(*h, 60, "rotation " + std::to_string(i));
  h->Sync();
  std::vector<std::string> expected;
  for (int i = 2; i <= 10; ++i) expected.push_back("log." + kStamp + "_" + std::to_string(i) + ".gz");
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(waitFor([&] { return listing(other.path()) == expected; })) << joined(listing(other.path()));
}

// The base name has 250 characters and the stamp with its dot adds 16, giving 266 where common
// Linux file systems allow 255. From the second record on (120 >= 100) each record triggers a
// rename that fails, after which the active file is reopened and appended to.
TEST_F(RotatedFiles, FailedRenameKeepsLaterRecords) {
  // The active name fits a directory entry; the rotated name is too long for one, so every
  // rename fails whoever runs the test.
  const std::string base(250, 'x');
  auto h = handler(100, 10);
  std::string all;
  // The capture must span Emit and Sync, because the report is printed by the writer thread at
  // some point between them.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    LogItem item = recordOfSize(60, "kept " + std::to_string(i));
    // Rendered before the base name is attached: Emit removes that attribute before it renders, so
    // both texts agree.
    all += logra::internal::render(item);
    item.Attr.emplace("basename", Value(base));
    h->Emit(item);
  }
  h->Sync();
  std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(files(), std::vector<std::string>{base});
  EXPECT_EQ(readFile(at(base)), all);
  EXPECT_NE(reported.find("ERROR: logra: rename " + at(base).string()), std::string::npos) << reported;
  // Reported by the writer thread, whose own frames (all of this module) are not shown.
  EXPECT_EQ(reported.find("rotate_test.cpp:"), std::string::npos) << reported;
}

// A write cut short by a full disk leaves the file inside a record; records lost while the disk
// stays full leave nothing. When space returns, the next record starts on a line of its own.
TEST_F(RotatedFiles, ARecordAfterAShortWriteStartsOnALineOfItsOwn) {
  struct Case {
    const char* name;
    std::size_t room;  // bytes that fit after the first record
  } cases[] = {
      {"the disk fills inside a record", 50},
      {"the disk fills after a line end", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto h = logra::internal::rotatedHandler(dir.path().string(), 0, 0, clock_.clock());
    std::string before = emit(*h, 80, "before");
    h->Sync();
    std::string cut;
    {
      // The limit must stand while the writer writes, not just while records are queued, hence a
      // Sync before the scope ends. With an 80-byte first record and room for 50, the file stops
      // at 130 bytes, inside the 120-byte record.
      platform::files::testing::FileSizeLimit full(before.size() + c.room);
      cut = emit(*h, 120, "cut short");
      // Syncing here puts the cut record and the next one in separate batches, so the second meets
      // a file already marked as ending inside a record.
      h->Sync();
      emit(*h, 80, "lost while full");
      h->Sync();
    }
    std::string after = emit(*h, 80, "after");
    h->Sync();
    // With room 50 the first 50 bytes survive and a line end must follow them; with room 0 nothing
    // was written, the file still ends in a line end, and none may be added.
    std::string kept = cut.substr(0, c.room);
    EXPECT_EQ(readFile(dir.path() / "log"), before + kept + (kept.empty() ? "" : "\n") + after) << c.name;
  }
}

// A process that died inside a record leaves the active file ending there: the next process's
// first record starts on a line of its own, after the records before it, whole.
TEST_F(RotatedFiles, AnActiveFileEndingInsideARecordGetsALineEndFirst) {
  std::string whole = logra::internal::render(recordOfSize(80, "whole"));
  std::string partial = logra::internal::render(recordOfSize(120, "cut")).substr(0, 40);
  struct Case {
    const char* name;
    std::string left;      // the active file as the last process left it
    std::string expected;  // before the next record
  } cases[] = {
      {"ends inside a record", whole + partial, whole + partial + "\n"},
      {"ends with a line end", whole, whole},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The file must exist before the first record, since the handler inspects its last byte when
    // it opens it.
    writeFile(dir.path() / "log", c.left);
    auto h = logra::internal::rotatedHandler(dir.path().string(), 0, 0, clock_.clock());
    std::string next = emit(*h, 80, "next");
    // A second record shows that the line end goes in once: the mark is updated from the last byte
    // written.
    std::string then = emit(*h, 80, "then");
    h->Sync();
    EXPECT_EQ(readFile(dir.path() / "log"), c.expected + next + then) << c.name;
  }
}

// Values that are missing, blank or not text fall back to "log"; otherwise surrounding blanks are
// trimmed. A name with a slash also needs its subdirectory created when the file is opened.
TEST_F(RotatedFiles, BaseNameChoosesTheFile) {
  struct Case {
    const char* name;
    std::optional<Value> basename;
    std::string file;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "log"},
      {"blanks only", Value("  "), "log"},
      {"empty", Value(""), "log"},
      {"surrounding blanks", Value(" a2sa.log "), "a2sa.log"},
      {"not a text", Value(Value::Lines{"a", "b"}), "log"},
      {"in a subdirectory", Value("sub/x.log"), "sub/x.log"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto h = logra::internal::rotatedHandler(dir.path().string(), 0, 0, clock_.clock());
    LogItem item = recordOfSize(60, c.name);
    // A second attribute shows that only "basename" is taken out of the record while others are
    // still printed.
    item.Attr.emplace("other", Value("shown"));
    if (c.basename) item.Attr.emplace("basename", *c.basename);
    h->Emit(item);
    h->Sync();
    std::string content = readFile(dir.path() / c.file);
    EXPECT_NE(content.find(c.name), std::string::npos) << c.name << ": " << joined(listing(dir.path()));
    EXPECT_NE(content.find("  other: shown\n"), std::string::npos) << c.name;
    // Case names end up in the message, so a new case must not contain the word "basename", or
    // this check fails.
    EXPECT_EQ(content.find("basename"), std::string::npos) << c.name;
  }
}

TEST_F(RotatedFiles, UnopenableFileDropsOnlyThatRecord) {
  auto h = handler(0, 0);
  // A directory in place of the log file makes open fail whatever the user's permissions are.
  fs::create_directory(at("blocked"));
  testing::internal::CaptureStderr();
  LogItem blocked = recordOfSize(60, "dropped");
  blocked.Attr.emplace("basename", Value("blocked"));
  h->Emit(blocked);
  // Returns although the record was dropped: the writer marks a batch as done whether or not its
  // records reached a file.
  h->Sync();
  std::string reported = testing::internal::GetCapturedStderr();
  std::string kept = emit(*h, 60, "kept");
  h->Sync();
  EXPECT_NE(reported.find("ERROR: logra: open " + at("blocked").string()), std::string::npos) << reported;
  EXPECT_EQ(files(), (std::vector<std::string>{"blocked", "log"}));
  EXPECT_EQ(readFile(at("log")), kept);
}

TEST_F(RotatedFiles, FailedCompressionIsRetriedAtTheNextPass) {
  // A "rotated file" that cannot be read: compressing it fails and leaves a partial archive.
  const std::string stuck = "log.20000101_000000";
  fs::create_directory(at(stuck));
  auto h = handler(50, 10);
  // This record exceeds the split, and its rotation is what sets off the housekeeping pass that
  // meets the unreadable entry.
  std::string first = emit(*h, 60, "first");
  h->Sync();
  std::vector<std::string> expected = {stuck, stuck + ".gz", "log." + kStamp + ".gz"};
  ASSERT_TRUE(waitFor([&] { return files() == expected; })) << joined(files());
  EXPECT_EQ(gunzip(at("log." + kStamp + ".gz")), first);

  fs::remove(at(stuck));
  writeFile(at(stuck), "readable now\n");
  // Another rotation starts the next pass, which must replace the partial archive left by the
  // failed attempt instead of taking it as finished.
  std::string second = emit(*h, 60, "second");
  h->Sync();
  expected = {stuck + ".gz", "log." + kStamp + ".gz", "log." + kStamp + "_1.gz"};
  ASSERT_TRUE(waitFor([&] { return files() == expected; })) << joined(files());
  EXPECT_EQ(gunzip(at(stuck + ".gz")), "readable now\n");
  EXPECT_EQ(gunzip(at("log." + kStamp + "_1.gz")), second);
}

// Eight threads write 500 records each, sized 40 to 100 bytes so that rotations fall at varying
// records. That is about 280,000 bytes, at most some 280 archives at split 1000, so keeping 1000
// prunes nothing and each record can be accounted for.
TEST_F(RotatedFiles, ConcurrentWritersLoseMixAndReorderNothing) {
  // Rotation every few records, so that many batches end at a rotation.
  auto h = handler(1000, 1000);
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // The space ending the tag separates it from the padding dots; the parsing below cuts the
      // tag there.
      for (int i = 0; i < kRecords; ++i) emit(*h, 40 + (i % 7) * 10, "t" + std::to_string(t) + "-" + std::to_string(i) + " ");
    });
  }
  for (auto& writer : writers) writer.join();
  h->Sync();
  // Where files are split depends on thread scheduling, so the names cannot be listed in advance;
  // the test waits until no uncompressed rotated file remains.
  auto compressed = [&] {
    for (const auto& name : files()) {
      if (name != "log" && !name.ends_with(".gz")) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(compressed)) << joined(files());
  // The archives in the order they were rotated, then the active file.
  std::vector<std::pair<std::pair<std::string, unsigned>, std::string>> ordered;
  for (const auto& name : files()) {
    if (name == "log") continue;
    auto parsed = logra::internal::parseRotatedName("log", name);
    ASSERT_TRUE(parsed) << name;
    ordered.push_back({{parsed->stamp, parsed->counter}, name});
  }
  // Sorts by stamp and then by counter as a number. Sorting the names would put _10 before _2 and
  // report records as out of order.
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> contents;
  for (const auto& entry : ordered) contents.push_back(gunzip(at(entry.second)));
  contents.push_back(readFile(at("log")));
  std::map<std::string, int> seen;
  // Order is promised only within one thread; records of different threads may interleave freely.
  std::vector<int> next(kThreads, 0);  // per thread: the index its next record must carry
  for (const auto& content : contents) {
    ASSERT_TRUE(content.empty() || content.back() == '\n') << "a torn record ends a file";
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      auto colon = line.find(": ");
      ASSERT_EQ(line.rfind("- ", 0), 0u) << line;
      ASSERT_NE(colon, std::string::npos) << line;
      // For a line such as "- <time>: t3-17 ...." this yields "t3-17", thread 3 and index 17. The
      // search for a colon followed by a space skips colons inside the time.
      std::string tag = line.substr(colon + 2, line.find(' ', colon + 2) - colon - 2);
      ++seen[tag];
      auto dash = tag.find('-');
      int thread = std::stoi(tag.substr(1, dash - 1));
      int index = std::stoi(tag.substr(dash + 1));
      EXPECT_EQ(index, next[thread]) << "thread " << thread << " out of order";
      next[thread] = index + 1;
    }
  }
  // 4000 distinct tags mean none was lost, and a count of 1 for each means none was written twice.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
}

TEST_F(RotatedFiles, SyncWaitsForTheWriterAndDestructionWritesEverything) {
  std::string all;
  {
    auto h = handler(0, 0);
    for (int i = 0; i < 100; ++i) all += emit(*h, 80, "queued " + std::to_string(i));
  }  // destroyed without a Sync: the writer still writes every queued record first
  EXPECT_EQ(readFile(at("log")), all);
  // A second handler on the same directory must append to the existing file, not truncate it.
  auto h = handler(0, 0);
  all += emit(*h, 80, "then synced");
  h->Sync();
  EXPECT_EQ(readFile(at("log")), all);
}

// Parsing strips the base and dot, then one ".gz", then 15 characters of stamp; what is left must
// be empty or a counter. "_12" gives 12, while "_01" is refused because rotation never writes
// leading zeros, and ".gz.gz" fails because one ".gz" remains after the stamp.
TEST(RotatedName, Reading) {
  using logra::internal::RotatedName;
  struct Case {
    std::string base;
    std::string name;
    std::optional<RotatedName> parsed;
  };
  const Case cases[] = {
      {"log", "log.20230807_181005", RotatedName{"20230807_181005", 0, false}},
      {"log", "log.20230807_181005.gz", RotatedName{"20230807_181005", 0, true}},
      {"log", "log.20230807_181005_12.gz", RotatedName{"20230807_181005", 12, true}},
      {"a2sa.log", "a2sa.log.20230807_181005", RotatedName{"20230807_181005", 0, false}},
      {"log", "log", std::nullopt},
      {"log", "log.", std::nullopt},
      {"log", "log.x", std::nullopt},
      {"log", "log.a2sa.log", std::nullopt},
      {"log", "logx.20230807_181005", std::nullopt},
      {"log", "log.2023080_181005", std::nullopt},
      {"log", "log.20230807-181005", std::nullopt},
      {"log", "log.20230807_181005_", std::nullopt},
      {"log", "log.20230807_181005_01", std::nullopt},
      {"log", "log.20230807_181005.gz.gz", std::nullopt},
      {"log", "log.20230807_181005.tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logra::internal::parseRotatedName(c.base, c.name), c.parsed) << c.name;
  }
}

TEST(RotationStamp, LocalTime) {
  LocalZone zone("CST-8");
  // The extra 999 milliseconds check that the time is cut down to the whole second, not rounded up
  // to 18:10:06.
  EXPECT_EQ(logra::internal::rotationStamp(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)) +
                                           std::chrono::milliseconds(999)),
            kStamp);
}

TEST(Setup, FailureLeavesTheOutputAsItWas) {
  TempDir dir;
  writeFile(dir.path() / "plain", "a file, not a directory");
  CapturedRecords captured;
  // The parent of "logs" is a regular file, so creating the directory fails. The handler is built
  // before the output is switched, so the exception leaves the capturing output in place.
  EXPECT_THROW(logra::Setup((dir.path() / "plain" / "logs").string(), 0, 0), platform::stack::TracedError);
  EXPECT_THROW(logra::Setup("", 0, 0), platform::stack::TracedError);
  logra::Log("still captured");
  ASSERT_EQ(captured.items().size(), 1u);
  EXPECT_EQ(captured.items()[0].Mesg, "still captured");
}

TEST(Setup, InstallsTheRotatedFiles) {
  TempDir dir;
  CapturedRecords restoresTheOutput;
  // Neither "var" nor "log" exists yet, so this also covers creating nested directories.
  logra::Setup((dir.path() / "var" / "log").string(), 0, 0);
  logra::Log("hello {{who}}", "who", "there", "basename", "a2sa.log", "k", 1);
  logra::Log("ordinary");
  logra::Sync();
  std::string aggregator = readFile(dir.path() / "var" / "log" / "a2sa.log");
  // The attribute used in the template is absent from the list and so is "basename", so "k"
  // follows the message directly.
  EXPECT_NE(aggregator.find(": hello there\n  k: 1\n"), std::string::npos) << aggregator;
  EXPECT_EQ(aggregator.find("basename"), std::string::npos) << aggregator;
  EXPECT_NE(readFile(dir.path() / "var" / "log" / "log").find(": ordinary\n"), std::string::npos);
  EXPECT_TRUE(restoresTheOutput.items().empty());
}

TEST(RotatedHandler, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto h = logra::RotatedHandler("relative/logs", 0, 0);
  // The working directory is changed back before the first record, and files are opened only when
  // a record arrives. The text is found in the right place only if the path was made absolute when
  // the handler was created.
  fs::current_path(previous);
  LogItem item = recordOfSize(60, "here");
  h->Emit(item);
  h->Sync();
  EXPECT_NE(readFile(dir.path() / "relative" / "logs" / "log").find("here"), std::string::npos);
}

}  // namespace
}  // namespace logra_test
