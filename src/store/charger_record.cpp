#include "store/charger_record.hpp"

namespace store {

ChargerRecord ChargerRecord::from_overlay(const ChargerOverlayRecord& record) {
  ChargerRecord out;
  out.id = record.id;
  out.lat = record.lat;
  out.lon = record.lon;
  out.power_kw = record.power_kw;
  out.connector_offers = record.connector_offers;
  out.type2_max_kw = record.type2_max_kw;
  out.type2_cable_max_kw = record.type2_cable_max_kw;
  out.operator_ = record.operator_;
  out.network = record.network;
  out.plug_types = record.plug_types;
  return out;
}

}  // namespace store
