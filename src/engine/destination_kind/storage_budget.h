// Storage budget records of a backup plan: how much a plan may keep at its destination, what it
// may cost per month, when the user is warned, and whether exceeding it is previewed or answered
// by a safe cleanup. This system only reads, defaults, normalises and writes them.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::destination_kind::storage_budget {

enum class StorageBudgetEnforcement : uint8_t { off, preview_only, apply_safe_cleanup };

inline constexpr std::string_view k_default_profile_id = "generic_s3_compatible";

struct StorageBudgetPricingProfile {
  std::string profile_id{k_default_profile_id};
  uint64_t storage_gb_month_cents = 0;
  uint64_t egress_gb_cents = 0;

  bool operator==(const StorageBudgetPricingProfile&) const = default;
};

struct StorageBudgetPolicy {
  bool enabled = false;
  std::optional<uint64_t> max_stored_bytes;
  std::optional<uint64_t> max_monthly_cost_cents;
  StorageBudgetPricingProfile pricing_profile;
  uint32_t minimum_restore_points_per_definition = 1;
  bool preserve_pinned_snapshots = true;
  bool preserve_newest_successful_backup = true;
  StorageBudgetEnforcement auto_enforce = StorageBudgetEnforcement::off;
  uint8_t warning_threshold_percent = 90;

  bool operator==(const StorageBudgetPolicy&) const = default;
};

const json::RecordDef<StorageBudgetPricingProfile>& json_record_def(
    const StorageBudgetPricingProfile*);
const json::RecordDef<StorageBudgetPolicy>& json_record_def(const StorageBudgetPolicy*);
const json::EnumDef<StorageBudgetEnforcement>& json_enum_def(const StorageBudgetEnforcement*);

StorageBudgetPricingProfile default_pricing_profile();
StorageBudgetPolicy default_storage_budget_policy();

// Readers at the reader's position (keyed or positional form; unknown keys skipped, a repeated
// key refused).
engine_error::Result<StorageBudgetPolicy> deserialize_storage_budget_policy(json::Reader& r);
engine_error::Result<StorageBudgetPricingProfile> deserialize_pricing_profile(json::Reader& r);
engine_error::Result<StorageBudgetEnforcement> deserialize_enforcement_mode(json::Reader& r);
// The field number 0 to 8 of a policy's key, or -1: the reader skips the key with its value.
int identify_policy_field(std::string_view key);

// Writers into a compact or pretty writer; absent limits are left out.
void serialize_policy(json::Writer& w, const StorageBudgetPolicy& policy);
void serialize_pricing_profile(json::Writer& w, const StorageBudgetPricingProfile& profile);

// Clamps the restore points to 1..1024 and the warning threshold to 1..100, trims the pricing
// profile's id and gives a blank one the default id; nothing else changes.
void normalize_policy(StorageBudgetPolicy& policy);

}  // namespace qs::destination_kind::storage_budget
