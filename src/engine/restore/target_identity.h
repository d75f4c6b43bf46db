// target_identity: the identities under which a restore claims its target paths, so that two
// snapshot paths never land on one file of the target. An identity is volume-aware (it starts
// with the volume's identity) and case-aware (on a folder that a probe found case-insensitive,
// the path is compared in its folded form). A registry refuses a second claim of one identity,
// a file where a claimed path needs a folder, and, on a case-insensitive volume, names shaped
// like DOS short names that could alias an existing long name.
//
// Also here: the folder names under which a snapshot of several source roots is laid out, and
// the Unicode comparison folding (NFKC, full case folding, NFKC).
//
// Threads: a registry belongs to one thread at a time and takes no lock. The case probe's
// counter is the one process-wide state (atomic), so concurrent probes never pick one name.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine_error/result.h"
#include "platform/platform.h"
#include "records/repo/snapshot.h"
#include "restore/paths.h"

namespace qs::restore {

struct TargetIdentity {
  std::string text;
  bool case_sensitive = false;
};

// What a registry learned of one folder of the target: the nearest existing folder at or above
// it (the probe folder), that folder's canonical path and volume.
struct FolderFacts {
  std::filesystem::path probe;
  std::filesystem::path canonical;
  std::string volume;
  bool case_sensitive = false;
};

// The claims of one pass over the target, and what it learned of the target's folders on the way
// (each folder is looked at once per pass, not once per path beneath it).
struct TargetIdentityRegistry {
  struct Claim {
    bool directory = false;
    std::string label;
  };
  TextMap<Claim> claimed;
  TextMap<std::string> ancestors;                // identity -> first claiming label
  std::unordered_map<std::string, bool> case_probe_cache;  // canonical probe folder -> case-sensitive
  TextMap<FolderFacts> folder_facts;             // existing folder as given -> its facts
  // The highest missing folder of the last walk up, and the facts of the existing folder above
  // it (which every folder beneath it shares).
  std::optional<std::pair<std::string, FolderFacts>> missing_top;
  TextMap<TargetIdentity> folder_identities;     // ancestor as given -> identity
  // Ancestors (as given) whose whole walk up to the top was checked and recorded without a
  // refusal: a later path beneath one of them stops its walk there, as the rest would find
  // nothing new.
  TextSet walked_ancestors;
  // The restore roots beneath which the case probe may create its file (and, for a root still
  // to be created, the existing folder it will be created in). A folder elsewhere is not probed
  // and counts as case-insensitive, as one where the probe cannot create its file.
  std::vector<std::filesystem::path> probe_roots;
};

}  // namespace qs::restore

namespace qs::restore::target_identity {

using restore::TargetIdentity;
using restore::TargetIdentityRegistry;

std::string fold_for_compare(std::string_view text);
std::string sanitize_folder_name(std::string_view text);
restore::SourceRootFolderNames build_source_root_folder_names(
    const records::repo_records::Snapshot& snapshot);

// Never fails: canonicalisation, volume identity and the probe each have a fallback.
TargetIdentity identify_target(TargetIdentityRegistry& registry, const std::filesystem::path& path);
// Whether the open folder is case-sensitive, found by creating a probe file in it and looking up
// its upper-case name. A folder in which no probe can be created counts as case-insensitive.
bool probe_case_sensitive(const platform::Fd& folder);
// One component of a DOS short-name shape, such as PROGRA~1 or docume~1.txt.
bool is_short_name_shaped(std::string_view component);
// Nothing when the claim is recorded, else the refusal sentence.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           bool directory, std::string_view label);
// As above, with the path's own look (not following a final link) already taken by the caller.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           bool directory, std::string_view label,
                                           const engine_error::Result<platform::FileStat>& own);
// Claims planned files, one at a time, in a fresh registry whose probes stay beneath `roots`.
class PlannedTargetCheck {
 public:
  explicit PlannedTargetCheck(const std::vector<std::filesystem::path>& roots);
  engine_error::Result<void> claim(const std::filesystem::path& target);

 private:
  TargetIdentityRegistry registry_;
};

// Claims every planned file in a fresh registry whose probes stay beneath `roots`.
engine_error::Result<void> check_planned_targets(const std::vector<std::filesystem::path>& targets,
                                                 const std::vector<std::filesystem::path>& roots);

}  // namespace qs::restore::target_identity
