/*
 * Describes the budget records to the JSON layer and supplies their defaults and range limits. The
 * static definitions carry names, order and presence rules, and the readers, writers and key
 * lookup are thin calls on top of them. The readers here do no clamping of their own, so a policy
 * from outside goes through normalize_policy before its limits can be relied on.
 */
#include "destination_kind/storage_budget.h"

#include <algorithm>

#include "util/text.h"

namespace qs::destination_kind::storage_budget {

using json::field;
using json::Presence;

// These members are required even though the struct has defaults for them: a policy may leave out
// its whole pricing profile, but one that is present must be complete.
const json::RecordDef<StorageBudgetPricingProfile>& json_record_def(
    const StorageBudgetPricingProfile*) {
  using P = StorageBudgetPricingProfile;
  static const json::RecordDef<P> def{"StorageBudgetPricingProfile", json::Strictness::lenient, {
      field<&P::profile_id>("profile_id", Presence::required),
      field<&P::storage_gb_month_cents>("storage_gb_month_cents", Presence::required),
      field<&P::egress_gb_cents>("egress_gb_cents", Presence::required),
  }};
  return def;
}

// Entry order is significant: it gives the numbers identify_policy_field returns, from 0 for
// "enabled" to 8 for "warning_threshold_percent", and the places in the positional form.
const json::RecordDef<StorageBudgetPolicy>& json_record_def(const StorageBudgetPolicy*) {
  using P = StorageBudgetPolicy;
  static const json::RecordDef<P> def{"StorageBudgetPolicy", json::Strictness::lenient, {
      field<&P::enabled>("enabled", Presence::required),
      // Absent limits default to none in both forms, so a short array is measured against the
      // first member that really is required.
      field<&P::max_stored_bytes>("max_stored_bytes", Presence::defaulted_optional,
                                  json::WhenAbsent::omit),
      field<&P::max_monthly_cost_cents>("max_monthly_cost_cents", Presence::defaulted_optional,
                                        json::WhenAbsent::omit),
      field<&P::pricing_profile>("pricing_profile", Presence::defaulted),
      field<&P::minimum_restore_points_per_definition>("minimum_restore_points_per_definition",
                                                       Presence::required),
      field<&P::preserve_pinned_snapshots>("preserve_pinned_snapshots", Presence::required),
      field<&P::preserve_newest_successful_backup>("preserve_newest_successful_backup",
                                                   Presence::required),
      field<&P::auto_enforce>("auto_enforce", Presence::required),
      field<&P::warning_threshold_percent>("warning_threshold_percent", Presence::required),
  }};
  return def;
}

const json::EnumDef<StorageBudgetEnforcement>& json_enum_def(const StorageBudgetEnforcement*) {
  using E = StorageBudgetEnforcement;
  // The names are listed twice, once from text to value and once from value to text. A new variant
  // needs an entry in both lists, with the same spelling, to survive a round trip.
  static const json::EnumDef<E> def{
      "StorageBudgetEnforcement",
      {{"off", E::off},
       {"preview_only", E::preview_only},
       {"apply_safe_cleanup", E::apply_safe_cleanup}},
      {{E::off, "off"},
       {E::preview_only, "preview_only"},
       {E::apply_safe_cleanup, "apply_safe_cleanup"}}};
  return def;
}

StorageBudgetPricingProfile default_pricing_profile() { return {}; }

// The values come from the member initialisers of the struct: disabled, no limits, one restore
// point, both preserve flags set, enforcement off and a warning at 90 percent.
StorageBudgetPolicy default_storage_budget_policy() { return {}; }

engine_error::Result<StorageBudgetPolicy> deserialize_storage_budget_policy(json::Reader& r) {
  return json::read_one<StorageBudgetPolicy>(r);
}

engine_error::Result<StorageBudgetPricingProfile> deserialize_pricing_profile(json::Reader& r) {
  return json::read_one<StorageBudgetPricingProfile>(r);
}

engine_error::Result<StorageBudgetEnforcement> deserialize_enforcement_mode(json::Reader& r) {
  return json::read_one<StorageBudgetEnforcement>(r);
}

int identify_policy_field(std::string_view key) {
  return json::Codec<StorageBudgetPolicy>::def().find(key);
}

void serialize_policy(json::Writer& w, const StorageBudgetPolicy& policy) {
  json::Codec<StorageBudgetPolicy>::write(w, policy);
}

void serialize_pricing_profile(json::Writer& w, const StorageBudgetPricingProfile& profile) {
  json::Codec<StorageBudgetPricingProfile>::write(w, profile);
}

// Changes the policy in place; running it again changes nothing more. Limits and prices are left
// as they are, zero included.
void normalize_policy(StorageBudgetPolicy& policy) {
  // A count of 0 becomes 1 and 5000 becomes 1024, so at least one restore point per definition is
  // asked for.
  policy.minimum_restore_points_per_definition =
      std::clamp<uint32_t>(policy.minimum_restore_points_per_definition, 1, 1024);
  policy.warning_threshold_percent = std::clamp<uint8_t>(policy.warning_threshold_percent, 1, 100);
  // Copied first, because the trimmed view points into the very string that is assigned next. An
  // id of blanks ends up as "generic_s3_compatible".
  std::string id(util::text::trim(policy.pricing_profile.profile_id));
  policy.pricing_profile.profile_id = id.empty() ? std::string(k_default_profile_id) : std::move(id);
}

}  // namespace qs::destination_kind::storage_budget
