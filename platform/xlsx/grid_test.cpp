// Sheets written by hand for the grid's rules (rows and cells that come again or out of order,
// gaps), for lists long enough to be read in several slices, for malformed sheet XML, and for
// the memory budget that a read holds.
#include "platform/xlsx/workbook.h"

#include "platform/xlsx/internal/slices.h"
#include "platform/xlsx/internal/xml.h"
#include "platform/xlsx/testing/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace platform::xlsx {
namespace {

using testing::python;
using testing::TempDir;

using Grid = std::vector<std::vector<std::string>>;

// Copies each row's cells into strings of its own, so that a failed comparison prints plain nested
// lists. A row without cells becomes an empty inner list, which is how the expected grids write a
// gap.
Grid gridOf(const Rows& rows) {
  Grid grid;
  for (Row row : rows) grid.emplace_back(row.begin(), row.end());
  return grid;
}

// A workbook of one sheet "S" whose sheet part is `sheet` and whose shared strings are `strings`.
std::filesystem::path handWorkbook(const TempDir& dir, const std::string& sheet, const std::string& strings = "") {
  // The file names are fixed, so a second call with the same `dir` overwrites the first call's
  // files. Callers that loop let the earlier Workbook go out of scope before they call again.
  auto sheetFile = dir / "sheet.xml";
  auto stringsFile = dir / "strings.xml";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before the script reads them. Binary mode keeps newlines and NUL bytes as the test
  // wrote them.
  std::ofstream(sheetFile, std::ios::binary) << sheet;
  std::ofstream(stringsFile, std::ios::binary) << strings;
  auto path = dir / "hand.xlsx";
  // The script takes the sheet from a file and not from its arguments, so megabytes of XML or a
  // NUL byte pass through unharmed. The shared strings part is added only when its file has
  // content.
  python(R"(
import sys, zipfile
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
  z.writestr("xl/workbook.xml", "<workbook xmlns:r='r'><sheets><sheet name='S' r:id='r1'/></sheets></workbook>")
  z.writestr("xl/_rels/workbook.xml.rels", "<Relationships>"
             "<Relationship Id='r1' Type='" + rel + "worksheet' Target='worksheets/sheet1.xml'/></Relationships>")
  z.write(sys.argv[2], "xl/worksheets/sheet1.xml")
  if open(sys.argv[3], "rb").read():
    z.write(sys.argv[3], "xl/sharedStrings.xml")
)",
         {path.string(), sheetFile.string(), stringsFile.string()});
  return path;
}

// The dimension says A1 whatever cells follow, so cases with more cells also show that the
// declared size does not cut the grid. The elements before and after sheetData give the reader a
// frame around the list to get through.
std::string sheetOf(const std::string& sheetData) {
  return "<?xml version='1.0'?><worksheet xmlns='m'><dimension ref='A1'/><sheetData>" + sheetData +
         "</sheetData><pageMargins left='0.7'/></worksheet>";
}

TEST(Grid, RowsAndCellsThatComeAgainOrOutOfOrderKeepTheLastNonEmptyText) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* sheetData;
    Grid rows;
  };
  // Each expected grid ends at the last row with text, and gaps before it are empty rows. In
  // "cells out of order", C1 and A1 come first, and the cell without a reference follows A1, so it
  // lands in B1. In "rows without number", the last row follows row 2 and so becomes row 3,
  // although row 5 was read earlier.
  const Case cases[] = {
      {"rows out of order", "<row r='3'><c r='A3'><v>3</v></c></row><row r='1'><c r='B1'><v>1</v></c></row>",
       {{"", "1"}, {}, {"3"}}},
      {"one row twice", "<row r='1'><c r='A1'><v>1</v></c></row><row r='1'><c r='C1'><v>3</v></c></row>",
       {{"1", "", "3"}}},
      {"cells out of order", "<row><c r='C1'><v>3</v></c><c r='A1'><v>1</v></c><c><v>2</v></c></row>",
       {{"1", "2", "3"}}},
      {"a later text wins, an empty one does not",
       "<row r='1'><c r='A1'><v>old</v></c><c r='B1' t='str'><v>b</v></c></row><row r='2'><c r='A2'><v>2</v></c></row>"
       "<row r='1'><c r='A1' t='str'><v>new</v></c><c r='B1' t='str'><v></v></c></row>",
       {{"new", "b"}, {"2"}}},
      {"a row between others, then one that grows twice",
       "<row r='1'><c r='A1'><v>1</v></c></row><row r='4'><c r='A4'><v>4</v></c></row>"
       "<row r='2'><c r='B2'><v>2</v></c></row><row r='1'><c r='C1'><v>c</v></c></row>"
       "<row r='1'><c r='E1'><v>e</v></c><c r='B1'><v>b</v></c></row>",
       {{"1", "b", "c", "", "e"}, {"", "2"}, {}, {"4"}}},
      {"rows without number follow the row before", "<row r='5'><c><v>5</v></c></row><row r='2'/><row><c><v>3</v></c></row>",
       {{}, {}, {"3"}, {}, {"5"}}},
      {"empty rows at the end are left out", "<row r='1'><c><v>1</v></c></row><row r='9'><c><v></v></c></row>", {{"1"}}},
      {"markup between and inside rows",
       "<!-- <row r='7'><c><v>no</v></c></row> --><row r='1' spans='1:2' x='a>b'><?pi <row>?>"
       "<c><v><![CDATA[<x/>]]></v></c><c t='inlineStr'><is><t>a &amp; &#x42;</t></is></c></row>",
       {{"<x/>", "a & B"}}},
  };
  for (const Case& c : cases) {
    // The workbook lives for one turn of the loop, since the next turn writes the same path again.
    Workbook book = Workbook::open(handWorkbook(dir, sheetOf(c.sheetData)));
    EXPECT_EQ(gridOf(book.rows("S")), c.rows) << c.name;
  }
}

TEST(Grid, ASharedStringIsKeptOnceHoweverManyCellsShowIt) {
  TempDir dir;
  // The 2000 rows of 50 cells make 100000 cells that all point at this one string. The 4 MiB bound
  // below leaves about 41 bytes for each cell, so even a short copy of the text per cell would
  // break it.
  std::string big(10000, 'x');
  std::string sheetData;
  for (int r = 1; r <= 2000; ++r) {
    sheetData += fmt::format("<row r='{}'>", r);
    for (int c = 0; c < 50; ++c) sheetData += "<c t='s'><v>0</v></c>";
    sheetData += "</row>";
  }
  Workbook book = Workbook::open(handWorkbook(dir, sheetOf(sheetData), "<sst><si><t>" + big + "</t></si></sst>"));
  Rows rows = book.rows("S");
  ASSERT_EQ(rows.size(), 2000u);
  for (Row row : rows) {
    ASSERT_EQ(row.size(), 50u);
    ASSERT_EQ(row[49], big);
  }
  // A copy in each cell would be 1 GB.
  EXPECT_LT(rows.bytes(), std::uint64_t{4} << 20);
}

TEST(Grid, ALongSheetReadInSlicesGivesEveryRow) {
  TempDir dir;
  std::string sheetData, strings = "<sst>";
  for (int i = 0; i < 3000; ++i) strings += fmt::format("<si><t>s{}</t></si>\n", i);
  strings += "</sst>";
  for (int r = 1; r <= 40000; ++r) {
    // Column B is left out to make a gap inside each row. The string index wraps at 3000, so row 1
    // shows s1, row 3000 shows s0 and row 3001 shows s1 again.
    sheetData += fmt::format("<row r='{0}'><c r='A{0}' t='s'><v>{1}</v></c><c r='C{0}'><v>{0}</v></c></row>\n", r, r % 3000);
  }
  // Guards the test's own premise: if the generated rows became fewer or shorter, the sheet might
  // fit in one slice and the test would pass without crossing a cut.
  ASSERT_GT(sheetData.size(), 3u << 20) << "several slices";
  Workbook book = Workbook::open(handWorkbook(dir, sheetOf(sheetData), strings));
  Rows rows = book.rows("S");
  ASSERT_EQ(rows.size(), 40000u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Grid want{{fmt::format("s{}", (r + 1) % 3000), "", std::to_string(r + 1)}};
    ASSERT_THAT(rows[r], ::testing::ElementsAreArray(want[0])) << "row " << r + 1;
  }
}

// Slices as small as one child cut the list between any two children; what each slice's
// parse gives together is what the whole document's parse gives.
TEST(Grid, SlicesOfAnySizeGiveTheChildrenOfTheWholeParse) {
  // The closing tags inside the comment, the attribute and the CDATA section are bait for a scan
  // that looks only for tag text. The prefixed, self-closed x:row still counts as a child but has
  // no cell, hence four children and three grandchildren below.
  const std::string sheet = sheetOf(
      "<row r='1'><c><v>a</v></c></row>\n<!-- </sheetData> --><row r='2' x='</row>'><c><v><![CDATA[</row>]]></v></c></row>"
      "<x:row r='3'/><?pi ?><row r='4'><c><v>d&lt;</v></c></row>");
  // Reduces each element to name, row number and cell text, such as "row:1:a", or "x:row:3:" for
  // the row without cells. The results are strings of their own, so they outlive the parsed
  // document and its text.
  auto children = [](pugi::xml_node parent, std::vector<std::string>& out) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element) out.push_back(fmt::format("{}:{}:{}", n.name(), n.attribute("r").value(), n.child("c").child("v").text().get()));
    }
  };
  std::vector<std::string> whole;
  {
    std::string text = sheet;
    pugi::xml_document doc;
    internal::parsePart(doc, text, "sheet");
    children(internal::child(internal::root(doc), "sheetData"), whole);
  }
  ASSERT_EQ(whole.size(), 4u);
  // One byte forces the smallest slices, 40 bytes falls in the middle of the list, and 1 MiB is
  // longer than the whole sheet. Each size starts from a fresh copy of the text.
  for (std::size_t sliceBytes : {std::size_t{1}, std::size_t{40}, std::size_t{1} << 20}) {
    std::string text = sheet;
    internal::Layout layout = internal::scanList(text, "sheet", "sheetData", sliceBytes);
    EXPECT_EQ(layout.children, 4u);
    EXPECT_EQ(layout.grandchildren, 3u);
    std::vector<std::string> sliced;
    internal::parseSlices(text, layout, "sheet", "sheetData", [&](pugi::xml_node slice) { children(slice, sliced); });
    EXPECT_EQ(sliced, whole) << "slices of " << sliceBytes << " bytes";
  }
}

TEST(Grid, MalformedSheetXmlIsRefusedWhereverItLies) {
  TempDir dir;
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case holds a NUL byte that would otherwise end
    // the text early.
    std::string sheet;
  };
  const std::string rows = "<row r='1'><c><v>1</v></c></row>";
  const Case cases[] = {
      {"an unclosed cell", sheetOf(rows + "<row r='2'><c><v>2</v></row>")},
      {"a stray end tag", sheetOf(rows + "</c>" + rows)},
      {"the end of the part inside the list", "<worksheet><sheetData>" + rows},
      {"a NUL byte between rows", sheetOf(rows + std::string(1, '\0') + rows)},
      {"a document type inside the list", sheetOf(rows + "<!DOCTYPE x>" + rows)},
      {"an unclosed comment", sheetOf(rows + "<!-- " + rows)},
      {"an attribute without its closing quote", sheetOf("<row r='1><c/></row>")},
      {"a malformed frame after the list", "<worksheet><sheetData>" + rows + "</sheetData><cols></worksheet>"},
      {"a frame that ends early", "<worksheet><sheetData>" + rows + "</sheetData>"},
  };
  for (const Case& c : cases) {
    // Opening stands outside the try block: a malformed sheet must not disturb `open`, and the
    // error is due only when `rows` reads that sheet.
    Workbook book = Workbook::open(handWorkbook(dir, c.sheet));
    try {
      book.rows("S");
      ADD_FAILURE() << c.name << ": read";
    } catch (const ArchiveError& e) {
      // Handlers are tried in order, so this one must stay first to report an ArchiveError as a
      // failure: the zip is sound here and only its XML is broken.
      ADD_FAILURE() << c.name << ": an archive error " << e.what();
    } catch (const platform::stack::TracedError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("malformed XML in 'xl/worksheets/sheet1.xml' at offset")) << c.name;
    }
  }
  try {
    // Unlike a sheet, the shared strings are already parsed by `open`. Offset 32 is the "s" of the
    // `</si>` that meets the open `<t>`: the tag starts at 30 and its name two bytes later.
    Workbook::open(handWorkbook(dir, sheetOf(rows), "<sst><si><t>a</t></si><si><t>b</si></sst>"));
    ADD_FAILURE() << "malformed shared strings read";
  } catch (const platform::stack::TracedError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("malformed XML in 'xl/sharedStrings.xml' at offset 32: Start-end tags mismatch"));
  }
}

TEST(Grid, AReadHoldsTheBudgetsRoomWhileItsRowsLiveAndWaitsForIt) {
  TempDir dir;
  std::string sheetData;
  for (int r = 1; r <= 1000; ++r) sheetData += fmt::format("<row r='{0}'><c><v>{0}</v></c><c t='s'><v>0</v></c></row>", r);
  auto path = handWorkbook(dir, sheetOf(sheetData), "<sst><si><t>shared</t></si></sst>");
  platform::budget::Budget budget(64u << 20);
  // The short wait bounds how long the read further down stands still before it is refused.
  const Limits limits{.budget = &budget, .wait = std::chrono::milliseconds(50)};
  {
    Workbook book = Workbook::open(path, limits);
    std::uint64_t strings = budget.held();
    EXPECT_GT(strings, 0u) << "the shared strings hold room";
    {
      Rows rows = book.rows("S");
      EXPECT_EQ(rows.size(), 1000u);
      // Equality, not an upper bound: room taken only for parsing must be given back by the time
      // `rows` returns.
      EXPECT_EQ(budget.held(), strings + rows.bytes()) << "the rows hold their own bytes once read";
    }
    EXPECT_EQ(budget.held(), strings);

    // Takes all the room that is left and keeps it while `others` lives, so the next read can get
    // none and must run out its wait.
    auto others = budget.reserve(budget.capacity() - budget.held(), platform::budget::Clock::now());
    EXPECT_THROW(book.rows("S"), platform::budget::Refused) << "no room came in time";
    EXPECT_EQ(budget.held(), budget.capacity()) << "a refused read holds nothing more";
  }
  // `others` and the workbook are both gone here, so any room still held would be a leak.
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace platform::xlsx
