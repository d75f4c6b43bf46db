// restore_environment: the options a restore takes from the environment. They are read once,
// when the restore starts, and handed down as values, so that one run never sees two settings
// and the parts below can be driven without touching the environment.
//
// A RestoreEnvironment is a plain value; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "restore/restore_read_plan.h"

namespace qs::restore {

inline constexpr std::string_view k_concurrency_variable = "QUORRELSTONE_RESTORE_CONCURRENCY";
inline constexpr std::string_view k_directory_concurrency_variable = "QUORRELSTONE_RESTORE_DIR_CONCURRENCY";

struct RestoreEnvironment {
  // QUORRELSTONE_RESTORE_SELECTED_RANGE_PREFETCH switches the prefetch of a small restore on.
  bool selected_range_prefetch = false;
  // QUORRELSTONE_RESTORE_READ_MODE, QUORRELSTONE_RESTORE_RANGE_DENSITY_THRESHOLD and
  // QUORRELSTONE_RESTORE_MAX_FILES_PER_PACK_FOR_RANGE, parsed (bad values give the defaults).
  restore_read_plan::RestoreReadMode read_mode = restore_read_plan::RestoreReadMode::automatic;
  restore_read_plan::ReadTuning read_tuning;
  // The worker counts QUORRELSTONE_RESTORE_CONCURRENCY and QUORRELSTONE_RESTORE_DIR_CONCURRENCY
  // ask for (nothing when unset or not a count above 0); the passes weigh them against the work.
  std::optional<uint64_t> file_concurrency;
  std::optional<uint64_t> directory_concurrency;
};

// Reads every variable above from the environment.
RestoreEnvironment read_restore_environment();

}  // namespace qs::restore
