// Peak memory of reading a large workbook: a sheet of about 3.9 M cells (TROV_BENCH_CELLS) that
// inflates to about 63 MB but packs into a few hundred KB, read whole through
// platform::xlsx::Workbook once and four times at once. Each run is a child process of its own,
// measured alone: it prints the child's resident base and its peak over the base against the
// sheet's inflated size.
#include "platform/xlsx/workbook.h"
#include "platform/xlsx/testing/fixtures.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kColumns = 40;

// A sheet XML of `cells` cells in rows of kColumns: shared strings, small numbers, a formatted
// number and a boolean, the way a bill of materials repeats its columns.
std::string sheetXml(std::size_t cells) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  std::size_t rows = (cells + kColumns - 1) / kColumns;
  for (std::size_t r = 1; r <= rows; ++r) {
    xml += fmt::format(R"(<row r="{}">)", r);
    for (int c = 0; c < kColumns && (r - 1) * kColumns + static_cast<std::size_t>(c) < cells; ++c) {
      switch (c) {
        case 0: xml += R"(<c t="s"><v>0</v></c>)"; break;
        case 1: xml += R"(<c t="s"><v>1</v></c>)"; break;
        case 2: xml += R"(<c s="1"><v>7</v></c>)"; break;
        case 3: xml += R"(<c t="b"><v>1</v></c>)"; break;
        default: xml += fmt::format("<c><v>{}</v></c>", c % 10);
      }
    }
    xml += "</row>";
  }
  xml += "</sheetData></worksheet>";
  return xml;
}

void add(zip_t* z, const char* name, const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size()));
  std::memcpy(copy, text.data(), text.size());
  zip_source_t* source = zip_source_buffer(z, copy, text.size(), 1);
  if (source == nullptr || zip_file_add(z, name, source, ZIP_FL_OVERWRITE) < 0) std::abort();
  zip_set_file_compression(z, static_cast<zip_uint64_t>(zip_name_locate(z, name, 0)), ZIP_CM_DEFLATE, 9);
}

// Writes the workbook; returns the sheet's inflated size.
std::size_t writeWorkbook(const std::string& path, std::size_t cells) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) std::abort();
  const char* ns = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
  add(z, "[Content_Types].xml", R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
  add(z, "_rels/.rels",
      fmt::format(R"(<Relationships {}><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/)"
                  R"(2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
                  ns));
  add(z, "xl/workbook.xml",
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="BOM100000001" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  add(z, "xl/_rels/workbook.xml.rels",
      fmt::format(R"(<Relationships {0}><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/)"
                  R"(officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
                  R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                  R"(relationships/sharedStrings" Target="sharedStrings.xml"/>)"
                  R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                  R"(relationships/styles" Target="styles.xml"/></Relationships>)",
                  ns));
  add(z, "xl/sharedStrings.xml",
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="2" uniqueCount="2">)"
      R"(<si><t>100000002</t></si><si><t>camera lens</t></si></sst>)");
  add(z, "xl/styles.xml",
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="000000000"/></numFmts>)"
      R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>)");
  std::string sheet = sheetXml(cells);
  add(z, "xl/worksheets/sheet1.xml", sheet);
  if (zip_close(z) != 0) std::abort();
  return sheet.size();
}

long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Reads the workbook `count` times at once in a child process; prints its peak over its base.
void measure(const std::string& path, int count, double inflatedMiB) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    long base = statusKiB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    std::vector<std::thread> readers;
    std::vector<std::size_t> cells(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      readers.emplace_back([&, i] {
        auto book = platform::xlsx::Workbook::open(path);
        auto rows = book.rows(book.sheets().front());
        for (const auto& row : rows) cells[static_cast<std::size_t>(i)] += row.size();
      });
    }
    for (auto& reader : readers) reader.join();
    double peak = (statusKiB("VmHWM") - base) / 1024.0;
    fmt::print("{} read{} at once: {} cells each; peak over base {:7.1f} MiB = {:5.2f} x the inflated sheet "
               "({:.2f} x per read; base {:.1f} MiB)\n",
               count, count > 1 ? "s" : "", cells[0], peak, peak / inflatedMiB, peak / inflatedMiB / count,
               base / 1024.0);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("the reader ended with status {}\n", status);
}

}  // namespace

int main() {
  const char* wanted = std::getenv("TROV_BENCH_CELLS");
  const std::size_t cells = wanted != nullptr ? std::strtoull(wanted, nullptr, 10) : 3'900'000;
  platform::xlsx::testing::TempDir dir;
  std::string path = (dir / "large.xlsx").string();
  std::size_t inflated = writeWorkbook(path, cells);
  double inflatedMiB = static_cast<double>(inflated) / (1 << 20);
  fmt::print("workbook {:.0f} KiB, sheet of {} cells inflating to {:.1f} MiB\n",
             static_cast<double>(std::filesystem::file_size(path)) / 1024, cells, inflatedMiB);
  measure(path, 1, inflatedMiB);
  measure(path, 4, inflatedMiB);
  return 0;
}
