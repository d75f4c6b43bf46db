// The canonical form of the backup plans, brought about every time the settings document is
// loaded and once more when a plan is exported: texts trimmed and blank ones absent, plan ids
// derived from their own text and unique within the list in the ordinary case, the legacy
// `dest` and the primary destination made to agree, empty replica addresses dropped, task chains
// cleaned, source sets given ids, labels and paths, and every member record normalised by its
// own normaliser. Nothing here fails or reports; every function is pure over its arguments and
// idempotent, and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_history/plan_record.h"

namespace qs::file_history::plan_records {
// The normalisers: pure, idempotent, never failing.
records::plan_records::RetentionPolicyConfig normalize_retention_policy(
    records::plan_records::RetentionPolicyConfig p);
records::plan_records::BackupLaptopPolicy normalize_laptop_policy(
    records::plan_records::BackupLaptopPolicy p);
records::plan_records::BackupNetworkPolicy normalize_network_policy(
    records::plan_records::BackupNetworkPolicy p);
// Trimmed entries, blank ones and repeats (after trimming, case-sensitive) dropped, order kept.
std::vector<std::string> normalize_ssid_list(const std::vector<std::string>& list);
records::plan_records::BackupPerformanceOverrides normalize_performance_overrides(
    records::plan_records::BackupPerformanceOverrides p);
}  // namespace qs::file_history::plan_records

namespace qs::file_history::schedule_records {
// Applies the template to the tier intervals, bounds them to 15 .. 527040 minutes, sets the
// base interval from them and drops a zero byte threshold. Idempotent; never fails.
records::schedule_records::SchedulePolicyConfig normalize_schedule_policy(
    records::schedule_records::SchedulePolicyConfig s);
// "HH:MM" for a text that reads as hour 0-23 and minute 0-59 (one or two digits each, white
// space around allowed); absent otherwise.
std::optional<std::string> normalize_time_of_day(const std::optional<std::string>& text);
}  // namespace qs::file_history::schedule_records

namespace qs::file_history {
// Absent stays absent; a present text is trimmed and becomes absent when blank.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);
}  // namespace qs::file_history

namespace qs::file_history {

using plan_records::BackupSourceRoot;
using plan_records::BackupSourceSet;
using plan_records::FileHistoryDefinition;
using records::plan_records::FileHistoryTaskChainConfig;

// The plan "file-history-default" named "File History" with every other member at the value an
// absent key takes: the plan of the default settings document, the base of the plan built from
// a document's legacy fields, and what an export falls back to. A new value each call.
FileHistoryDefinition default_file_history_definition();

void normalize_definition_list(std::vector<FileHistoryDefinition>& definitions);

// The trimmed name, or "File History" when it is blank.
std::string normalize_definition_name(std::string_view name);
// ASCII letters lower-cased, digits and "_" kept, every run of other characters one "-", no "-"
// at either end; "file-history-default" (ordinal 0) or "file-history-<n>" when nothing is left.
std::string derive_definition_id(std::string_view text, uint64_t ordinal);
std::vector<plan_records::Destination> drop_blank_replica_destinations(
    const std::vector<plan_records::Destination>& destinations);
// Both lists trimmed, with blank entries, repeats and the plan's own id left out.
FileHistoryTaskChainConfig normalize_task_chain(const FileHistoryTaskChainConfig& chain,
                                                std::string_view definition_id);
// One list entry: the trimmed text to keep, or absent when it is to be left out.
std::optional<std::string> normalize_task_chain_entry(std::string_view entry,
                                                      std::string_view definition_id,
                                                      std::vector<std::string>& seen);

// The set with a non-blank id (made from `seed` when blank), the legacy path as its only root
// when it has none, roots without a path dropped, and every other root with a trimmed path, a
// label and an id unique within the set.
BackupSourceSet normalize_source_set(BackupSourceSet set,
                                     const std::optional<std::string>& legacy_source,
                                     std::string_view seed);
std::string slugify_with_fallback(std::string_view text, std::string_view fallback);
// "source-root-" and the 64-bit FNV-1a hash of "<position>:<text>" in 16 hexadecimal digits.
std::string hashed_source_root_id(std::string_view text, uint64_t position);
std::string derive_source_root_label(std::string_view path);
BackupSourceRoot source_root_from_path(std::string_view path);
// Trimmed; absent when blank or when it holds "@".
std::optional<std::string> clean_identity_value(const std::optional<std::string>& value);

}  // namespace qs::file_history
