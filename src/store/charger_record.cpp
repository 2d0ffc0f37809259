/*
 * Copies the planning part out of a full charger file record.
 */
#include "store/charger_record.hpp"

#include "store/charger_overlay.hpp"

namespace store {

ChargerRecord ChargerRecord::from_overlay(const ChargerOverlayRecord& record) {
  return static_cast<const ChargerRecord&>(record);
}

}  // namespace store
