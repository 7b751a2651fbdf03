// The rows of a sheet as they were read, held compactly: the cell texts in one block (shared
// strings are not copied but referred to), eight bytes a cell and four a row besides. A row is
// a view of its cells and a cell a view of its text; both live as long as their Rows.
//
//   platform::xlsx::Rows rows = book.rows("BOM100000001");
//   for (platform::xlsx::Row row : rows) if (!row.empty()) use(row[0]);   // std::string_view
#pragma once

#include "platform/budget/budget.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xlsx {

namespace internal {
class RowsBuilder;
struct SharedStrings;
}  // namespace internal

class Rows;

// An iterator over the items of a container that hands them out by index (by value).
template <class Container, class Item>
class IndexIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Item;

  IndexIterator() = default;
  IndexIterator(const Container* container, std::size_t index) : container_(container), index_(index) {}
  Item operator*() const { return (*container_)[index_]; }
  IndexIterator& operator++() {
    ++index_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator before = *this;
    ++index_;
    return before;
  }
  bool operator==(const IndexIterator& other) const { return index_ == other.index_; }

 private:
  const Container* container_ = nullptr;
  std::size_t index_ = 0;
};

// One row: the displayed text of each cell up to the row's last non-empty cell; gaps are "".
class Row {
 public:
  using value_type = std::string_view;
  using const_iterator = IndexIterator<Row, std::string_view>;
  using iterator = const_iterator;
  using size_type = std::size_t;

  Row() = default;
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::string_view operator[](std::size_t i) const;
  std::string_view at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("xlsx: no cell " + std::to_string(i) + " in the row");
    return (*this)[i];
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  friend class Rows;
  Row(const Rows* rows, std::size_t begin, std::size_t end) : rows_(rows), begin_(begin), end_(end) {}
  const Rows* rows_ = nullptr;
  std::size_t begin_ = 0, end_ = 0;
};

// The rows of a sheet by physical row number from row 1 (see Workbook::rows). It holds the
// memory budget's room for what it keeps until it goes.
class Rows {
 public:
  using value_type = Row;
  using const_iterator = IndexIterator<Rows, Row>;
  using iterator = const_iterator;
  using size_type = std::size_t;

  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  std::size_t size() const { return rowEnds_.size(); }
  bool empty() const { return rowEnds_.empty(); }
  Row operator[](std::size_t i) const { return Row(this, i == 0 ? 0 : rowEnds_[i - 1], rowEnds_[i]); }
  Row at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("xlsx: no row " + std::to_string(i));
    return (*this)[i];
  }
  Row front() const { return (*this)[0]; }
  Row back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The bytes it holds (its budget's share while it lives).
  std::uint64_t bytes() const;

 private:
  friend class Row;
  friend class internal::RowsBuilder;

  // A cell's text: `size` bytes at `offset` of the texts, or of the shared strings when the
  // top bit of `size` is set.
  struct Cell {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  static constexpr std::uint32_t kShared = std::uint32_t{1} << 31;

  std::string_view text(std::size_t cell) const;

  std::shared_ptr<const internal::SharedStrings> shared_;
  std::string texts_;
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> rowEnds_;  // where each row's cells end in cells_
  platform::budget::Reservation held_;
};

inline std::string_view Row::operator[](std::size_t i) const { return rows_->text(begin_ + i); }

}  // namespace platform::xlsx
