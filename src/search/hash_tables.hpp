#pragma once

// Open-addressing hash tables for per-query search state. Slots carry a
// generation stamp, so emptying a table between queries costs O(1) instead of
// a pass over its capacity; the capacity is kept for the next query on the
// same thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace search::detail {

inline std::uint64_t mix64(std::uint64_t x) {
  // splitmix64 finaliser: spreads node and edge indices, which arrive in
  // dense runs, over the whole table.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Map from Key to Value with linear probing. Key needs == and a Hash functor
// giving a well-mixed 64-bit value. Pointers returned by find/insert stay valid
// only until the next insert.
template <typename Key, typename Value, typename Hash>
class StampedMap {
 public:
  StampedMap() = default;

  // Forgets every entry.
  void reset() {
    size_ = 0;
    if (++generation_ == 0) {
      // The stamp wrapped around: old stamps could alias the new generation.
      for (Slot& s : slots_) s.stamp = 0;
      generation_ = 1;
    }
  }

  std::size_t size() const { return size_; }
  std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

  const Value* find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    std::size_t i = Hash{}(key)&mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.stamp != generation_) return nullptr;
      if (s.key == key) return &s.value;
      i = (i + 1) & mask_;
    }
  }
  Value* find(const Key& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

  // Finds the entry of `key`, inserting `initial` when it is absent. The bool
  // tells whether the entry was inserted.
  std::pair<Value*, bool> find_or_insert(const Key& key, const Value& initial) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = Hash{}(key)&mask_;
    while (true) {
      Slot& s = slots_[i];
      if (s.stamp != generation_) {
        s.key = key;
        s.value = initial;
        s.stamp = generation_;
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    Key key{};
    Value value{};
    std::uint32_t stamp = 0;
  };

  void grow() {
    const std::size_t new_size = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(new_size, Slot{});
    mask_ = new_size - 1;
    const std::uint32_t old_generation = generation_;
    generation_ = 1;
    for (const Slot& s : old) {
      if (s.stamp != old_generation) continue;
      std::size_t i = Hash{}(s.key) & mask_;
      while (slots_[i].stamp == generation_) i = (i + 1) & mask_;
      slots_[i] = Slot{s.key, s.value, generation_};
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::uint32_t generation_ = 1;
};

struct U32Hash {
  std::uint64_t operator()(std::uint32_t v) const { return mix64(v); }
};
struct U64Hash {
  std::uint64_t operator()(std::uint64_t v) const { return mix64(v); }
};

// Set of u32 values, same scheme as StampedMap.
class StampedSet {
 public:
  void reset() { map_.reset(); }
  // True when the value was not yet in the set.
  bool insert(std::uint32_t v) { return map_.find_or_insert(v, Empty{}).second; }
  bool contains(std::uint32_t v) const { return map_.find(v) != nullptr; }
  std::size_t size() const { return map_.size(); }
  std::size_t memory_bytes() const { return map_.memory_bytes(); }

 private:
  struct Empty {};
  using Map = StampedMap<std::uint32_t, Empty, U32Hash>;
  Map map_;
};

}  // namespace search::detail

namespace search::detail {

// The states of a turn-restricted search: a dense list of (key, best cost,
// parent) addressed by a u32 index, with an open-addressing index from key to
// position. Parent links are indices, so they survive growth, and a hash slot
// is only 8 bytes (generation stamp and index): the key is compared in the
// dense list.
template <typename Key, typename Hash>
class StateTable {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  struct State {
    Key key;
    double best;
    std::uint32_t parent;
  };

  void reset() {
    states_.clear();
    if (++generation_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      generation_ = 1;
    }
  }

  std::size_t size() const { return states_.size(); }
  State& operator[](std::uint32_t index) { return states_[index]; }
  const State& operator[](std::uint32_t index) const { return states_[index]; }
  std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot) + states_.capacity() * sizeof(State); }

  // Index of the state of `key`, appending it with cost f64 max and no parent
  // when absent. At most 2^32 - 1 states; beyond that kNone (which a graph of
  // u32 nodes and edges cannot reach in memory anyway).
  std::uint32_t find_or_insert(const Key& key, double unreached) {
    if ((states_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t i = Hash{}(key)&mask_;
    while (true) {
      Slot& s = slots_[i];
      if (s.stamp != generation_) {
        if (states_.size() >= kNone) return kNone;
        s.stamp = generation_;
        s.index = static_cast<std::uint32_t>(states_.size());
        states_.push_back(State{key, unreached, kNone});
        return s.index;
      }
      if (states_[s.index].key == key) return s.index;
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::uint32_t stamp = 0;
    std::uint32_t index = 0;
  };

  void grow() {
    const std::size_t new_size = slots_.empty() ? 1024 : slots_.size() * 2;
    slots_.assign(new_size, Slot{});
    mask_ = new_size - 1;
    generation_ = 1;
    for (std::uint32_t index = 0; index < states_.size(); ++index) {
      std::size_t i = Hash{}(states_[index].key) & mask_;
      while (slots_[i].stamp == generation_) i = (i + 1) & mask_;
      slots_[i] = Slot{generation_, index};
    }
  }

  std::vector<Slot> slots_;
  std::vector<State> states_;
  std::size_t mask_ = 0;
  std::uint32_t generation_ = 1;
};

}  // namespace search::detail
