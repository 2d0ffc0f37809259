// Probes of the optional sections behind base_file_end. All of them only read
// and report a section that does not pass as absent; every position sum is
// overflow-checked because the positions come straight from the file.

#include "graph/sections.hpp"

#include <cstring>

namespace graph {
namespace {

// True when [pos, pos + len) lies inside the file.
bool fits(std::span<const std::uint8_t> file, std::uint64_t pos, std::uint64_t len) {
  const auto end = common::checked_add(pos, len);
  return end && *end <= file.size();
}

bool magic_at(std::span<const std::uint8_t> file, std::uint64_t pos, std::array<char, 4> magic) {
  return std::memcmp(file.data() + pos, magic.data(), 4) == 0;
}

std::uint64_t mccm_byte_length(std::uint32_t n) {
  return (std::uint64_t{n} + 7) / 8;
}

// The MCCM header: magic, node count and byte length.
bool mccm_header_ok(std::span<const std::uint8_t> file, std::uint64_t mccm_pos, std::uint32_t n) {
  if (!fits(file, mccm_pos, 12)) return false;
  const std::uint8_t* p = file.data() + mccm_pos;
  return magic_at(file, mccm_pos, kMccmMagic) && common::load_u32(p + 4) == n &&
         common::load_u32(p + 8) == mccm_byte_length(n);
}

}  // namespace

bool validate_embedded_rcsr(std::span<const std::uint8_t> file, std::uint64_t rcsr_offset, std::uint32_t n,
                            std::uint32_t m) {
  if (!fits(file, rcsr_offset, 12)) return false;
  const std::uint8_t* p = file.data() + rcsr_offset;
  if (!magic_at(file, rcsr_offset, kRcsrMagic)) return false;
  if (common::load_u32(p + 4) != n || common::load_u32(p + 8) != m) return false;
  const std::uint64_t section = 16 + 4 * std::uint64_t{n} + 8 * std::uint64_t{m};
  if (!fits(file, rcsr_offset, section)) return false;
  return common::load_u32(p + 12 + 4 * std::uint64_t{n}) == m;
}

MccmProbe mccm_bitset_base_if_valid(std::span<const std::uint8_t> file, std::uint64_t mccm_pos, std::uint32_t n) {
  MccmProbe probe;
  if (!mccm_header_ok(file, mccm_pos, n)) return probe;
  if (!fits(file, mccm_pos + 12, mccm_byte_length(n))) return probe;
  probe.valid = true;
  probe.bitset_pos = mccm_pos + 12;
  return probe;
}

LabelPool probe_label_pool(std::span<const std::uint8_t> file, std::uint64_t pos, std::array<char, 4> magic) {
  LabelPool pool;
  if (!fits(file, pos, 8) || !magic_at(file, pos, magic)) return pool;
  const std::uint32_t count = common::load_u32(file.data() + pos + 4);
  // pos + 8 fits, so pos + 12 + 4 * count cannot overflow 64 bits.
  const std::uint64_t payload = pos + 12 + 4 * std::uint64_t{count};
  if (payload > file.size()) return pool;
  const std::uint32_t payload_len = common::load_u32(file.data() + payload - 4);
  if (!fits(file, payload, payload_len)) return pool;
  pool.present = true;
  pool.offsets_pos = pos + 8;
  pool.payload_pos = payload;
  pool.label_count = count;
  pool.end_pos = payload + payload_len;
  return pool;
}

LabelPool parse_tref_after_mccm(std::span<const std::uint8_t> file, std::uint64_t mccm_pos, std::uint32_t n) {
  if (!mccm_header_ok(file, mccm_pos, n)) return {};
  // The header fits, so mccm_pos is below the file length and the sum cannot overflow.
  return probe_label_pool(file, mccm_pos + 12 + mccm_byte_length(n), kRefPoolMagic);
}

V7Pools parse_v7_string_pools_after_tref(std::span<const std::uint8_t> file, const LabelPool& tref) {
  V7Pools pools;
  if (!tref.present) return pools;
  std::uint64_t pos = tref.end_pos;
  pools.name = probe_label_pool(file, pos, kNamePoolMagic);
  if (pools.name.present) pos = pools.name.end_pos;
  pools.dest = probe_label_pool(file, pos, kDestPoolMagic);
  if (pools.dest.present) pos = pools.dest.end_pos;
  pools.exit_ref = probe_label_pool(file, pos, kExitRefPoolMagic);
  return pools;
}

}  // namespace graph
