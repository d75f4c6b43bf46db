// The bridge between the settings document's legacy top-level backup fields (`source`, `dest`,
// `exclusion_policy`, `source_consistency_preference`, `retention_policy`, `schedule_policy`,
// `configuration_updated_at`) and its list of plans: the default plan built from those fields
// when the list is empty, and the copy of the active plan back into them after every
// normalisation.
//
// Both operations are written against the settings document's members by name, so they take
// the document type of the settings store (`AppSettings`) or any record with those members;
// they keep no state and never fail. The settings normaliser calls them on the thread that
// loads the document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "file_history/plan_normalize.h"
#include "util/text.h"

namespace qs::file_history {

namespace detail {
// Member by member in the plan's declaration order; the document's texts and policies have
// already been normalised by the settings normaliser when this runs. One parameter per legacy
// field: the settings type is a template parameter above, and this non-template half must not
// name it.
plan_records::FileHistoryDefinition legacy_definition(
    const std::optional<std::string>& source, const std::optional<std::string>& dest,
    const records::plan_records::BackupExclusionPolicy& exclusion_policy,
    records::plan_records::SourceConsistencyPreference source_consistency_preference,
    const records::plan_records::RetentionPolicyConfig& retention_policy,
    const records::schedule_records::SchedulePolicyConfig& schedule_policy,
    const std::optional<std::string>& configuration_updated_at);

// The first plan whose id equals the active id byte for byte, or null.
const plan_records::FileHistoryDefinition* active_definition(
    const std::vector<plan_records::FileHistoryDefinition>& definitions,
    const std::optional<std::string>& active_definition_id);

// The legacy `source` of a plan: its own, else its first root's path when not blank.
std::optional<std::string> legacy_source_of(const plan_records::FileHistoryDefinition& d);
}  // namespace detail

// The default plan "file-history-default" made from the document's legacy fields.
template <class Settings>
plan_records::FileHistoryDefinition definition_from_legacy_settings(const Settings& s) {
  return detail::legacy_definition(s.source, s.dest, s.exclusion_policy,
                                   s.source_consistency_preference, s.retention_policy,
                                   s.schedule_policy, s.configuration_updated_at);
}

// Rewrites the legacy fields from the active plan; nothing changes when no plan is active.
template <class Settings>
void sync_from_active_definition(Settings& s) {
  const plan_records::FileHistoryDefinition* d =
      detail::active_definition(s.file_history_definitions, s.active_definition_id);
  if (d == nullptr) return;
  s.source = detail::legacy_source_of(*d);
  s.dest = d->dest;
  s.exclusion_policy = d->exclusion_policy;
  s.source_consistency_preference = d->source_consistency_preference;
  s.retention_policy = d->retention_policy;
  s.schedule_policy = d->schedule_policy;
}

}  // namespace qs::file_history
