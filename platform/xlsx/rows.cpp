/*
 * Stores a sheet's cells as offset and size pairs in one vector, with the end of each row in
 * another, and builds both while the sheet is read. Cells of the highest row gather in row_ and
 * are appended when a higher row starts; cells for earlier rows wait in revisits_ and are merged
 * by finish. A row must be started before cells are put, and finish comes last, since it moves the
 * rows out of the builder.
 */
#include "platform/xlsx/rows.h"

#include "platform/xlsx/internal/rows_builder.h"
#include "platform/xlsx/workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace platform::xlsx {

Rows::Rows() = default;
// A Row points at its Rows object, so rows taken before a move must be taken again from the new
// one.
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

std::string_view Rows::text(std::size_t cell) const {
  const Cell& c = cells_[cell];
  // The top bit is a flag and has to be masked off to get the size. A gap is a cell of offset 0
  // and size 0, which gives an empty view of texts_.
  if (c.size & kShared) return std::string_view(shared_->texts).substr(c.offset, c.size & ~kShared);
  return std::string_view(texts_).substr(c.offset, c.size);
}

std::uint64_t Rows::bytes() const {
  return texts_.capacity() + cells_.capacity() * sizeof(Cell) + rowEnds_.capacity() * sizeof(std::uint32_t);
}

namespace internal {
namespace {

// A cell keeps its text's offset and size in 32 bits, the top bit of the size taken.
constexpr std::uint64_t kMaxText = (std::uint64_t{1} << 31) - 1;

}  // namespace

void SharedStrings::add(std::string_view text) {
  // Checked before appending, so a refused text leaves the table as it was. The limit also keeps
  // the top bit of a cell's size free for kShared.
  if (texts.size() + text.size() > kMaxText) {
    throw ArchiveError(ArchiveFault::TooLarge, "xlsx: the shared strings pass 2 GiB");
  }
  texts.append(text);
  ends.push_back(static_cast<std::uint32_t>(texts.size()));
}

RowsBuilder::RowsBuilder(std::shared_ptr<const SharedStrings> shared, std::uint64_t cells, std::string_view sheet,
                         std::uint64_t rowsHint, std::uint64_t cellsHint)
    : cap_(cells), sheet_(sheet) {
  rows_.shared_ = std::move(shared);
  // The hints are bounded by the cap, so a large one cannot reserve more entries than the sheet
  // may have.
  rows_.rowEnds_.reserve(static_cast<std::size_t>(std::min(rowsHint, cap_)));
  rows_.cells_.reserve(static_cast<std::size_t>(std::min(cellsHint, cap_)));
}

void RowsBuilder::count(std::uint64_t more) {
  // Callers count before they grow anything, so a huge row or column number raises before its
  // memory is asked for.
  counted_ += more;
  if (counted_ > cap_) {
    throw ArchiveError(ArchiveFault::TooLarge, fmt::format("xlsx: sheet '{}' has more than {} cells", sheet_, cap_));
  }
}

// Keeps the cells of row `last_`; every row before it is kept already.
void RowsBuilder::flush() {
  if (last_ == 0) return;
  rows_.cells_.insert(rows_.cells_.end(), row_.begin(), row_.end());
  rows_.rowEnds_.push_back(static_cast<std::uint32_t>(rows_.cells_.size()));
  row_.clear();
}

void RowsBuilder::row(std::uint32_t number) {
  if (number > last_) {
    // From row 2 to row 5 this counts 3. flush then writes the end of row 2, and the resize gives
    // rows 3 and 4 ends without cells; the end of row 5 is written by its own flush.
    count(number - last_);
    flush();
    // The rows between have no cells.
    rows_.rowEnds_.resize(number - 1, static_cast<std::uint32_t>(rows_.cells_.size()));
    last_ = number;
  }
  target_ = number;
}

// Works for rows before last_, whose ends are written. A length noted by an earlier revisit goes
// first, as that cell is not in cells_ yet.
std::uint32_t RowsBuilder::lengthOf(std::uint32_t row) const {
  auto found = revisitedLength_.find(row);
  if (found != revisitedLength_.end()) return found->second;
  std::uint32_t begin = row == 1 ? 0 : rows_.rowEnds_[row - 2];
  return rows_.rowEnds_[row - 1] - begin;
}

void RowsBuilder::put(std::uint32_t column, Cell cell) {
  if (target_ == last_) {
    // With 2 cells in the row, column 5 counts 3 more and leaves columns 3 and 4 empty. A column
    // put twice keeps the later cell and is not counted again.
    if (row_.size() < column) {
      count(column - row_.size());
      row_.resize(column);
    }
    row_[column - 1] = cell;
    return;
  }
  std::uint32_t length = lengthOf(target_);
  if (length < column) {
    // Column 4 of a kept row of 2 cells counts 2; column 5 after it counts just 1, because the new
    // length is noted.
    count(column - length);
    revisitedLength_[target_] = column;
  }
  revisits_.push_back({target_, column, cell});
}

void RowsBuilder::text(std::uint32_t column, std::string_view text) {
  std::string& texts = rows_.texts_;
  if (texts.size() + text.size() > kMaxText) {
    throw ArchiveError(ArchiveFault::TooLarge, fmt::format("xlsx: the texts of sheet '{}' pass 2 GiB", sheet_));
  }
  Cell cell{static_cast<std::uint32_t>(texts.size()), static_cast<std::uint32_t>(text.size())};
  texts.append(text);
  put(column, cell);
}

// The caller must pass an index below the table's size; it is not checked here.
void RowsBuilder::shared(std::uint32_t column, std::size_t index) {
  const SharedStrings& table = *rows_.shared_;
  std::uint32_t begin = index == 0 ? 0 : table.ends[index - 1];
  put(column, Cell{begin, (table.ends[index] - begin) | Rows::kShared});
}

std::uint64_t RowsBuilder::bytes() const {
  // The map's memory is an estimate of 32 bytes an entry.
  return rows_.bytes() + row_.capacity() * sizeof(Cell) + revisits_.capacity() * sizeof(Revisit) +
         revisitedLength_.size() * 4 * sizeof(std::uint64_t);
}

// Rows that came again are rebuilt with their later cells put over the earlier ones.
void RowsBuilder::applyRevisits() {
  // The sort must be stable: cells of one row stay in the order they came, so the latest wins at a
  // column.
  std::stable_sort(revisits_.begin(), revisits_.end(),
                   [](const Revisit& a, const Revisit& b) { return a.row < b.row; });
  std::vector<Cell> cells;
  cells.reserve(rows_.cells_.size() + revisits_.size());
  std::vector<std::uint32_t> ends;
  ends.reserve(rows_.rowEnds_.size());
  auto next = revisits_.begin();
  std::uint32_t begin = 0;
  for (std::uint32_t r = 1; r <= rows_.rowEnds_.size(); ++r) {
    // An index and not an iterator, since the vector may move while the row grows.
    std::size_t at = cells.size();
    cells.insert(cells.end(), rows_.cells_.begin() + begin, rows_.cells_.begin() + rows_.rowEnds_[r - 1]);
    begin = rows_.rowEnds_[r - 1];
    for (; next != revisits_.end() && next->row == r; ++next) {
      if (cells.size() - at < next->column) cells.resize(at + next->column);
      cells[at + next->column - 1] = next->cell;
    }
    ends.push_back(static_cast<std::uint32_t>(cells.size()));
  }
  rows_.cells_ = std::move(cells);
  rows_.rowEnds_ = std::move(ends);
  revisits_ = {};
  revisitedLength_ = {};
}

Rows RowsBuilder::finish(platform::budget::Reservation held) {
  // Writes the last row's end, without which its revisits and the trimming below would miss it.
  flush();
  if (!revisits_.empty()) applyRevisits();
  // A row is empty when its end equals the one before: ends 2, 2, 5, 5 become 2, 2, 5, and the gap
  // in the middle stays.
  std::vector<std::uint32_t>& ends = rows_.rowEnds_;
  while (!ends.empty() && ends.back() == (ends.size() == 1 ? 0 : ends[ends.size() - 2])) ends.pop_back();
  row_ = {};
  rows_.held_ = std::move(held);
  // The reservation is only ever made smaller here; one below the rows' bytes is left as it is.
  if (rows_.held_.bytes() > rows_.bytes()) rows_.held_.resize(rows_.bytes(), platform::budget::Clock::now());
  return std::move(rows_);
}

}  // namespace internal
}  // namespace platform::xlsx
