// Reading xlsx workbooks that come from outside: the sheet names in workbook order and the
// displayed texts of a sheet's rows. The archive is read in place, never extracted, and every
// part is inflated under a size cap.
//
//   platform::xlsx::Workbook book = platform::xlsx::Workbook::open("/store/bom.xlsx");
//   for (platform::xlsx::Row row : book.rows(book.sheets().at(0))) use(row);   // row: cell texts
#pragma once

#include "platform/budget/budget.h"
#include "platform/stack/stack.h"
#include "platform/xlsx/rows.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xlsx {

// Why a file could not be read as a zip archive at all.
enum class ArchiveFault {
  NotZip,      // no zip archive (no central directory, inconsistent structure, an empty file)
  Method,      // an entry compressed other than stored or deflated, or encrypted
  Checksum,    // an entry's data fails its CRC-32 or does not inflate
  UnsafeName,  // an entry name that is absolute, has a ".." element or a backslash
  TooLarge,    // a part or the parts read together inflate beyond the caps
};

// The one error type of an unreadable archive; every other failure (a missing part, malformed
// XML, an unknown sheet, a file that cannot be opened) is a plain platform::stack::TracedError.
class ArchiveError : public platform::stack::TracedError {
 public:
  ArchiveError(ArchiveFault fault, const std::string& message);
  ArchiveFault fault() const { return fault_; }

 private:
  ArchiveFault fault_;
};

// The caps on what reading one workbook may take.
struct Limits {
  std::uint64_t part = 64ull << 20;    // inflated bytes of one part
  std::uint64_t total = 256ull << 20;  // inflated bytes of all parts read from the workbook
  std::uint64_t cells = 4ull << 20;    // rows and cells of one sheet, those of gaps counted; shared strings
  // The memory budget that reading counts against (none: the process's), and how long a read
  // waits for room in it before it fails with platform::budget::Refused.
  platform::budget::Budget* budget = nullptr;
  std::chrono::milliseconds wait = std::chrono::seconds(20);
};

class Workbook {
 public:
  // Opens the workbook file at `path` and reads its sheet list, shared strings and number
  // formats. Raises ArchiveError for an unreadable archive, platform::budget::Refused when the
  // budget has no room for it in time, TracedError for anything else; error texts name the
  // file `name`, or `path` when `name` is empty. The workbook holds the budget's room for its
  // shared strings while it (or Rows read from it) lives.
  static Workbook open(const std::string& path, const Limits& limits = {}, std::string_view name = {});
  // The same for a workbook held in memory.
  static Workbook fromBytes(std::string bytes, const Limits& limits = {});

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // The sheet names in workbook order.
  const std::vector<std::string>& sheets() const;

  // The rows of the sheet named `sheet` by physical row number from row 1 to the last row that
  // has a non-empty cell (a row the sheet leaves out is empty). Texts as Excel shows them:
  // strings as stored, booleans TRUE/FALSE, errors and cached formula results as stored,
  // numbers in General form (integers without exponent) unless the cell's format is made of
  // 0 # . , % alone ("000000000" keeps leading zeros). While the sheet is read it holds room in
  // the budget for its inflated text and what is kept of it; the Rows hold room for their own
  // bytes. Raises like `open` and for a name the workbook has no sheet of.
  Rows rows(std::string_view sheet);

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::xlsx
