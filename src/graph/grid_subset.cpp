/*
 * Finds one cell's kept nodes by bisecting the ascending cell indices, then slicing nodes_ from
 * the previous entry's end to this entry's end.
 */
#include "graph/grid_subset.hpp"

#include <algorithm>

namespace graph {

std::span<const std::uint32_t> GridSubset::cell(std::uint32_t row, std::uint32_t col) const {
  if (row >= rows_ || col >= cols_) return {};
  const std::uint64_t index = std::uint64_t{row} * cols_ + col;
  const auto it = std::lower_bound(cells_.begin(), cells_.end(), index);
  if (it == cells_.end() || *it != index) return {};
  const auto i = static_cast<std::size_t>(it - cells_.begin());
  // Entry 2 with ends_ {3, 5, 9} gives nodes_[5, 9).
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::span<const std::uint32_t>(nodes_).subspan(begin, ends_[i] - begin);
}

}  // namespace graph
