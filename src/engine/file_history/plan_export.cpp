/*
 * Turns a plan into its portable form in two separate steps. scrub_definition_for_export strips
 * it, using export_destination for the primary and the replicas and drop_absolute_patterns for the
 * pattern lists; build_definition_export normalises one plan and wraps it with format, version and
 * time. The second step does no stripping, so a caller has to scrub first.
 */
#include "file_history/plan_export.h"

#include <algorithm>

#include "file_history/plan_normalize.h"
#include "time/rfc3339.h"
#include "util/text.h"

namespace qs::file_history {

using destination_kind::Destination;
using plan_records::FileHistoryDefinition;

std::optional<Destination> export_destination(Destination d) {
  using namespace destination_kind;
  if (std::holds_alternative<LocalDestination>(d.value) ||
      std::holds_alternative<DiskImageDestination>(d.value)) {
    return std::nullopt;
  }
  // Here the reference is a plain string, so it is left empty rather than absent.
  if (auto* cloud = std::get_if<CloudDestination>(&d.value)) cloud->credentials_ref.clear();
  if (auto* consumer = std::get_if<ConsumerCloudDestination>(&d.value)) {
    consumer->credentials_ref.clear();
  }
  if (auto* share = std::get_if<NetworkShareDestination>(&d.value)) {
    share->mount_path.reset();
    share->resolved_path.reset();
    share->credentials_ref.reset();
    share->behavior_profile.reset();
  }
  if (auto* ssh = std::get_if<RemoteSshDestination>(&d.value)) ssh->key_path.reset();
  return d;
}

void drop_absolute_patterns(std::vector<std::string>& patterns) {
  std::erase_if(patterns, [](const std::string& p) {
    std::string_view t = util::text::trim(p);
    // Must come first, since front() on an empty view is undefined. Blank entries stay; "C:\x" and
    // "~/a" go, "*.tmp" stays.
    if (t.empty()) return false;
    return t.front() == '/' || t.front() == '\\' || t.front() == '~' ||
           (t.size() >= 2 && t[1] == ':');
  });
}

FileHistoryDefinition scrub_definition_for_export(FileHistoryDefinition d) {
  // The legacy path goes together with the roots: normalising a set without roots would build one
  // from it again.
  d.source.reset();
  d.source_set.roots.clear();
  // Left in place, the legacy text could bring a dropped primary back when normalising makes the
  // two agree.
  d.dest.reset();
  if (d.primary_destination) d.primary_destination = export_destination(*d.primary_destination);
  std::vector<Destination> replicas;
  for (Destination& r : d.replica_destinations) {
    if (auto kept = export_destination(std::move(r))) replicas.push_back(std::move(*kept));
  }
  d.replica_destinations = std::move(replicas);
  d.backup_hooks = records::plan_records::BackupHooksConfig{};
  d.task_chain = records::plan_records::FileHistoryTaskChainConfig{};
  d.setup_profile = plan_records::DestinationSetupProfile{};
  d.updated_at.reset();
  // Only the plan's own lists need this, as the policies of single roots went with the roots.
  drop_absolute_patterns(d.exclusion_policy.custom_patterns);
  drop_absolute_patterns(d.exclusion_policy.include_patterns);
  return d;
}

plan_records::FileHistoryDefinitionFile build_definition_export(FileHistoryDefinition d) {
  std::vector<FileHistoryDefinition> list;
  list.push_back(std::move(d));
  normalize_definition_list(list);
  plan_records::FileHistoryDefinitionFile file;
  file.format = std::string(plan_records::k_definition_export_format);
  file.version = plan_records::k_definition_export_version;
  file.exported_at = time::rfc3339::format_utc(time::rfc3339::now());
  file.definition = list.empty() ? default_file_history_definition() : std::move(list.front());
  return file;
}

}  // namespace qs::file_history
