/*
 * Builds xlsx files through libxlsxwriter and runs python scripts and shell commands, raising
 * errors as exceptions outside the destructors. A Writer needs a sheet before its first cell,
 * because the cell calls write to the sheet added last, and its file is complete only after the
 * close. A python script is saved in a temporary folder and run by a quoted command line, whose
 * output is gathered for the error text.
 */
#include "platform/xlsx/testing/fixtures.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace platform::xlsx::testing {
namespace {

void check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(fmt::format("libxlsxwriter {}: {}", what, lxw_strerror(error)));
}

// Single quotes keep everything literal but the quote itself, which therefore closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

Writer::Writer(const std::filesystem::path& path, bool constantMemory) {
  lxw_workbook_options options{};
  options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
  book_ = workbook_new_opt(path.c_str(), &options);
  if (!book_) throw std::runtime_error("libxlsxwriter: cannot create " + path.string());
}

Writer::~Writer() {
  // The result is dropped because a destructor must not throw; call close() first to learn of a
  // failure.
  if (book_) workbook_close(book_);
}

Writer& Writer::sheet(const std::string& name) {
  sheet_ = workbook_add_worksheet(book_, name.c_str());
  if (!sheet_) throw std::runtime_error("libxlsxwriter: cannot add sheet " + name);
  return *this;
}

Writer& Writer::text(int row, int col, const std::string& value) {
  check(worksheet_write_string(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), value.c_str(), nullptr),
        "write_string");
  return *this;
}

Writer& Writer::number(int row, int col, double value, const std::string& format) {
  lxw_format* f = nullptr;
  if (!format.empty()) {
    f = workbook_add_format(book_);
    format_set_num_format(f, format.c_str());
  }
  check(worksheet_write_number(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), value, f),
        "write_number");
  return *this;
}

Writer& Writer::boolean(int row, int col, bool value) {
  check(worksheet_write_boolean(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), value ? 1 : 0, nullptr),
        "write_boolean");
  return *this;
}

Writer& Writer::formula(int row, int col, const std::string& formula, const std::string& cached) {
  check(worksheet_write_formula_str(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), formula.c_str(),
                                    nullptr, cached.c_str()),
        "write_formula_str");
  return *this;
}

Writer& Writer::rich(int row, int col, const std::vector<std::string>& runs) {
  lxw_format* bold = workbook_add_format(book_);
  format_set_bold(bold);
  // Sized up front, since list keeps pointers into it that a reallocation would leave dangling.
  std::vector<lxw_rich_string_tuple> tuples(runs.size());
  std::vector<lxw_rich_string_tuple*> list;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    tuples[i].format = i % 2 ? bold : nullptr;
    tuples[i].string = const_cast<char*>(runs[i].c_str());
    list.push_back(&tuples[i]);
  }
  // The library finds the end of the list by this null pointer.
  list.push_back(nullptr);
  check(worksheet_write_rich_string(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), list.data(), nullptr),
        "write_rich_string");
  return *this;
}

void Writer::close() {
  lxw_workbook* book = book_;
  // Cleared before the close, which frees the workbook even when it reports an error; otherwise
  // the destructor would close it again.
  book_ = nullptr;
  check(workbook_close(book), "close");
}

void python(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir;
  auto file = dir / "script.py";
  // The temporary stream is closed at the end of this statement, so the script is on disk before
  // python starts.
  std::ofstream(file) << script;
  std::string command = "/usr/bin/python3 " + shellQuote(file.string());
  for (const auto& a : args) command += " " + shellQuote(a);
  shell(command);
}

void shell(const std::string& command) {
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // This is the raw wait status, so on Linux an exit code of 1 is reported as 256.
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error(fmt::format("'{}' failed ({}): {}", command, status, output));
}

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / fmt::format("trov-xlsx-{:08x}{:08x}", random(), random());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code the removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace platform::xlsx::testing
