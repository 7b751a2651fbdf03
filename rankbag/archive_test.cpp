// The set file's container and the check of portable bitmaps, against GNU tar and gzip and
// against portable bytes written here from the format's description.
#include "rankbag/internal/archive.h"
#include "rankbag/internal/portable.h"
#include "rankbag/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One container of a portable bitmap as the format lays it out.
struct Container {
  // Selects which of the two lists below is used and how body lays it out.
  enum Kind { Array, Bitset, Run } kind;
  // The upper 16 bits of each id in the container; the values are the lower 16. Key 7 with value 5
  // is id 7 * 65536 + 5 = 458757.
  std::uint16_t key;
  std::vector<std::uint16_t> values;                        // Array and Bitset
  std::vector<std::pair<std::uint16_t, std::uint16_t>> runs;  // Run: start, length - 1
  int cardinalityOverride = -1;                             // a false count in the header
};

// Little-endian, whatever the byte order of the machine.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The count that the header will claim, which an override can make false. A run stores its length
// less one, so {0, 65535} counts 65536.
std::uint32_t cardinality(const Container& c) {
  if (c.cardinalityOverride >= 0) return static_cast<std::uint32_t>(c.cardinalityOverride);
  if (c.kind != Container::Run) return static_cast<std::uint32_t>(c.values.size());
  std::uint32_t n = 0;
  for (auto [start, length] : c.runs) n += std::uint32_t{length} + 1;
  return n;
}

// The bytes of one container without its header: two per array value, a fixed 8192 for a bitset,
// or a run count followed by four per run.
std::string body(const Container& c) {
  std::string out;
  if (c.kind == Container::Array) {
    for (auto v : c.values) put16(out, v);
  } else if (c.kind == Container::Bitset) {
    std::vector<std::uint64_t> words(1024);
    // Value 130 sets bit 2 of word 2.
    for (auto v : c.values) words[v / 64] |= std::uint64_t{1} << (v % 64);
    for (auto w : words) {
      put32(out, static_cast<std::uint32_t>(w));
      put32(out, static_cast<std::uint32_t>(w >> 32));
    }
  } else {
    put16(out, static_cast<std::uint32_t>(c.runs.size()));
    for (auto [start, length] : c.runs) {
      put16(out, start);
      put16(out, length);
    }
  }
  return out;
}

// The portable serialization of `containers`: with the run cookie (run flags, offsets from 4
// containers on) or with the older cookie and a count (offsets always), which allows no runs.
std::string portable(const std::vector<Container>& containers, bool runCookie) {
  std::string out;
  auto size = static_cast<std::uint32_t>(containers.size());
  // Readers expect the offset table exactly under this condition, so it must agree with the cookie
  // chosen below.
  bool offsets = !runCookie || size >= 4;
  if (runCookie) {
    // The run cookie carries the container count, less one, in its upper half, so `containers`
    // must not be empty here.
    put32(out, 12347u | ((size - 1) << 16));
    std::string flags((size + 7) / 8, '\0');
    for (std::uint32_t i = 0; i < size; ++i) {
      // One bit per container, lowest bit first: in allKinds the third and fourth are runs, which
      // gives the single byte 0x0C.
      if (containers[i].kind == Container::Run) flags[i / 8] = static_cast<char>(flags[i / 8] | (1 << (i % 8)));
    }
    out += flags;
  } else {
    put32(out, 12346);
    put32(out, size);
  }
  for (const auto& c : containers) {
    put16(out, c.key);
    // Stored less one, so that a full container of 65536 fits in 16 bits.
    put16(out, cardinality(c) - 1);
  }
  std::vector<std::string> bodies;
  for (const auto& c : containers) bodies.push_back(body(c));
  // Offsets count from the start of the bitmap, so the table's own size is included. For allKinds
  // the cookie, flags and keys take 4 + 1 + 16 = 21 bytes and the table 16, which puts the bodies
  // at 37, 45, 8237 and 8243.
  std::size_t at = out.size() + (offsets ? 4 * size : 0);
  if (offsets) {
    for (const auto& b : bodies) {
      put32(out, static_cast<std::uint32_t>(at));
      at += b.size();
    }
  }
  for (const auto& b : bodies) out += b;
  return out;
}

// Half-open, with 32-bit bounds so that `to` can be 65536 and 65535 is still reached.
std::vector<std::uint16_t> range(std::uint32_t from, std::uint32_t to, std::uint32_t step = 1) {
  std::vector<std::uint16_t> v;
  for (std::uint32_t i = from; i < to; i += step) v.push_back(static_cast<std::uint16_t>(i));
  return v;
}

// The three kinds in one bitmap: 0-2 and 65535 in an array of key 0, every other value of
// container 1 as a bitset (32768 values), all of container 2 as one run (65536), and a run
// container of two runs at the top key.
std::vector<Container> allKinds() {
  return {
      {Container::Array, 0, {0, 1, 2, 65535}, {}},
      {Container::Bitset, 1, range(0, 65536, 2), {}},
      {Container::Run, 2, {}, {{0, 65535}}},
      {Container::Run, 0xFFFF, {}, {{10, 4}, {65530, 5}}},
  };
}
// One term per container, with the last container split into its two runs: 10 to 14 is 5 values
// and 65530 to 65535 is 6.
constexpr std::uint64_t kAllKindsCount = 4 + 32768 + 65536 + 5 + 6;

std::string gz(const std::vector<rankbag::internal::Entry>& entries) {
  std::ostringstream out;
  rankbag::internal::writeArchive(out, entries);
  return out.str();
}

// Loads into a fresh set; an exception from Load passes to the caller.
rankbag::SetPtr loaded(const std::string& file) {
  auto set = rankbag::New();
  std::istringstream in(file);
  set->Load(in);
  return set;
}

// A folder of its own for the runs of tar and gzip.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "rankbag-XXXXXX").string();
    // A constructor cannot use the ASSERT macros, which return from the function, so it throws.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs `command` in the folder; gives what it printed and fails the test on a bad status.
  std::string run(const std::string& command) const {
    // Joined with &&, so the command does not run if the folder cannot be entered.
    std::string full = "cd '" + path_.string() + "' && " + command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
  }

 private:
  fs::path path_;
};

TEST(Portable, AllContainerKindsWithAndWithoutTheRunCookieLoad) {
  std::vector<Container> noRuns = {{Container::Array, 0, {0, 1, 2, 65535}, {}},
                                   {Container::Bitset, 1, range(0, 65536, 2), {}},
                                   {Container::Array, 7, {5}, {}}};
  // The probed ids sit at container edges, where a wrong key or run length shows: 196607 is the
  // last id of key 2, and 196608 would be the first of key 3.
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t count;
    std::vector<std::uint32_t> members, absent;
  } cases[] = {
      {"run cookie, four containers (offsets)", portable(allKinds(), true), kAllKindsCount,
       {0, 2, 65535, 65536, 65538, 131072, 196607, 0xFFFF000A, 0xFFFF000E, 0xFFFFFFFF},
       {3, 65537, 196608, 0xFFFF0009, 0xFFFF000F}},
      {"run cookie, one full run (no offsets)", portable({{Container::Run, 3, {}, {{0, 65535}}}}, true), 65536,
       {196608, 262143}, {196607, 262144}},
      {"run cookie without runs", portable(noRuns, true), 4 + 32768 + 1, {0, 65536, 458757}, {65537}},
      {"no-run cookie", portable(noRuns, false), 4 + 32768 + 1, {1, 131070, 458757}, {131071}},
      {"no containers", portable({}, false), 0, {}, {0}},
  };
  for (const auto& c : cases) {
    // The extra bytes show that the check gives the length of the bitmap itself and not of its
    // input.
    EXPECT_EQ(rankbag::internal::checkPortable(c.bytes + "trailing"), c.bytes.size()) << c.name;
    auto set = loaded(gz({{"rbm", c.bytes}}));
    EXPECT_EQ(set->Count(), c.count) << c.name;
    for (auto id : c.members) EXPECT_TRUE(set->Has(id)) << c.name << " " << id;
    for (auto id : c.absent) EXPECT_FALSE(set->Has(id)) << c.name << " " << id;
  }
}

TEST(Portable, MalformedBitmapsAreRefusedBeforeTheLibraryReadsThem) {
  std::string whole = portable(allKinds(), true);
  // A bitset with 32768 bits set whose header claims 32767.
  Container badCount{Container::Bitset, 1, range(0, 65536, 2), {}, 32767};
  // Most cases break one rule in otherwise well-formed bytes. The runs {10, 5} and {15, 1} share
  // the value 15, {65530, 6} would reach 65536, and {1, 1} holds 2 values where the header claims
  // 5.
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"unknown cookie", std::string("\x39\x30\x00\x01", 4), "unknown cookie"},
      {"empty", "", "truncated"},
      {"cut in the last container", whole.substr(0, whole.size() - 1), "truncated"},
      {"keys out of order", portable({{Container::Array, 5, {1}, {}}, {Container::Array, 5, {2}, {}}}, false),
       "container keys out of order"},
      {"array out of order", portable({{Container::Array, 0, {4, 3}, {}}}, false), "array values out of order"},
      {"array repeats a value", portable({{Container::Array, 0, {4, 4}, {}}}, false), "array values out of order"},
      {"bitset count mismatch", portable({badCount}, false), "bitset count mismatch"},
      {"overlapping runs", portable({{Container::Run, 0, {}, {{10, 5}, {15, 1}}}}, true), "runs out of order"},
      {"run past its container", portable({{Container::Run, 0, {}, {{65530, 6}}}}, true), "run past its container"},
      {"run count mismatch", portable({{Container::Run, 0, {}, {{1, 1}}, 5}}, true), "run container count mismatch"},
      {"no runs", portable({{Container::Run, 0, {}, {}, 1}}, true), "empty run container"},
      {"too many containers", std::string("\x3a\x30\x00\x00\x01\x00\x01\x00", 8), "too many containers"},
  };
  for (const auto& c : cases) {
    try {
      rankbag::internal::checkPortable(c.bytes);
      // Reached only when the call did not throw; ADD_FAILURE records the failure and lets the
      // other cases run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid portable bitmap: ") + c.why) << c.name;
    }
    // The same bytes must also be refused when they arrive inside an archive.
    auto set = rankbag::New();
    std::istringstream in(gz({{"rbm", c.bytes}}));
    EXPECT_THROW(set->Load(in), std::exception) << c.name;
  }
}

TEST(Archive, GnuTarAndGzipFilesLoadWithTheirExtraEntriesSkipped) {
  TempDir dir;
  std::string lst;
  // Each record of `lst` is an id followed by its score, 8 bytes in all.
  for (auto [id, score] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 0x3F800000}, {65536, 0x40000000}}) {
    put32(lst, id);
    put32(lst, score);
  }
  dir.write("in/rbm", portable(allKinds(), true));
  dir.write("in/lst", lst);
  dir.write("in/extra", "not a set");
  // One letter less and one more than "rbm": a name that merely begins alike must not be taken for
  // the bitmap.
  dir.write("in/rb", "two letters");
  dir.write("in/rbmx", "four letters");
  // Longer than the 100 bytes of the header's name field, so tar has to add a GNU long name record
  // or a pax header before the entry.
  dir.write("in/" + std::string(120, 'n'), "a long name");
  // In the last case the cut at 2048 bytes falls inside the bitmap, after its 512-byte header and
  // 1536 bytes of content, so a single read has to cross from one gzip member into the next.
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"ustar, extra entries first", "tar --format=ustar -C in -cf a.tar extra rb rbmx rbm lst && gzip -1 -c a.tar > a.gz"},
      {"gnu with a long name", "tar --format=gnu -C in -cf a.tar " + std::string(120, 'n') + " rbm extra lst && gzip -1 -c a.tar > a.gz"},
      {"pax with a long name", "tar --format=pax -C in -cf a.tar rbm " + std::string(120, 'n') + " lst && gzip -1 -c a.tar > a.gz"},
      {"two gzip members", "tar --format=ustar -C in -cf a.tar rbm lst && head -c 2048 a.tar | gzip -1 > a.gz && tail -c +2049 a.tar | gzip -1 >> a.gz"},
  };
  for (const auto& c : cases) {
    dir.run(c.command);
    auto set = loaded(dir.read("a.gz"));
    EXPECT_EQ(set->Count(), kAllKindsCount) << c.name;
    std::vector<std::uint32_t> byScore;
    set->Iterate(true, [&](std::uint32_t id) {
      byScore.push_back(id);
      return true;
    });
    // Shows that `lst` was read in each layout, wherever it stands among the other entries.
    EXPECT_EQ(byScore, (std::vector<std::uint32_t>{2, 65536})) << c.name;
  }
}

TEST(Archive, SavedFilesAreWhatTarAndGzipExpect) {
  TempDir dir;
  auto set = rankbag::New();
  set->Add({1, 2, 3});
  std::ostringstream out;
  set->Save(out);
  dir.write("s.gz", out.str());
  dir.run("gzip -t s.gz");
  // The fixed time zone makes a modification time of zero print as 1970-01-01 00:00 on any
  // machine.
  std::string listing = dir.run("TZ=UTC tar -tvzf s.gz");
  EXPECT_EQ(listing.substr(0, listing.find(' ')), "-rw-r--r--") << listing;
  EXPECT_NE(listing.find(" 0/0 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1970-01-01 00:00 rbm\n"), std::string::npos) << listing;
  // One line means one entry: a set without scores is saved with no `lst`.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
  dir.run("tar -xzf s.gz rbm");
  // A bitmap without runs goes out with the older cookie, as the library writes it.
  EXPECT_EQ(dir.read("rbm"), portable({{Container::Array, 0, {1, 2, 3}, {}}}, false));

  // Every header field but mode, size, checksum, type and the USTAR marks is zero.
  std::string tar = rankbag::internal::tarArchive({{"rbm", "abc"}});
  // A header, one block for the 3 bytes of content, and two zero blocks.
  ASSERT_EQ(tar.size(), 512u * 4);
  EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));
  // Owner and group, 8 bytes each.
  EXPECT_EQ(tar.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  // The size in octal, then the modification time, 12 bytes each.
  EXPECT_EQ(tar.substr(124, 24), std::string("00000000003\0" "00000000000\0", 24));
  EXPECT_EQ(tar[156], '0');
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(tar.substr(512, 3), "abc");
  EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));
}

TEST(Archive, DamagedFilesFail) {
  std::string good = gz({{"rbm", portable(allKinds(), true)}});
  std::string tar = rankbag::internal::tarArchive({{"rbm", portable(allKinds(), true)}});
  std::string badSum = tar;
  // Changes the name but not the stored checksum: 'x' is 6 above 'r', so the sum no longer agrees.
  badSum[0] = 'x';
  std::string oneZeroBlock = rankbag::internal::tarArchive({});
  // An archive without entries is just two zero blocks; the second is replaced by a real header,
  // which must not follow a single zero block.
  oneZeroBlock.replace(512, 512, tar.substr(0, 512));
  // Compresses with the gzip program, because gz can only produce well-formed archives. gzip
  // replaces `t` with `t.gz`.
  auto deflated = [](const std::string& bytes) {
    TempDir dir;
    dir.write("t", bytes);
    dir.run("gzip -1 t");
    return dir.read("t.gz");
  };
  std::string cutHeader = good.substr(0, 2);
  struct Case {
    const char* name;
    std::string file;
    // An empty text accepts any message, as for the damaged deflate data, where the wording is
    // zlib's.
    const char* error;
    // False only for the last case: the bitmap is already loaded when `lst` breaks off, 12 bytes
    // being one record of 8 and half of another.
    bool empty;  // the set is empty afterwards
  } cases[] = {
      {"not gzip", "rbm\0plain", "gzip: invalid header", true},
      {"empty file", "", "gzip: invalid header", true},
      {"cut in the gzip header", cutHeader, "gzip: invalid header", true},
      {"truncated gzip", good.substr(0, good.size() / 2), "unexpected EOF", true},
      {"damaged deflate data", good.substr(0, 10) + std::string(40, '\xff') + good.substr(50), "", true},
      {"bad header checksum", deflated(badSum), "tar: invalid header", true},
      {"a zero block, then a header", deflated(oneZeroBlock), "tar: invalid header", true},
      {"a 12-byte lst after the bitmap", gz({{"rbm", portable(allKinds(), true)}, {"lst", std::string(12, '\1')}}),
       "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    auto set = rankbag::New();
    // 99 is in none of the bitmaps here, so finding it afterwards would mean that a failed load
    // had kept the old members.
    set->Add(99);
    std::istringstream in(c.file);
    try {
      set->Load(in);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      if (*c.error) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.name;
      }
    }
    EXPECT_FALSE(set->Has(99)) << c.name;
    EXPECT_EQ(set->Count() == 0, c.empty) << c.name;
  }
}

}  // namespace
