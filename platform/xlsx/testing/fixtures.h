// Workbooks for tests, written by real producers: libxlsxwriter in process, python3-openpyxl
// and python3's zipfile through the system's python3, and Info-ZIP's zip.
//
//   platform::xlsx::testing::Writer("/tmp/x/a.xlsx").sheet("BOM1").text(0, 0, "物料编码").close();
//   platform::xlsx::testing::python("import openpyxl, sys\n...", {"/tmp/x/b.xlsx"});
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;

namespace platform::xlsx::testing {

// A workbook written with libxlsxwriter; rows and columns count from 0 as the library does.
// Strings go to the shared-string table, or inline in constant-memory mode.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& path, bool constantMemory = false);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds a sheet; the cells written next go to it.
  Writer& sheet(const std::string& name);
  Writer& text(int row, int col, const std::string& value);
  // A number, with the number format `format` when it is not empty.
  Writer& number(int row, int col, double value, const std::string& format = "");
  Writer& boolean(int row, int col, bool value);
  // A formula with its cached text result.
  Writer& formula(int row, int col, const std::string& formula, const std::string& cached);
  // A rich string of several runs, every other one bold.
  Writer& rich(int row, int col, const std::vector<std::string>& runs);
  // Writes the file; raises when libxlsxwriter fails. Called by the destructor when not before.
  void close();

 private:
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
};

// Runs the system's python3 (where the Debian python3-openpyxl lives) on `script` with `args`;
// raises with what it printed when it fails.
void python(const std::string& script, const std::vector<std::string>& args = {});

// Runs `command` through the shell; raises with its output when it fails.
void shell(const std::string& command);

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::xlsx::testing
