// Files that are no readable zip archive, each made the way it meets the service, and the caps
// on what inflating a workbook may take.
#include "platform/xlsx/workbook.h"

#include "platform/xlsx/testing/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace platform::xlsx {
namespace {

using testing::python;
using testing::shell;
using testing::TempDir;
using testing::Writer;

// A valid workbook whose sheet "S" has `rows` rows of a few cells.
std::filesystem::path goodWorkbook(const TempDir& dir, int rows = 200) {
  auto path = dir / "good.xlsx";
  Writer w(path);
  w.sheet("S");
  for (int r = 0; r < rows; ++r) w.text(r, 0, fmt::format("row {}", r)).number(r, 1, r * 1.5);
  w.close();
  return path;
}

// The fault of opening `path` and reading every sheet, or nothing when it reads.
std::optional<ArchiveFault> faultOf(const std::filesystem::path& path, const Limits& limits = {}) {
  try {
    Workbook book = Workbook::open(path, limits);
    for (const auto& name : book.sheets()) book.rows(name);
  } catch (const ArchiveError& e) {
    return e.fault();
  }
  return std::nullopt;
}

TEST(Archive, EachClassOfUnreadableArchive) {
  TempDir dir;
  auto good = goodWorkbook(dir);
  ASSERT_EQ(faultOf(good), std::nullopt);
  auto unpacked = dir / "unpacked";
  python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", {good.string(), unpacked.string()});

  struct Case {
    const char* name;
    std::string make;  // a shell command that writes $OUT
    ArchiveFault fault;
  };
  const std::string py = "/usr/bin/python3 -c ";
  const Case cases[] = {
      {"a text file", "echo 'not a workbook' > $OUT", ArchiveFault::NotZip},
      {"an empty file", ": > $OUT", ArchiveFault::NotZip},
      {"the first half of a workbook", fmt::format("head -c 2000 {} > $OUT", good.string()), ArchiveFault::NotZip},
      {"bzip2 entries (Info-ZIP)", fmt::format("cd {} && zip -q -r -Z bzip2 $OUT .", unpacked.string()),
       ArchiveFault::Method},
      {"a flipped byte in the deflated sheet",
       py + "\"import sys, zipfile, struct\n"
            "data = bytearray(open(sys.argv[1], 'rb').read())\n"
            "info = zipfile.ZipFile(sys.argv[1]).getinfo('xl/worksheets/sheet1.xml')\n"
            "assert info.compress_type == zipfile.ZIP_DEFLATED\n"
            "name_len, extra_len = struct.unpack('<HH', data[info.header_offset + 26:info.header_offset + 30])\n"
            "start = info.header_offset + 30 + name_len + extra_len\n"
            "data[start + info.compress_size // 2] ^= 0x55\n"
            "open(sys.argv[2], 'wb').write(data)\" " +
                good.string() + " $OUT",
       ArchiveFault::Checksum},
      {"an entry ../x (python3 zipfile)",
       py + "\"import sys, zipfile, shutil\nshutil.copy(sys.argv[1], sys.argv[2])\n"
            "zipfile.ZipFile(sys.argv[2], 'a').writestr('../x', 'x')\" " +
                good.string() + " $OUT",
       ArchiveFault::UnsafeName},
      {"an absolute entry", py + "\"import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('/etc/x', 'x')\" $OUT",
       ArchiveFault::UnsafeName},
      {"a backslash entry",
       py + "\"import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('xl\\\\\\\\x.xml', 'x')\" $OUT",
       ArchiveFault::UnsafeName},
      {"a deeper .. element", py + "\"import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('xl/../../x', 'x')\" $OUT",
       ArchiveFault::UnsafeName},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto out = dir / fmt::format("broken{}.xlsx", n++);
    shell("OUT=" + out.string() + "; " + c.make);
    EXPECT_EQ(faultOf(out), c.fault) << c.name;
  }
}

TEST(Archive, ACheckOfTheBzip2FileSeesBzip2) {
  // Info-ZIP stores what does not shrink; the test above relies on the sheet being bzip2-packed.
  TempDir dir;
  auto good = goodWorkbook(dir);
  auto unpacked = dir / "u";
  python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", {good.string(), unpacked.string()});
  auto out = dir / "b.xlsx";
  shell(fmt::format("cd {} && zip -q -r -Z bzip2 {} .", unpacked.string(), out.string()));
  python("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).getinfo('xl/worksheets/sheet1.xml').compress_type == 12",
         {out.string()});
}

TEST(Archive, MissingFileIsAnOrdinaryFailure) {
  TempDir dir;
  try {
    Workbook::open((dir / "none.xlsx").string());
    ADD_FAILURE() << "opened a missing file";
  } catch (const ArchiveError& e) {
    ADD_FAILURE() << "an archive error: " << e.what();
  } catch (const platform::stack::TracedError&) {
  }
}

TEST(Archive, ErrorTextsNameTheFileAsTheCallerNamesIt) {
  TempDir dir;
  std::ofstream(dir / "text.xlsx") << "no workbook";
  std::ofstream(dir / "empty.xlsx");
  for (const char* file : {"text.xlsx", "empty.xlsx", "none.xlsx"}) {
    const std::string path = (dir / file).string();
    for (std::string_view name : {std::string_view("bom.xlsx"), std::string_view()}) {
      try {
        Workbook::open(path, {}, name);
        ADD_FAILURE() << file << " opened";
      } catch (const platform::stack::TracedError& e) {
        const std::string text = e.what();
        const std::string want = "xlsx: " + (name.empty() ? path : std::string(name)) + ": ";
        EXPECT_TRUE(text.starts_with(want)) << file << ": " << text;
        if (!name.empty()) {
          EXPECT_EQ(text.find(dir.path().string()), std::string::npos) << file << ": " << text;
        }
      }
    }
  }
}

// A workbook whose sheets "S0".."S<n-1>" each pad their XML with `pad` bytes of blanks.
std::filesystem::path paddedWorkbook(const TempDir& dir, int sheets, std::size_t pad) {
  auto path = dir / fmt::format("padded{}x{}.xlsx", sheets, pad);
  python(R"(
import sys, zipfile
n, pad = int(sys.argv[2]), int(sys.argv[3])
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
  z.writestr("xl/workbook.xml", "<workbook><sheets>" + "".join(
      "<sheet name='S%d' r:id='r%d'/>" % (i, i) for i in range(n)) + "</sheets></workbook>")
  z.writestr("xl/_rels/workbook.xml.rels", "<Relationships>" + "".join(
      "<Relationship Id='r%d' Type='%s' Target='s%d.xml'/>" % (i, rel, i) for i in range(n)) + "</Relationships>")
  for i in range(n):
    z.writestr("xl/s%d.xml" % i, "<worksheet><sheetData><row r='1'><c><v>1</v></c></row></sheetData>" + " " * pad + "</worksheet>")
)",
         {path.string(), std::to_string(sheets), std::to_string(pad)});
  return path;
}

TEST(Archive, PartsInflateUnderTheCaps) {
  TempDir dir;
  // The real cap of one part: 64 MiB.
  EXPECT_EQ(faultOf(paddedWorkbook(dir, 1, (64u << 20) - 1000)), std::nullopt);
  EXPECT_EQ(faultOf(paddedWorkbook(dir, 1, 64u << 20)), ArchiveFault::TooLarge);

  // All parts together, under smaller caps: three sheets of 400 KiB pass 1 MiB in all.
  auto three = paddedWorkbook(dir, 3, 400u << 10);
  const Limits small{.part = 512u << 10, .total = 1u << 20};
  Workbook book = Workbook::open(three, small);
  book.rows("S0");
  book.rows("S1");
  try {
    book.rows("S2");
    ADD_FAILURE() << "the third sheet read";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.fault(), ArchiveFault::TooLarge);
  }
  EXPECT_EQ(faultOf(three, {.part = 300u << 10}), ArchiveFault::TooLarge);
}

TEST(Archive, CellsOfGapsCountTowardsTheCap) {
  TempDir dir;
  auto path = dir / "wide.xlsx";
  // 300 rows with one cell in the last column would be 4.9 million cells once the gaps are filled.
  Writer w(path);
  w.sheet("S");
  for (int r = 0; r < 300; ++r) w.text(r, 16383, "far");
  w.close();
  EXPECT_EQ(faultOf(path), ArchiveFault::TooLarge);

  auto narrow = dir / "narrow.xlsx";
  Writer(narrow).sheet("S").text(0, 16383, "a").text(2, 16383, "c").close();
  // Each of the three rows counts once besides its cells.
  EXPECT_EQ(faultOf(narrow, {.cells = 16384 * 2 + 3}), std::nullopt);
  EXPECT_EQ(faultOf(narrow, {.cells = 16384 * 2 + 2}), ArchiveFault::TooLarge);
}

}  // namespace
}  // namespace platform::xlsx
