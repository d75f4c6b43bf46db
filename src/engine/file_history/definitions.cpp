/*
 * Turns a list of file-history plans into canonical form: texts trimmed, destinations made
 * consistent, policies normalised and ids made distinct. The list function drives the work and
 * takes plans in order, since each id is checked against the plans already finished. Within a plan
 * the order matters too: the source is cleaned before the source set that is built from it, and
 * the provisional id is derived before the steps that need an id. The small text helpers keep no
 * state and also serve other callers.
 */
#include <algorithm>
#include <type_traits>
#include <variant>

#include "file_history/backup_hooks.h"
#include "file_history/plan_normalize.h"
#include "util/text.h"

namespace qs::file_history {

// Blank text becomes absent, so callers need only test for presence: "  a " gives "a" and "   "
// gives nullopt. The result is a fresh string, so it may be assigned back to its own argument.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = util::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

using destination_kind::Destination;

FileHistoryDefinition default_file_history_definition() {
  // The member initialisers are the values of absent keys; only the identity has none.
  FileHistoryDefinition d;
  // The same id that derive_definition_id returns for unusable text at ordinal 0.
  d.id = "file-history-default";
  d.name = "File History";
  return d;
}

std::string normalize_definition_name(std::string_view name) {
  std::string_view t = util::text::trim(name);
  return t.empty() ? std::string("File History") : std::string(t);
}

// Builds an id from lower-case ASCII letters, digits, underscores and single hyphens. " My Docs
// (2024)! " becomes "my-docs-2024": each run of other characters gives one hyphen, and hyphens at
// either end are dropped. Text with no usable character falls back to the ordinal.
std::string derive_definition_id(std::string_view text, uint64_t ordinal) {
  std::string out;
  bool after_separator = false;
  std::string_view t = util::text::trim(text);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      after_separator = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
      after_separator = false;
    } else {
      // A whole character is one separator: skip the continuation bytes of a multi-byte one.
      if (static_cast<unsigned char>(c) >= 0xC0) {
        while (i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0xC0) == 0x80) ++i;
      }
      // A leading separator writes nothing because out is still empty, and the flag keeps a run
      // such as " (" from writing two hyphens.
      if (!out.empty() && !after_separator) out += '-';
      after_separator = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (!out.empty()) return out;
  return ordinal == 0 ? std::string("file-history-default")
                      : "file-history-" + std::to_string(ordinal);
}

std::vector<Destination> drop_blank_replica_destinations(const std::vector<Destination>& list) {
  std::vector<Destination> out;
  for (const Destination& d : list) {
    // The if constexpr chain compiles only the branch of the kind at hand, so each branch may name
    // a member the other kinds lack. Trimming serves the test alone; a kept destination is copied
    // unchanged.
    bool has_address = std::visit(
        [](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, destination_kind::LocalDestination>) {
            return !util::text::trim(kind.path).empty();
          } else if constexpr (std::is_same_v<K, destination_kind::NetworkShareDestination>) {
            return !util::text::trim(kind.url).empty();
          } else if constexpr (std::is_same_v<K, destination_kind::RemoteSshDestination>) {
            return !util::text::trim(kind.endpoint).empty();
          } else if constexpr (std::is_same_v<K, destination_kind::DiskImageDestination>) {
            return !util::text::trim(kind.image_path).empty();
          } else {
            return true;  // a cloud bucket or service is named by its record, not an address
          }
        },
        d.value);
    if (has_address) out.push_back(d);
  }
  return out;
}

std::optional<std::string> normalize_task_chain_entry(std::string_view entry,
                                                      std::string_view definition_id,
                                                      std::vector<std::string>& seen) {
  std::string_view t = util::text::trim(entry);
  // A plan must not chain to itself, so its own id is dropped along with blanks.
  if (t.empty() || t == definition_id) return std::nullopt;
  if (std::find(seen.begin(), seen.end(), t) != seen.end()) return std::nullopt;
  // The caller owns seen and must pass the same vector for a whole list; the first occurrence of a
  // repeated id is the one that stays.
  seen.emplace_back(t);
  return std::string(t);
}

FileHistoryTaskChainConfig normalize_task_chain(const FileHistoryTaskChainConfig& chain,
                                                std::string_view definition_id) {
  auto clean = [&](const std::vector<std::string>& list) {
    // The vector starts afresh for each list, so one id may stand in both the before and the after
    // list.
    std::vector<std::string> seen;
    std::vector<std::string> out;
    for (const std::string& e : list) {
      if (auto kept = normalize_task_chain_entry(e, definition_id, seen)) {
        out.push_back(std::move(*kept));
      }
    }
    return out;
  };
  FileHistoryTaskChainConfig out;
  out.run_before_definition_ids = clean(chain.run_before_definition_ids);
  out.run_after_definition_ids = clean(chain.run_after_definition_ids);
  out.run_after_on_failure = chain.run_after_on_failure;
  return out;
}

namespace {

// The legacy `dest` text and the primary destination made to agree.
void reconcile_destination(FileHistoryDefinition& d) {
  // After this step a local destination and dest hold the same trimmed path, or both are absent; a
  // destination of another kind leaves dest absent.
  std::optional<std::string> dest = file_history::normalize_optional_text(d.dest);
  if (!d.primary_destination) {
    if (dest) d.primary_destination = destination_kind::local_destination(*dest);
    d.dest = dest;
    return;
  }
  auto* local = std::get_if<destination_kind::LocalDestination>(&d.primary_destination->value);
  // Another kind of destination has no local path for dest to mirror, so any legacy text is
  // discarded.
  if (local == nullptr) {
    d.dest.reset();
    return;
  }
  destination_kind::LocalDestination& primary = *local;
  std::string path(util::text::trim(primary.path));
  if (!dest) {
    if (path.empty()) {
      d.primary_destination.reset();
      d.dest.reset();
    } else {
      // Only the path is rewritten, so whatever else the recorded destination holds survives.
      primary.path = path;
      d.dest = std::move(path);
    }
  } else if (*dest == path) {
    primary.path = std::move(path);
    d.dest = dest;
  } else {
    // The legacy text wins over the recorded path, whose filesystem id no longer applies.
    d.primary_destination = destination_kind::local_destination(*dest);
    d.dest = dest;
  }
}

// A linear, byte-for-byte scan of the finished plans only.
bool id_taken(const std::vector<FileHistoryDefinition>& done, std::string_view id) {
  return std::any_of(done.begin(), done.end(),
                     [&](const FileHistoryDefinition& d) { return d.id == id; });
}

}  // namespace

void normalize_definition_list(std::vector<FileHistoryDefinition>& definitions) {
  std::vector<FileHistoryDefinition> result;
  result.reserve(definitions.size());
  for (uint64_t n = 0; n < definitions.size(); ++n) {
    FileHistoryDefinition d = std::move(definitions[n]);
    reconcile_destination(d);
    // The plan's position stands in when its id text yields nothing. This id is provisional
    // because an earlier plan may already hold it.
    std::string provisional = derive_definition_id(d.id, n);
    d.name = normalize_definition_name(d.name);
    d.source = file_history::normalize_optional_text(d.source);
    d.replica_destinations = drop_blank_replica_destinations(d.replica_destinations);
    d.backup_hooks.pre_backup = backup_hooks::normalize_hook_command(d.backup_hooks.pre_backup);
    d.backup_hooks.post_backup = backup_hooks::normalize_hook_command(d.backup_hooks.post_backup);
    d.retention_policy = plan_records::normalize_retention_policy(d.retention_policy);
    d.schedule_policy = schedule_records::normalize_schedule_policy(d.schedule_policy);
    d.setup_profile.proof_report_path =
        file_history::normalize_optional_text(d.setup_profile.proof_report_path);
    d.setup_profile.last_verified_at =
        file_history::normalize_optional_text(d.setup_profile.last_verified_at);
    destination_kind::storage_budget::normalize_policy(d.storage_budget);
    d.network_policy = plan_records::normalize_network_policy(d.network_policy);
    d.laptop_policy = plan_records::normalize_laptop_policy(d.laptop_policy);
    d.performance_overrides =
        plan_records::normalize_performance_overrides(d.performance_overrides);
    d.source_set = normalize_source_set(std::move(d.source_set), d.source, provisional);
    // A plan without a source of its own takes the first root's path. This must follow
    // normalize_source_set, which settles the roots.
    if (!d.source && !d.source_set.roots.empty() &&
        !util::text::trim(d.source_set.roots.front().root_path).empty()) {
      d.source = d.source_set.roots.front().root_path;
    }
    d.task_chain = normalize_task_chain(d.task_chain, provisional);
    std::string id = provisional;
    if (id_taken(result, id)) {
      // Empty text forces the positional form. If plan 0 is "file-history-2" and plans 1 and 2 are
      // both "x", plan 2 finds "x" and "file-history-2" taken and becomes "file-history-2-1".
      id = derive_definition_id("", n);
      // The fallback can itself be held by an earlier plan whose own text derives to it; count
      // on so that the ids of the list stay distinct.
      for (uint64_t k = 1; id_taken(result, id); ++k) {
        id = derive_definition_id("", n) + "-" + std::to_string(k);
      }
    }
    d.id = std::move(id);
    // The final id can differ from the provisional one, so the chain is filtered again to keep the
    // plan from naming itself.
    d.task_chain = normalize_task_chain(d.task_chain, d.id);
    result.push_back(std::move(d));
  }
  definitions = std::move(result);
}

}  // namespace qs::file_history
