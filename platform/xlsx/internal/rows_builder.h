// Building Rows cell by cell as a sheet is read, with the rules of the sheet's grid: a row
// element names the row its cells go to (rows may come again or out of order), each non-empty
// cell is put at its column, and the rows and cells that this makes exist (gaps too) are
// counted against a cap.
//
//   RowsBuilder b(shared, limits.cells, "BOM1");
//   b.row(1); b.text(1, "物料编码"); b.shared(2, 0);
//   Rows rows = b.finish(std::move(held));
#pragma once

#include "platform/xlsx/rows.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::xlsx::internal {

// The shared-string table of a workbook, each string once.
struct SharedStrings {
  std::string texts;
  std::vector<std::uint32_t> ends;  // where each string ends in texts
  platform::budget::Reservation held;

  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t i) const {
    std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(texts).substr(begin, ends[i] - begin);
  }
  // Adds `text`; raises ArchiveError (TooLarge) when the table would pass 2 GiB.
  void add(std::string_view text);
  std::uint64_t bytes() const { return texts.capacity() + ends.capacity() * sizeof(std::uint32_t); }
};

class RowsBuilder {
 public:
  // `cells` caps the rows and cells made to exist, counted as Workbook::rows says; `sheet` names
  // the sheet in the error. `rowsHint` and `cellsHint` are the elements the sheet holds.
  RowsBuilder(std::shared_ptr<const SharedStrings> shared, std::uint64_t cells, std::string_view sheet,
              std::uint64_t rowsHint = 0, std::uint64_t cellsHint = 0);

  // The next cells go to row `number` (from 1).
  void row(std::uint32_t number);
  // Puts a non-empty text at `column` (from 1) of the row, or the shared string `index`.
  void text(std::uint32_t column, std::string_view text);
  void shared(std::uint32_t column, std::size_t index);

  // The bytes it holds now.
  std::uint64_t bytes() const;
  // The rows, the empty ones at the end left out, holding `held` resized to their bytes.
  Rows finish(platform::budget::Reservation held);

 private:
  using Cell = Rows::Cell;
  struct Revisit {
    std::uint32_t row, column;
    Cell cell;
  };

  void put(std::uint32_t column, Cell cell);
  void count(std::uint64_t more);
  void flush();
  std::uint32_t lengthOf(std::uint32_t row) const;
  void applyRevisits();

  Rows rows_;
  std::uint64_t cap_;
  std::string sheet_;
  std::uint64_t counted_ = 0;
  std::uint32_t last_ = 0;    // the highest row started; its cells are in row_
  std::uint32_t target_ = 0;  // the row the next cells go to
  std::vector<Cell> row_;
  // Cells of rows before `last_`, applied in order at the end, and those rows' lengths.
  std::vector<Revisit> revisits_;
  std::unordered_map<std::uint32_t, std::uint32_t> revisitedLength_;
};

}  // namespace platform::xlsx::internal
