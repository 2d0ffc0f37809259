#pragma once

// The ranges a graph lookup answers: a node's out-edges, its in-edges and the
// nodes of a grid cell. The last two are read in place from the mapping.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "common/bytes.hpp"

namespace graph {

// One in-edge: the edge `edge` leads from `source` to the row's node.
struct InEdge {
  std::uint32_t source = 0;
  std::uint32_t edge = 0;
  friend bool operator==(const InEdge&, const InEdge&) = default;
};

namespace detail {

// The iterator of every graph range. A cursor holds a position, reads the
// element there and steps to the next one; iterators at the same position are
// equal.
template <typename Cursor>
class CursorIterator {
 public:
  using iterator_concept = std::forward_iterator_tag;
  using iterator_category = std::input_iterator_tag;
  using value_type = decltype(std::declval<const Cursor&>().read());
  using difference_type = std::ptrdiff_t;
  using reference = value_type;
  using pointer = void;

  CursorIterator() = default;
  explicit CursorIterator(Cursor cursor) : cursor_(cursor) {}

  value_type operator*() const { return cursor_.read(); }
  CursorIterator& operator++() {
    cursor_.step();
    return *this;
  }
  CursorIterator operator++(int) {
    CursorIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CursorIterator& o) const { return cursor_.position == o.cursor_.position; }

 private:
  Cursor cursor_{};
};

// Consecutive edge indices.
struct EdgeIndexCursor {
  std::uint32_t position = 0;
  std::uint32_t read() const { return position; }
  void step() { ++position; }
};

// Little-endian u32 node indices, one after the other.
struct NodeListCursor {
  const std::uint8_t* position = nullptr;
  std::uint32_t read() const { return common::load_u32(position); }
  void step() { position += 4; }
};

// (source, edge) u32 pairs; pairs naming a node or edge beyond the graph are
// passed over, so the cursor only ever rests on a valid pair or the end.
struct InEdgeCursor {
  const std::uint8_t* position = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;

  InEdge read() const { return {common::load_u32(position), common::load_u32(position + 4)}; }
  void step() {
    position += 8;
    skip_invalid();
  }
  void skip_invalid() {
    while (position != end &&
           (common::load_u32(position) >= node_count || common::load_u32(position + 4) >= edge_count)) {
      position += 8;
    }
  }
};

}  // namespace detail

// Half-open range of edge indices; iterable as indices.
struct EdgeRange {
  std::uint32_t begin_idx = 0;
  std::uint32_t end_idx = 0;

  using Iterator = detail::CursorIterator<detail::EdgeIndexCursor>;
  Iterator begin() const { return Iterator({begin_idx}); }
  Iterator end() const { return Iterator({end_idx}); }
  std::uint32_t size() const { return end_idx - begin_idx; }
  bool empty() const { return begin_idx == end_idx; }
};

// A row of the reverse adjacency: pairs read in place (file RCSR, possibly
// unaligned) or from the owned index. Pairs naming a node or edge beyond the
// graph (only possible in a damaged file) are skipped.
class ReverseRow {
 public:
  using Iterator = detail::CursorIterator<detail::InEdgeCursor>;

  ReverseRow() = default;
  ReverseRow(const std::uint8_t* pairs, std::uint32_t count, std::uint32_t n, std::uint32_t m)
      : pairs_(pairs), count_(count), n_(n), m_(m) {}

  Iterator begin() const {
    detail::InEdgeCursor cursor{pairs_, pairs_end(), n_, m_};
    cursor.skip_invalid();
    return Iterator(cursor);
  }
  Iterator end() const { return Iterator({pairs_end(), pairs_end(), n_, m_}); }
  bool empty() const { return begin() == end(); }
  // Pairs stored in the row, skipped ones included.
  std::uint32_t stored_count() const { return count_; }

 private:
  const std::uint8_t* pairs_end() const { return pairs_ + std::size_t{count_} * 8; }

  const std::uint8_t* pairs_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t n_ = 0;
  std::uint32_t m_ = 0;
};

// Node indices listed in one grid cell, read in place.
class CellNodes {
 public:
  using Iterator = detail::CursorIterator<detail::NodeListCursor>;

  CellNodes() = default;
  CellNodes(const std::uint8_t* p, std::uint32_t count) : p_(p), count_(count) {}
  Iterator begin() const { return Iterator({p_}); }
  Iterator end() const { return Iterator({p_ + std::size_t{count_} * 4}); }
  std::uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint32_t operator[](std::uint32_t i) const { return common::load_u32(p_ + std::size_t{i} * 4); }

 private:
  const std::uint8_t* p_ = nullptr;
  std::uint32_t count_ = 0;
};

}  // namespace graph

static_assert(std::forward_iterator<graph::EdgeRange::Iterator>);
static_assert(std::forward_iterator<graph::ReverseRow::Iterator>);
static_assert(std::forward_iterator<graph::CellNodes::Iterator>);
