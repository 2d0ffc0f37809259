#pragma once

// Writes spine overlay files for tests and demos: a valid file from clusters,
// candidates and macro adjacency lists, or, with the damage switches, one that
// is broken in a chosen place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "spine/overlay.hpp"

namespace spine_writer {

struct Cluster {
  float center_lat = 0.0f;
  float center_lon = 0.0f;
  std::vector<std::uint32_t> members;
};

struct OverlayContent {
  std::uint32_t node_count = 0;  // of the road graph the overlay is for
  std::uint32_t edge_count = 0;
  std::vector<Cluster> clusters;
  std::uint32_t portal_count = 0;  // portal records are written as zeros
  std::vector<spine::Candidate> candidates;
  // One list per cluster; missing trailing lists are written empty.
  std::vector<std::vector<spine::MacroPair>> macro_adjacency;
};

// Each switch changes only what it names; the rest of the file is laid out as
// for the undamaged content.
struct Damage {
  std::optional<std::uint32_t> magic;
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> cluster_count;    // header field only
  std::optional<std::uint32_t> portal_count;     // header field only
  std::optional<std::uint32_t> candidate_count;  // header field only
  std::optional<std::uint32_t> macro_list_count;
  // Stored `members_offset` / `member_count` of a cluster record, by cluster index.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> members_offset;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> member_count;
  // Bytes of zeros between the cluster table and the first member list.
  std::uint64_t member_gap = 0;
  // Bytes of zeros between the candidate table and the macro adjacency, in
  // place of the padding to the next multiple of 8.
  std::optional<std::uint64_t> macro_padding;
  std::uint64_t trailing_bytes = 0;
  std::optional<std::uint64_t> truncate_to;  // cut the file to this length
};

// Where each part of the written file begins (before any truncation).
struct Layout {
  std::uint64_t cluster_table = 0;
  std::uint64_t members = 0;  // the first member list
  std::uint64_t portals = 0;
  std::uint64_t candidates = 0;
  std::uint64_t macro_adjacency = 0;  // the list count
  std::uint64_t end = 0;              // after the last adjacency list
};

struct Encoded {
  std::vector<std::uint8_t> bytes;
  Layout layout;
};

Encoded encode(const OverlayContent& content, const Damage& damage = {});

common::Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

inline common::Status write_overlay(const std::filesystem::path& path, const OverlayContent& content,
                                    const Damage& damage = {}) {
  return write_file(path, encode(content, damage).bytes);
}

}  // namespace spine_writer
