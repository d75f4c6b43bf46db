// The storage budget of a backup plan (`StorageBudgetPolicy` with its
// `StorageBudgetPricingProfile`): limits of what a plan's backups may store or cost, the
// restore points kept, and whether the budget is enforced. Lenient records; six of the budget's
// keys are required, the two limits may be null, and a missing pricing profile takes the
// default one. The plan normaliser bounds the minimum and the warning threshold and repairs a
// blank profile id. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan_enums.h"

namespace qs::storage_budget {

struct StorageBudgetPricingProfile {
  std::string profile_id = "generic_s3_compatible";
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

StorageBudgetPricingProfile default_pricing_profile();
StorageBudgetPolicy default_storage_budget_policy();

[[nodiscard]] Result<StorageBudgetPolicy> deserialize_storage_budget_policy(json::Reader& r);
[[nodiscard]] Result<StorageBudgetPricingProfile> deserialize_pricing_profile(json::Reader& r);
// The field number 0 to 8 of a key, or -1: skip the key with its value.
int identify_policy_field(std::string_view key);
void serialize_storage_budget_policy(json::Writer& w, const StorageBudgetPolicy& p);
void serialize_pricing_profile(json::Writer& w, const StorageBudgetPricingProfile& p);

// Minimum restore points 1 .. 1024, warning threshold 1 .. 100, a blank profile id
// "generic_s3_compatible", the profile id trimmed. Idempotent; never fails.
StorageBudgetPolicy normalize_policy(StorageBudgetPolicy p);

}  // namespace qs::storage_budget
