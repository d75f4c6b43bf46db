// How much the status beacon tells about the machine: everything, a minimum, or nothing at all
// (`BeaconPrivacyLevel`, the `status_beacon` member of the desktop application's settings). The
// enumeration lives with the settings records that hold it; the beacon reads it from there.
#pragma once

#include "records/plan/plan_enums.h"
