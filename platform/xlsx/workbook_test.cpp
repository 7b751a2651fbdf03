// Workbooks of two real producers and hand-written parts read as Excel shows them.
#include "platform/xlsx/workbook.h"

#include "platform/xlsx/testing/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace platform::xlsx {
namespace {

using testing::python;
using testing::TempDir;
using testing::Writer;
using ::testing::ElementsAre;

// Writes the same cells in both string modes of libxlsxwriter and expects the same texts back,
// apart from the one rich string. The writer counts rows and columns from 0, so its row 7 is the
// eighth row read.
TEST(Workbook, ReadsWhatLibxlsxwriterWrites) {
  TempDir dir;
  for (bool constantMemory : {false, true}) {  // shared strings, then inline strings
    // A bool is formatted as a word, so each mode gets its own file: lxwfalse.xlsx and
    // lxwtrue.xlsx.
    auto path = dir / fmt::format("lxw{}.xlsx", constantMemory);
    {
      // Closed explicitly below, so a failed write raises here instead of showing up later as a
      // puzzling read error.
      Writer w(path, constantMemory);
      w.sheet("Sheet1").text(0, 0, "first");
      w.sheet("BOM100000001")
          .text(0, 0, "物料 编码")
          .text(0, 1, "部件标识")
          .number(1, 0, 100000001)
          .text(1, 1, "vuod")
          .number(2, 0, 12345678, "000000000")
          .text(2, 1, " lens ")
          .number(4, 0, 0.5)
          .boolean(4, 1, true)
          .boolean(4, 2, false)
          .number(4, 4, 1234.5, "#,##0.00")
          .formula(5, 1, "=\"A\"&\"B\"", "AB")
          .number(6, 0, 45000, "yyyy-mm-dd")
          .number(6, 1, 0.256, "0.0%")
          .text(7, 0, "a\x01" "b");
      // Constant-memory mode needs rows in ascending order, and row 5 comes after row 7 here, so
      // the rich string is written in the other mode only.
      if (!constantMemory) w.rich(5, 0, {"rich ", "bold", " tail"});
      // A sheet with no cells at all, which must read as no rows.
      w.sheet("Third");
      w.close();
    }
    Workbook book = Workbook::open(path);
    EXPECT_THAT(book.sheets(), ElementsAre("Sheet1", "BOM100000001", "Third"));
    EXPECT_THAT(book.rows("Sheet1"), ElementsAre(ElementsAre("first")));
    EXPECT_TRUE(book.rows("Third").empty());
    Rows rows = book.rows("BOM100000001");
    // The last written row has index 7, and the gap at index 3 counts as a row.
    ASSERT_EQ(rows.size(), 8u) << "constant memory " << constantMemory;
    EXPECT_THAT(rows[0], ElementsAre("物料 编码", "部件标识"));
    EXPECT_THAT(rows[1], ElementsAre("100000001", "vuod"));
    // Eight digits under a format of nine zeros gain one leading zero, and the blanks around
    // "lens" are kept.
    EXPECT_THAT(rows[2], ElementsAre("012345678", " lens "));
    EXPECT_TRUE(rows[3].empty());  // a row the sheet leaves out
    // Nothing was written to column 3, so an empty text fills the place before column 4.
    EXPECT_THAT(rows[4], ElementsAre("0.5", "TRUE", "FALSE", "", "1,234.50"));
    // The cells are checked one by one because column 0 of this row is empty in constant-memory
    // mode.
    EXPECT_EQ(rows[5].at(1), "AB");
    if (!constantMemory) {
      EXPECT_EQ(rows[5].at(0), "rich bold tail");
    }
    // A date format is not made of 0 # . , % alone, so the serial number appears as it is, while
    // 0.256 is shown as a percentage.
    EXPECT_THAT(rows[6], ElementsAre("45000", "25.6%"));
    EXPECT_THAT(rows[7], ElementsAre("a\x01" "b"));  // written as the escape _x0001_
  }
}

// Covers what openpyxl writes differently: a sheet that starts below row 1 and right of column A,
// formulas without results, and dates.
TEST(Workbook, ReadsWhatOpenpyxlWrites) {
  TempDir dir;
  auto path = dir / "openpyxl.xlsx";
  // The script saves to sys.argv[1], the path passed as its only argument. Rows 1, 5 and 8 of the
  // second sheet are left out on purpose, and F9 is set to None so that it adds no cell text.
  python(R"(
import datetime, sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sheet1"
ws["A1"] = "ignored"
bom = wb.create_sheet("BOM100000002")
bom["B2"] = "物料编码"
bom["D2"] = "部件标识"
bom["B3"] = 100000002
bom["D3"] = "ruod"
bom["B4"] = 1234567
bom["B4"].number_format = "000000000"
bom["D4"] = "gps"
bom["B6"] = 3.25
bom["C6"] = True
bom["D6"] = "=1+1"
bom["E6"] = "#N/A"
bom["B7"] = datetime.date(2023, 8, 1)
bom["C7"] = 1000000
bom["C7"].number_format = "#,##0"
bom["B9"] = "  spaced  "
bom["F9"] = None
wb.create_sheet("Empty")
wb.save(sys.argv[1])
)",
         {path.string()});
  Workbook book = Workbook::open(path);
  EXPECT_THAT(book.sheets(), ElementsAre("Sheet1", "BOM100000002", "Empty"));
  Rows rows = book.rows("BOM100000002");
  // Row 9 is the last with a text, and rows are counted from row 1 even though the first one is
  // empty.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_TRUE(rows[0].empty());
  // The texts are in B and D, so A and C are filled with empty ones; nothing is added after the
  // last text.
  EXPECT_THAT(rows[1], ElementsAre("", "物料编码", "", "部件标识"));
  EXPECT_THAT(rows[2], ElementsAre("", "100000002", "", "ruod"));
  // Seven digits under nine zeros: 1234567 gains two leading zeros.
  EXPECT_THAT(rows[3], ElementsAre("", "001234567", "", "gps"));
  EXPECT_TRUE(rows[4].empty());
  // A formula without a cached result shows nothing; "#N/A" is written as an error value.
  EXPECT_THAT(rows[5], ElementsAre("", "3.25", "TRUE", "", "#N/A"));
  EXPECT_THAT(rows[6], ElementsAre("", "45139", "1,000,000"));  // a date in General form
  EXPECT_TRUE(rows[7].empty());
  // Leading and trailing blanks survive, and the row ends at B because F9 holds nothing.
  EXPECT_THAT(rows[8], ElementsAre("", "  spaced  "));
  EXPECT_TRUE(book.rows("Empty").empty());
}

// Parts written by hand for what the two producers do not write: prefixed element names,
// phonetic runs, escapes, references left out, relationship targets with "..".
TEST(Workbook, ReadsHandWrittenParts) {
  TempDir dir;
  auto path = dir / "hand.xlsx";
  // The workbook part has an unusual name, so it is found only through the package relationships.
  // From "book/", the target "sheets/../sheets/a.xml" resolves to "book/sheets/a.xml", while
  // "/sheets/b.xml" starts at the root. There is no styles part.
  python(R"(
import sys, zipfile
parts = {
  "[Content_Types].xml": "<Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'/>",
  "_rels/.rels": "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
                 "<Relationship Id='rId1' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument' Target='/book/main.xml'/>"
                 "</Relationships>",
  "book/main.xml": "<x:workbook xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main' xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'>"
                   "<x:sheets><x:sheet name='B' sheetId='2' r:id='rB'/><x:sheet name='A' sheetId='1' r:id='rA'/></x:sheets></x:workbook>",
  "book/_rels/main.xml.rels": "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
      "<Relationship Id='rA' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet' Target='sheets/../sheets/a.xml'/>"
      "<Relationship Id='rB' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet' Target='/sheets/b.xml'/>"
      "<Relationship Id='rS' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings' Target='strings.xml'/>"
      "</Relationships>",
  "book/strings.xml": "<x:sst xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main'>"
      "<x:si><x:t>東京</x:t><x:rPh sb='0' eb='2'><x:t>トウキョウ</x:t></x:rPh></x:si>"
      "<x:si><x:r><x:t>a_x000D_</x:t></x:r><x:r><x:t xml:space='preserve'> b</x:t></x:r></x:si>"
      "<x:si><x:t>_xD83D__xDE00_ _x005F_x0041_ _xD800_ _x12_</x:t></x:si>"
      "</x:sst>",
  "book/sheets/a.xml": "<x:worksheet xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main'><x:sheetData>"
      "<x:row><x:c t='s'><x:v>0</x:v></x:c><x:c t='s'><x:v>1</x:v></x:c></x:row>"
      "<x:row><x:c r='C2' t='inlineStr'><x:is><x:t>inline</x:t></x:is></x:c><x:c t='e'><x:v>#DIV/0!</x:v></x:c></x:row>"
      "<x:row r='5'><x:c r='B5' t='s'><x:v>2</x:v></x:c><x:c r='C5' t='s'><x:v>99</x:v></x:c></x:row>"
      "<x:row r='6'><x:c r='A6' t='s'><x:v></x:v></x:c></x:row>"
      "</x:sheetData></x:worksheet>",
  "sheets/b.xml": "<worksheet><sheetData><row r='2'><c r='A2'><v>7</v></c></row></sheetData></worksheet>",
}
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
  for name, text in parts.items():
    z.writestr(name, text)
)",
         {path.string()});
  Workbook book = Workbook::open(path);
  // The order is that of the sheet elements, neither by sheetId nor by name.
  EXPECT_THAT(book.sheets(), ElementsAre("B", "A"));
  Rows a = book.rows("A");
  // Row 6 holds only a string cell with an empty index, which gives no text, so the rows end at
  // row 5.
  ASSERT_EQ(a.size(), 5u);
  // The phonetic run is left out of the first string. The second joins its two runs, with _x000D_
  // read as a carriage return.
  EXPECT_THAT(a[0], ElementsAre("東京", "a\r b"));
  // This row has no number and follows row 1. Its second cell has no reference and follows C2 into
  // column D.
  EXPECT_THAT(a[1], ElementsAre("", "", "inline", "#DIV/0!"));
  // Rows 3 and 4 are missing from the sheet, which jumps from row 2 to row 5.
  EXPECT_TRUE(a[2].empty());
  EXPECT_TRUE(a[3].empty());
  // The two surrogate escapes join into one character. _x005F_ stands for an underscore, so the
  // "x0041_" after it stays text; a lone surrogate becomes U+FFFD, and _x12_ has too few digits to
  // be an escape.
  EXPECT_THAT(a[4], ElementsAre("", "\xF0\x9F\x98\x80 _x0041_ \xEF\xBF\xBD _x12_"));  // index 99 names no string
  EXPECT_THAT(book.rows("B"), ElementsAre(ElementsAre(), ElementsAre("7")));
}

// Checks that a readable archive with unusable contents raises a plain TracedError with a telling
// message, and not an ArchiveError.
TEST(Workbook, RefusesWhatIsNoWorkbook) {
  TempDir dir;
  // One broken workbook and the point at which it must fail: on opening when `sheet` is null,
  // otherwise on reading that sheet.
  struct Case {
    const char* name;
    const char* script;  // writes the file named by argv[1]
    const char* sheet;   // the sheet read, or nullptr for the open alone
    const char* error;   // part of the message
  };
  // The first archive has no relationships either, so the error names the default workbook part.
  // The last one opens, as a sheet without a part fails only when it is read.
  const Case cases[] = {
      {"no workbook part", "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('a.txt', 'x')", nullptr,
       "no part 'xl/workbook.xml'"},
      {"malformed workbook",
       "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('xl/workbook.xml', '<workbook><sheets>')",
       nullptr, "malformed XML in 'xl/workbook.xml'"},
      {"sheet without part",
       "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').writestr('xl/workbook.xml', "
       "'<workbook><sheets><sheet name=\"S\" r:id=\"x\"/></sheets></workbook>')",
       "S", "sheet 'S' names no part"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, and the script truncates it on opening.
    auto path = dir / "bad.xlsx";
    python(c.script, {path.string()});
    // ArchiveError derives from TracedError, so its handler must come first or it would never run.
    try {
      Workbook book = Workbook::open(path);
      if (c.sheet) book.rows(c.sheet);
      // Reached only when nothing was raised. It records the failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ArchiveError& e) {
      ADD_FAILURE() << c.name << ": an archive error " << e.what();
    } catch (const platform::stack::TracedError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error)) << c.name;
    }
  }
  // An empty archive (the end record alone) has no workbook part.
  EXPECT_THROW(Workbook::fromBytes(std::string("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22)),
               platform::stack::TracedError);
  auto path = dir / "one.xlsx";
  // A valid workbook, so that the error below can only come from the sheet's name.
  Writer(path).sheet("S").text(0, 0, "x").close();
  Workbook book = Workbook::open(path);
  EXPECT_THROW(book.rows("s"), platform::stack::TracedError);  // names compare exactly
}

}  // namespace
}  // namespace platform::xlsx
