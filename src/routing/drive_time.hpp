#pragma once

// The drive-time model shared by the route metrics and the drive simulation:
// the speed a road is driven at, a speed-band factor for how much of it
// traffic allows, and a delay at busy junctions. Single precision throughout,
// like the profile values it reads.

#include "graph/graph.hpp"
#include "routing/profile.hpp"

namespace routing {

// The larger of the posted limit (when there is one) and the class speed.
// The larger on purpose: the energy model keeps its own, lower speed rule.
inline float drive_model_speed_kmh(const ClassTable& speed_table, const graph::EdgeView& edge) {
  const float s = class_speed_kmh(speed_table, edge);
  return edge.maxspeed_kmh != 0 ? max_num(static_cast<float>(edge.maxspeed_kmh), s) : s;
}

// Share of the model speed that is actually driven, by speed band.
inline float drive_band_factor(float speed_kmh) {
  if (speed_kmh >= 100.0f) return 1.0f;
  if (speed_kmh >= 80.0f) return 0.95f;
  if (speed_kmh >= 60.0f) return 0.9f;
  if (speed_kmh >= 50.0f) return 0.78f;
  if (speed_kmh >= 30.0f) return 0.72f;
  return 0.6f;
}

// Multiplier of the junction delay, by the model speed (not the driven speed):
// fast roads meet junctions with slip roads, slow ones stop and turn.
inline float intersection_delay_factor(float speed_kmh) {
  if (speed_kmh >= 80.0f) return 0.5f;
  if (speed_kmh >= 50.0f) return 1.0f;
  return 1.8f;
}

}  // namespace routing
