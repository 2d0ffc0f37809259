#pragma once

// The bidirectional search's priority queue: a binary min-heap of (key, node)
// that makes exactly the moves std::push_heap and std::pop_heap make (the
// search's step counts and its choice among equal keys depend on them), with
// keys and nodes in separate arrays so that the comparisons of a sift read
// eight bytes per entry, and integer keys that order as the search's keys do.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace search::detail {

// An integer that orders as the key does: -0 and +0 alike, every NaN after
// every number and all NaNs alike (the order of key_less).
inline std::uint64_t key_order(double key) {
  if (std::isnan(key)) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(key + 0.0);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
// The key back (+0 for either zero, a NaN for any NaN).
inline double key_value(std::uint64_t order) {
  return std::bit_cast<double>((order >> 63) != 0 ? order & ~(std::uint64_t{1} << 63) : ~order);
}

class KeyHeap {
 public:
  void clear() {
    keys_.clear();
    nodes_.clear();
  }
  bool empty() const { return keys_.empty(); }
  // The smallest key; `empty_key` when there is none.
  double top(double empty_key) const { return keys_.empty() ? empty_key : key_value(keys_.front()); }
  // The node of the smallest key; the heap must not be empty.
  std::uint32_t top_node() const { return nodes_.front(); }

  // std::push_heap: the new entry rises from the end.
  void push(double key, std::uint32_t node) {
    keys_.push_back(0);
    nodes_.push_back(0);
    sift_up(keys_.size() - 1, key_order(key), node);
  }

  // std::pop_heap then taking the last entry: the top leaves, the last entry
  // goes into the hole the top left, which first sinks to the bottom along the
  // smaller children and then rises.
  std::uint32_t pop() {
    const std::size_t len = keys_.size();
    const std::uint32_t top_node = nodes_.front();
    if (len > 1) {
      const std::uint64_t key = keys_[len - 1];
      const std::uint32_t node = nodes_[len - 1];
      adjust(len - 1, key, node);
    }
    keys_.pop_back();
    nodes_.pop_back();
    return top_node;
  }

  std::size_t capacity_bytes() const { return keys_.capacity() * sizeof(std::uint64_t) + nodes_.capacity() * 4; }
  void release() {
    std::vector<std::uint64_t>().swap(keys_);
    std::vector<std::uint32_t>().swap(nodes_);
  }

 private:
  // Entry `hole` of the first `len` entries is free; `key`/`node` goes in.
  void adjust(std::size_t len, std::uint64_t key, std::uint32_t node) {
    std::size_t hole = 0;
    std::size_t child = 0;
    while (child < (len - 1) / 2) {
      child = 2 * (child + 1);
      // The left child when the right one sorts after it (std's comparison
      // "right after left").
      child -= keys_[child - 1] < keys_[child] ? 1 : 0;
      keys_[hole] = keys_[child];
      nodes_[hole] = nodes_[child];
      hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
      child = 2 * (child + 1);
      keys_[hole] = keys_[child - 1];
      nodes_[hole] = nodes_[child - 1];
      hole = child - 1;
    }
    sift_up(hole, key, node);
  }

  void sift_up(std::size_t hole, std::uint64_t key, std::uint32_t node) {
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(key < keys_[parent])) break;
      keys_[hole] = keys_[parent];
      nodes_[hole] = nodes_[parent];
      hole = parent;
    }
    keys_[hole] = key;
    nodes_[hole] = node;
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> nodes_;
};

}  // namespace search::detail
