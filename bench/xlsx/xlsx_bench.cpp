// All rows of a 20,000-row sheet (ten columns of texts and numbers, written by libxlsxwriter)
// against the floor of the same run: opening the archive, inflating the sheet's entry and
// parsing it with pugixml at its fastest (parse_minimal), nothing else. Prints the ratio floor / rows (1 means no cost beyond
// the floor; the aim is at least 0.5).
#include "platform/xlsx/workbook.h"
#include "platform/xlsx/testing/fixtures.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

const std::string& sheetFile() {
  static platform::xlsx::testing::TempDir* dir = new platform::xlsx::testing::TempDir;
  static const std::string path = [] {
    auto p = (*dir / "rows.xlsx").string();
    platform::xlsx::testing::Writer w(p);
    w.sheet("S");
    for (int r = 0; r < 20000; ++r) {
      w.text(r, 0, fmt::format("SN-{:06d}", r)).text(r, 1, r % 7 ? "vuod" : "ruod").number(r, 2, 100000000 + r);
      w.number(r, 3, r * 0.25).number(r, 4, r % 1000, "000000000").text(r, 5, fmt::format("备注 {}", r % 50));
      w.boolean(r, 6, r % 2).number(r, 7, r * 3).text(r, 8, "camera").number(r, 9, 1.0 / (r + 1));
    }
    w.close();
    return p;
  }();
  return path;
}

void BM_Floor_InflateAndParse(benchmark::State& state) {
  const std::string& path = sheetFile();
  for (auto _ : state) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    zip_int64_t index = zip_name_locate(z, "xl/worksheets/sheet1.xml", 0);
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
    zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    zip_discard(z);
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer_inplace(data.data(), data.size(), pugi::parse_minimal));
  }
}
BENCHMARK(BM_Floor_InflateAndParse)->Unit(benchmark::kMillisecond);

void BM_WorkbookRows(benchmark::State& state) {
  const std::string& path = sheetFile();
  std::size_t cells = 0;
  for (auto _ : state) {
    auto book = platform::xlsx::Workbook::open(path);
    auto rows = book.rows("S");
    cells = 0;
    for (const auto& row : rows) cells += row.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_WorkbookRows)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark besides printing it.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        perIteration[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto floor = recorder.perIteration.find("BM_Floor_InflateAndParse");
  auto rows = recorder.perIteration.find("BM_WorkbookRows");
  if (floor != recorder.perIteration.end() && rows != recorder.perIteration.end()) {
    std::printf("ratio floor/rows: %.2f (floor %.2f ms, rows %.2f ms)\n", floor->second / rows->second,
                floor->second * 1e3, rows->second * 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
