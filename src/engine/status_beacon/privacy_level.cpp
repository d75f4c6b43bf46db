/*
 * Maps the privacy levels to their JSON words and back through one table, shared by naming and
 * reading.
 */
#include "status_beacon/privacy_level.h"

namespace qs::status_beacon {

// Built once, on the first call. A new level needs an entry in both lists, one for each direction.
const json::EnumDef<BeaconPrivacyLevel>& json_enum_def(const BeaconPrivacyLevel*) {
  static const json::EnumDef<BeaconPrivacyLevel> def{
      "BeaconPrivacyLevel",
      {{"full", BeaconPrivacyLevel::full}, {"minimal", BeaconPrivacyLevel::minimal}, {"off", BeaconPrivacyLevel::off}},
      {{BeaconPrivacyLevel::full, "full"}, {BeaconPrivacyLevel::minimal, "minimal"}, {BeaconPrivacyLevel::off, "off"}}};
  return def;
}

std::string_view privacy_level_name(BeaconPrivacyLevel level) {
  return json_enum_def(static_cast<const BeaconPrivacyLevel*>(nullptr)).word(level);
}

Result<BeaconPrivacyLevel> deserialize_privacy_level(json::Reader& r) {
  // This starting value is never returned after a failed read.
  BeaconPrivacyLevel level = BeaconPrivacyLevel::full;
  if (!json::Codec<BeaconPrivacyLevel>::read(r, level)) {
    r.position_error();
    return r.take_error();
  }
  return level;
}

}  // namespace qs::status_beacon
