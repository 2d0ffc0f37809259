// The search's heap must pop in exactly the order the std heap algorithms
// would, ties included: step counts and the choice among equal-cost paths
// depend on it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "search/key_heap.hpp"
#include "search/search_common.hpp"

namespace {

using search::detail::key_order;
using search::detail::KeyHeap;

struct Entry {
  double key;
  std::uint32_t node;
};

// The queue as it was: std heap algorithms over (double, node) with key_less.
class StdHeap {
 public:
  bool empty() const { return entries_.empty(); }
  void push(double key, std::uint32_t node) {
    entries_.push_back({key, node});
    std::push_heap(entries_.begin(), entries_.end(), after);
  }
  double top_key() const { return entries_.front().key; }
  std::uint32_t pop() {
    std::pop_heap(entries_.begin(), entries_.end(), after);
    const std::uint32_t node = entries_.back().node;
    entries_.pop_back();
    return node;
  }

 private:
  static bool after(const Entry& a, const Entry& b) { return search::detail::key_less(b.key, a.key); }
  std::vector<Entry> entries_;
};

TEST(KeyOrder, OrdersAsTheSearchKeysDo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> keys = {
      -inf, -1e300, -2.5, -0.0, 0.0, 5e-324, 1.0, 1.0000000000000002, 1e300, std::numeric_limits<double>::max(),
      inf,  nan,    -nan};
  for (const double a : keys) {
    for (const double b : keys) {
      EXPECT_EQ(search::detail::key_less(a, b), key_order(a) < key_order(b)) << a << " vs " << b;
      // The search compares keys in this order where it compared them with <=.
      EXPECT_EQ(search::detail::order_at_most(key_order(a), key_order(b)), a <= b) << a << " vs " << b;
    }
  }
}

// Random pushes and pops from few distinct keys (so most keys tie), with -0,
// +0 and NaNs among them: both heaps pop the same nodes in the same order, and
// agree on the top key. One heap serves every round, as a search's does, and
// every tenth round grows it past what it held before.
TEST(KeyHeap, PopsInTheOrderOfTheStdHeapAlgorithms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> pool = {0.0, -0.0, 1.0, 2.0, 2.0, 3.5, 7.0, nan, -1.0};
  std::mt19937 rng(7);
  KeyHeap fast;
  for (int round = 0; round < 200; ++round) {
    fast.clear();
    StdHeap reference;
    std::uint32_t next_node = 0;
    const int operations = 1 + static_cast<int>(rng() % (round % 10 == 9 ? 3000 : 400));
    for (int op = 0; op < operations; ++op) {
      if (reference.empty() || rng() % 3 != 0) {
        const double key = pool[rng() % pool.size()] + static_cast<double>(rng() % 3);
        fast.push(key, next_node);
        reference.push(key, next_node);
        ++next_node;
      } else {
        ASSERT_EQ(fast.top_order(0), key_order(reference.top_key())) << "round " << round << ", operation " << op;
        ASSERT_EQ(fast.pop(), reference.pop()) << "round " << round << ", operation " << op;
      }
    }
    while (!reference.empty()) ASSERT_EQ(fast.pop(), reference.pop()) << "round " << round << ", draining";
    EXPECT_TRUE(fast.empty());
  }
}

}  // namespace
