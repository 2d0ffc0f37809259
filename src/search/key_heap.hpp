#pragma once

// The bidirectional search's priority queue: a binary min-heap of (key, node)
// that makes exactly the moves std::push_heap and std::pop_heap make (the
// search's step counts and its choice among equal keys depend on them), with
// keys and nodes in separate arrays so that the comparisons of a sift read
// eight bytes per entry, and integer keys that order as the search's keys do.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace search::detail {

// An integer that orders as the key does: -0 and +0 alike, every NaN after
// every number and all NaNs alike (the order of key_less).
constexpr std::uint64_t key_order(double key) {
  if (std::isnan(key)) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(key + 0.0);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
// Whether the key of order `a` is at most that of order `b`, as `<=` on the
// keys themselves answers: false when either is a NaN.
constexpr bool order_at_most(std::uint64_t a, std::uint64_t b) {
  return a <= b && b != std::numeric_limits<std::uint64_t>::max();
}

class KeyHeap {
 public:
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  // key_order of the smallest key; `empty_order` when there is none.
  std::uint64_t top_order(std::uint64_t empty_order) const { return size_ == 0 ? empty_order : keys_[1]; }
  // The node of the smallest key; the heap must not be empty.
  std::uint32_t top_node() const { return nodes_[1]; }

  // std::push_heap: the new entry rises from the end.
  void push(double key, std::uint32_t node) {
    if (size_ + 1 >= keys_.size()) [[unlikely]] {
      grow();
    }
    sift_up(++size_, key_order(key), node);
  }

  // std::pop_heap then taking the last entry: the top leaves, the last entry
  // goes into the hole the top left, which first sinks to the bottom along the
  // smaller children and then rises. The heap must not be empty.
  std::uint32_t pop() {
    const std::uint32_t top_node = nodes_[1];
    const std::size_t last = size_--;
    if (size_ > 0) adjust(size_, keys_[last], nodes_[last]);
    return top_node;
  }

  std::size_t capacity_bytes() const { return keys_.size() * sizeof(std::uint64_t) + nodes_.size() * 4; }
  void release() {
    size_ = 0;
    std::vector<std::uint64_t>().swap(keys_);
    std::vector<std::uint32_t>().swap(nodes_);
  }

 private:
  // The entries sit at 1 ..= size_, the children of i at 2i and 2i + 1: std's
  // heap shifted by one place, which makes the same moves and finds the
  // children of a hole with one address computation less. The arrays are the
  // heap's capacity.
  [[gnu::noinline]] void grow() {
    const std::size_t capacity = std::max<std::size_t>(2 * keys_.size(), 256);
    keys_.resize(capacity);
    nodes_.resize(capacity);
  }

  // Entry 1 of the `len` entries is free; `key`/`node` goes in.
  void adjust(std::size_t len, std::uint64_t key, std::uint32_t node) {
    std::uint64_t* const keys = keys_.data();
    std::uint32_t* const nodes = nodes_.data();
    std::size_t hole = 1;
    const std::size_t two_children = (len + 1) / 2;  // holes below this have both children
    while (hole < two_children) {
      // The left child when the right one sorts after it (std's comparison
      // "right after left"); equal keys take the right one.
      std::size_t child = 2 * hole + 1;
      child -= keys[child - 1] < keys[child] ? 1 : 0;
      keys[hole] = keys[child];
      nodes[hole] = nodes[child];
      hole = child;
    }
    if ((len & 1) == 0 && hole == len / 2) {
      const std::size_t child = 2 * hole;
      keys[hole] = keys[child];
      nodes[hole] = nodes[child];
      hole = child;
    }
    sift_up(hole, key, node);
  }

  void sift_up(std::size_t hole, std::uint64_t key, std::uint32_t node) {
    std::uint64_t* const keys = keys_.data();
    std::uint32_t* const nodes = nodes_.data();
    while (hole > 1) {
      const std::size_t parent = hole / 2;
      if (!(key < keys[parent])) break;
      keys[hole] = keys[parent];
      nodes[hole] = nodes[parent];
      hole = parent;
    }
    keys[hole] = key;
    nodes[hole] = node;
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> nodes_;
  std::size_t size_ = 0;
};

}  // namespace search::detail
