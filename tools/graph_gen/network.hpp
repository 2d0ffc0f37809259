#pragma once

// The generator's working network: nodes on the flat projection and edges with
// their attributes before they are ordered, measured and labelled for the file.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace graph_gen {

inline constexpr std::uint8_t kMotorway = 0, kMotorwayLink = 1, kTrunk = 2, kTrunkLink = 3, kPrimary = 4,
                              kSecondary = 6, kTertiary = 8, kUnclassified = 10, kResidential = 11, kService = 12,
                              kLivingStreet = 13;
inline constexpr std::uint8_t kNoSpeedOverride = 0xFF;

struct WorkNode {
  double x_km = 0.0;
  double y_km = 0.0;
  std::uint32_t exit_ref_idx = 0;
  std::uint8_t junction_code = 0;
};

struct WorkEdge {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t ref_number = 0;  // 0: no ref; the label is styled by the country at finalisation
  std::uint32_t name_idx = 0;
  std::uint32_t dest_idx = 0;
  std::uint32_t dest_ref_number = 0;  // motorway number signposted on a ramp
  std::uint8_t road_class = kResidential;
  std::uint8_t access = 0;
  std::uint8_t lanes = 1;
  std::uint8_t maxspeed_override = kNoSpeedOverride;
  bool in_town = false;
  std::uint8_t ref_class = 0;  // class whose ref style ref_number uses
};

// Interned UTF-8 labels, 1-based as the file wants them; "" is label 0.
class LabelPool {
 public:
  std::uint32_t intern(std::string_view text);
  std::vector<std::string> take() { return std::move(labels_); }
  std::size_t size() const { return labels_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t> index_;
  std::vector<std::string> labels_;
};

class Network {
 public:
  std::uint32_t add_node(double x_km, double y_km) {
    nodes.push_back({x_km, y_km, 0, 0});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  std::uint32_t add_edge(std::uint32_t from, std::uint32_t to, const WorkEdge& attrs) {
    WorkEdge e = attrs;
    e.from = from;
    e.to = to;
    edges.push_back(e);
    return static_cast<std::uint32_t>(edges.size() - 1);
  }
  void add_two_way(std::uint32_t a, std::uint32_t b, const WorkEdge& attrs) {
    add_edge(a, b, attrs);
    add_edge(b, a, attrs);
  }

  std::vector<WorkNode> nodes;
  std::vector<WorkEdge> edges;
};

}  // namespace graph_gen
