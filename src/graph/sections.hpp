#pragma once

// Probes of the optional sections behind the base sections of a graph file.
// They only read and never fail: a section that does not pass reads as absent.

#include <array>
#include <cstdint>
#include <span>

#include "graph/file_layout.hpp"

namespace graph {

// RCSR header checks: magic, counts, section within the file, last row offset = m.
bool validate_embedded_rcsr(std::span<const std::uint8_t> file, std::uint64_t rcsr_offset, std::uint32_t node_count,
                            std::uint32_t edge_count);

struct MccmProbe {
  bool valid = false;
  std::uint64_t bitset_pos = 0;  // MCCM position + 12
};
MccmProbe mccm_bitset_base_if_valid(std::span<const std::uint8_t> file, std::uint64_t mccm_pos,
                                    std::uint32_t node_count);

LabelPool parse_tref_after_mccm(std::span<const std::uint8_t> file, std::uint64_t mccm_pos, std::uint32_t node_count);

struct V7Pools {
  LabelPool name;      // TNAM
  LabelPool dest;      // TDST
  LabelPool exit_ref;  // TJXR
};
V7Pools parse_v7_string_pools_after_tref(std::span<const std::uint8_t> file, const LabelPool& tref);

// A pool probed at `pos` with the given magic.
LabelPool probe_label_pool(std::span<const std::uint8_t> file, std::uint64_t pos, std::array<char, 4> magic);

}  // namespace graph
