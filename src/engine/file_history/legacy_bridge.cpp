/*
 * Does the non-template half of the legacy bridge. One function builds a plan from the old
 * top-level fields, the others find the active plan and work out the source to copy back.
 */
#include "file_history/legacy_bridge.h"

namespace qs::file_history::detail {

plan_records::FileHistoryDefinition legacy_definition(
    const std::optional<std::string>& source, const std::optional<std::string>& dest,
    const records::plan_records::BackupExclusionPolicy& exclusion_policy,
    records::plan_records::SourceConsistencyPreference source_consistency_preference,
    const records::plan_records::RetentionPolicyConfig& retention_policy,
    const records::schedule_records::SchedulePolicyConfig& schedule_policy,
    const std::optional<std::string>& configuration_updated_at) {
  // Starting from the default plan leaves members that have no legacy field at their default
  // values.
  plan_records::FileHistoryDefinition d = file_history::default_file_history_definition();
  d.source = source;
  d.source_set = file_history::normalize_source_set(d.source_set, source, d.id);
  d.dest = dest;
  // A blank dest creates no primary destination; otherwise the destination gets the trimmed path
  // while d.dest keeps the text as given.
  if (dest && !util::text::trim(*dest).empty()) {
    d.primary_destination =
        destination_kind::local_destination(std::string(util::text::trim(*dest)));
  }
  d.exclusion_policy = exclusion_policy;
  d.source_consistency_preference = source_consistency_preference;
  d.retention_policy = retention_policy;
  d.schedule_policy = schedule_policy;
  d.updated_at = configuration_updated_at;
  return d;
}

// The pointer refers into the caller's vector, so it is valid only while that vector is not
// resized or replaced.
const plan_records::FileHistoryDefinition* active_definition(
    const std::vector<plan_records::FileHistoryDefinition>& definitions,
    const std::optional<std::string>& active_definition_id) {
  if (!active_definition_id) return nullptr;
  for (const auto& d : definitions) {
    if (d.id == *active_definition_id) return &d;
  }
  return nullptr;
}

std::optional<std::string> legacy_source_of(const plan_records::FileHistoryDefinition& d) {
  if (d.source) return d.source;
  if (!d.source_set.roots.empty() &&
      !util::text::trim(d.source_set.roots.front().root_path).empty()) {
    return d.source_set.roots.front().root_path;
  }
  return std::nullopt;
}

}  // namespace qs::file_history::detail
