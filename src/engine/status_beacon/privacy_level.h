// How much the status beacon tells about the machine: everything, a minimum, or nothing at all
// (`BeaconPrivacyLevel`, the `status_beacon` member of the desktop application's settings).
// Read from the settings as a name ("full", "minimal", "off") or as an object whose one key is
// the name and whose value is null; the same names are what the payload writes in
// "disclosure". Plain values; any thread.
#pragma once

#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::status_beacon {

enum class BeaconPrivacyLevel { full, minimal, off };

const json::EnumDef<BeaconPrivacyLevel>& json_enum_def(const BeaconPrivacyLevel*);

std::string_view privacy_level_name(BeaconPrivacyLevel level);

// Reads the level at the reader's position; a name other than the three, a member value other
// than null, a second member or another JSON type is a `Json` error.
[[nodiscard]] Result<BeaconPrivacyLevel> deserialize_privacy_level(json::Reader& r);

}  // namespace qs::status_beacon
