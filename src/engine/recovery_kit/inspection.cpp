/*
 * Decides the state of the emergency kit stored at a backup location and explains it in a
 * sentence. The inspection first gets as far as a parsed kit record, then checks that record, the
 * stored artifacts it lists and the current backup plan, in that order. The first check that fails
 * sets the status and ends the work, so the order of the checks decides which problem is reported
 * when there are several. Only a kit that passes all of them is current. Repository identities are
 * worked out here too, as texts to compare with the one in the record.
 */
#include "recovery_kit/inspection.h"

#include <filesystem>

#include "platform/platform.h"
#include "recovery_kit/layout.h"
#include "recovery_kit/plan_export_check.h"
#include "recovery_kit/self_test_check.h"
#include "util/format.h"

namespace qs::recovery_kit {

namespace {

using S = EmergencyKitStatus;

namespace msg {
// Each {} is filled by util::fmt in order, so a sentence must keep as many as its call passes
// values. The two artifact sentences take the label and then the cause, the others with a {} take
// one value.
constexpr std::string_view locked = "Unlock this encrypted backup location to inspect its emergency kit.";
constexpr std::string_view cannot_inspect = "Couldn't inspect the emergency-kit receipt: {}";
constexpr std::string_view not_created = "No emergency-kit receipt exists on this backup location.";
constexpr std::string_view cannot_read = "Couldn't read the emergency-kit receipt: {}";
constexpr std::string_view not_json = "The emergency-kit receipt is not valid JSON.";
constexpr std::string_view identity_failed = "Couldn't validate the emergency-kit repository identity: {}";
constexpr std::string_view legacy_version =
    "This emergency kit predates destination-byte integrity receipts; rebuild it.";
constexpr std::string_view stale_version = "This emergency kit predates trusted restore-reader provenance; rebuild it.";
constexpr std::string_view newer = "This emergency kit was written by a newer Quorrelstone version.";
constexpr std::string_view other_repository = "The emergency-kit receipt belongs to a different repository identity.";
constexpr std::string_view no_receipt = "The emergency-kit receipt has no destination-byte manifest; rebuild it.";
constexpr std::string_view algorithm = "The emergency-kit receipt uses an unsupported hash algorithm.";
constexpr std::string_view artifact_read_failed = "Couldn't read the stored emergency-kit {}: {}";
constexpr std::string_view artifact_invalid = "The stored emergency-kit {} is invalid: {}";
constexpr std::string_view incomplete = "The emergency kit has no complete sanitized backup-plan export.";
constexpr std::string_view no_reader = "The stored emergency kit has no standalone restore reader.";
constexpr std::string_view reader_read_failed = "Couldn't read the stored restore reader: {}";
constexpr std::string_view reader_invalid = "The stored restore reader is missing or corrupt: {}";
constexpr std::string_view no_provenance =
    "The stored restore reader has no trusted bundled-build provenance; rebuild the emergency kit.";
constexpr std::string_view provenance_stale = "The stored restore-reader provenance is not current: {}";
constexpr std::string_view no_plan = "The current backup plan was unavailable, so kit freshness could not be proven.";
constexpr std::string_view plan_failed = "Couldn't compare the current backup plan: {}";
constexpr std::string_view plan_mismatch = "The stored emergency kit does not match the current backup plan.";
}  // namespace msg

constexpr std::string_view k_start_here = "recovery-kit/START-HERE.txt";

EmergencyKitInspection outcome(S status, std::string sentence) {
  EmergencyKitInspection out;
  out.status = status;
  out.messages.push_back(std::move(sentence));
  return out;
}

// A failed read of the read-me or the export; none when the artifact was verified.
std::optional<EmergencyKitInspection> artifact_failure(const ArtifactReadOutcome& read, std::string_view label) {
  if (const auto* failed = std::get_if<ArtifactReadFailed>(&read)) {
    return outcome(S::unreadable, util::fmt(msg::artifact_read_failed, label, failed->error));
  }
  if (const auto* invalid = std::get_if<ArtifactInvalid>(&read)) {
    return outcome(S::corrupt, util::fmt(msg::artifact_invalid, label, invalid->reason));
  }
  return std::nullopt;
}

// Runs from the record's own fields to the stored files and last to the current plan, so the cheap
// checks come before any artifact is read. Later steps dereference optionals that earlier ones
// have tested, so steps can't be reordered freely.
EmergencyKitInspection check_steps(
    const store::RepositoryStore& store, const RecoveryKitMetadata& m,
    const std::vector<std::string>& identity_texts, uint32_t repo_version, bool encrypted,
    const std::optional<file_history::plan_records::FileHistoryDefinition>& plan) {
  // The version is judged first, so that a record of another format isn't blamed for fields it may
  // lack or use differently. Version 1 or lower is legacy, 2 is stale, 4 or higher is unreadable,
  // and only 3 goes on.
  if (m.version <= 1) return outcome(S::legacy, std::string(msg::legacy_version));
  if (m.version == 2) return outcome(S::stale, std::string(msg::stale_version));
  if (m.version > 3) return outcome(S::unreadable, std::string(msg::newer));
  bool known = false;
  // One exact match among the texts is enough. With an empty list nothing matches, and the kit is
  // reported as another repository's.
  for (const auto& t : identity_texts) known = known || t == m.repo_id;
  if (!known || m.repo_version != repo_version || m.repo_encrypted != encrypted) {
    return outcome(S::corrupt, std::string(msg::other_repository));
  }
  if (!m.receipt) return outcome(S::legacy, std::string(msg::no_receipt));
  const RecoveryKitReceipt& receipt = *m.receipt;
  if (receipt.algorithm != "blake3") return outcome(S::corrupt, std::string(msg::algorithm));
  // The layout is checked before any path named in the receipt is used for a read.
  if (auto sentence = check_artifact_layout(m, receipt)) return outcome(S::corrupt, *sentence);
  {
    // The path decides the read mode: "recovery-kit/START-HERE.txt" is read with StoredBytes::yes,
    // a read-me at any other path with StoredBytes::no.
    StoredBytes stored = receipt.readme.path == k_start_here ? StoredBytes::yes : StoredBytes::no;
    auto readme = read_receipted_artifact(store, receipt.readme, stored, k_readme_limit, "README");
    if (auto failure = artifact_failure(readme, "README")) return *failure;
  }
  // All three are needed: the fingerprint and the definition are dereferenced below, and the path
  // has to be on record as well.
  if (!receipt.definition_fingerprint || !receipt.definition || !m.definition_export_path) {
    return outcome(S::incomplete, std::string(msg::incomplete));
  }
  auto definition =
      read_receipted_artifact(store, *receipt.definition, StoredBytes::no, k_definition_limit, "definition");
  if (auto failure = artifact_failure(definition, "definition")) return *failure;
  // std::get can't throw here, since artifact_failure has already returned for the two other
  // outcomes. The text view refers into the bytes held by definition, which must therefore outlive
  // the export check.
  const auto& export_bytes = std::get<ArtifactVerified>(definition).bytes;
  std::string_view export_text(reinterpret_cast<const char*>(export_bytes.data()), export_bytes.size());
  if (auto sentence = check_plan_export(export_text, *receipt.definition_fingerprint)) {
    return outcome(S::corrupt, *sentence);
  }
  if (!m.restore_reader_path || !receipt.restore_reader) return outcome(S::reader_missing, std::string(msg::no_reader));
  {
    // artifact_failure isn't used for the reader, because an invalid reader gives reader_missing
    // where an invalid read-me or definition gives corrupt.
    auto stored_reader =
        read_receipted_artifact(store, *receipt.restore_reader, StoredBytes::yes, k_reader_limit, "restore reader");
    if (const auto* failed = std::get_if<ArtifactReadFailed>(&stored_reader)) {
      return outcome(S::unreadable, util::fmt(msg::reader_read_failed, failed->error));
    }
    if (const auto* invalid = std::get_if<ArtifactInvalid>(&stored_reader)) {
      return outcome(S::reader_missing, util::fmt(msg::reader_invalid, invalid->reason));
    }
  }
  if (!m.restore_reader_provenance) return outcome(S::stale, std::string(msg::no_provenance));
  // The provenance is checked against the hash in the receipt, which ties it to the reader file
  // just read. A failure here means stale, not corrupt.
  if (auto sentence = verify_reader_self_test_receipt(*m.restore_reader_provenance, receipt.restore_reader->blake3)) {
    return outcome(S::stale, util::fmt(msg::provenance_stale, *sentence));
  }
  // Without a plan to compare, the kit can't be called current. This comes after the stored files
  // were checked, so damage to them is reported even when no plan is given.
  if (!plan) return outcome(S::stale, std::string(msg::no_plan));
  auto current = export_current_plan(*plan);
  if (!current.ok())
    return outcome(S::unreadable, util::fmt(msg::plan_failed, current.error().to_string()));
  // The stored export was checked against this same fingerprint above, so a match here links the
  // stored export to the plan as it is now.
  if (current.value().fingerprint != *receipt.definition_fingerprint) {
    return outcome(S::stale, std::string(msg::plan_mismatch));
  }
  // A current kit carries no message.
  EmergencyKitInspection ok;
  ok.status = S::current;
  return ok;
}

}  // namespace

// Each status stands in both lists, one for reading and one for writing; a new status needs an
// entry in each.
const json::EnumDef<EmergencyKitStatus>& json_enum_def(const EmergencyKitStatus*) {
  static const json::EnumDef<S> def{
      "EmergencyKitStatus",
      {{"not_configured", S::not_configured}, {"not_created", S::not_created}, {"current", S::current},
       {"stale", S::stale}, {"reader_missing", S::reader_missing}, {"incomplete", S::incomplete},
       {"legacy", S::legacy}, {"locked", S::locked}, {"unreadable", S::unreadable}, {"corrupt", S::corrupt},
       {"unknown", S::unknown}},
      {{S::not_configured, "not_configured"}, {S::not_created, "not_created"}, {S::current, "current"},
       {S::stale, "stale"}, {S::reader_missing, "reader_missing"}, {S::incomplete, "incomplete"},
       {S::legacy, "legacy"}, {S::locked, "locked"}, {S::unreadable, "unreadable"}, {S::corrupt, "corrupt"},
       {S::unknown, "unknown"}}};
  return def;
}

EmergencyKitInspection check_kit_receipt(
    const store::RepositoryStore& store, const RecoveryKitMetadata& metadata,
    const std::vector<std::string>& identity_texts, uint32_t repo_version, bool encrypted,
    const std::optional<file_history::plan_records::FileHistoryDefinition>& plan) {
  // Version, time and reader path are filled in whatever the status, so even a stale or corrupt
  // kit can be described. Inspections that end before the record is parsed leave them unset.
  EmergencyKitInspection out = check_steps(store, metadata, identity_texts, repo_version, encrypted, plan);
  out.kit_version = metadata.version;
  out.generated_at = metadata.generated_at;
  out.restore_reader_path = metadata.restore_reader_path;
  return out;
}

// Compares whole path components, not characters: with profile "/home/u", "/home/u/repo" becomes
// "%USERPROFILE%\repo", while "/home/u2/repo" comes back unchanged. The profile folder itself
// gives just "%USERPROFILE%".
std::string abbreviate_profile_path(std::string_view path, std::string_view profile) {
  std::filesystem::path p{std::string(path)};
  std::filesystem::path root{std::string(profile)};
  // A trailing separator yields an empty last component. Those are dropped from both lists, so
  // "/home/u/" and "/home/u" count as the same profile.
  std::vector<std::filesystem::path> pc(p.begin(), p.end());
  std::vector<std::filesystem::path> rc(root.begin(), root.end());
  while (!rc.empty() && rc.back().empty()) rc.pop_back();
  while (!pc.empty() && pc.back().empty()) pc.pop_back();
  // An empty profile would otherwise match every path.
  if (rc.empty() || pc.size() < rc.size()) return std::string(path);
  for (size_t i = 0; i < rc.size(); ++i) {
    if (pc[i] != rc[i]) return std::string(path);
  }
  if (pc.size() == rc.size()) return "%USERPROFILE%";
  std::filesystem::path rest;
  for (size_t i = rc.size(); i < pc.size(); ++i) rest /= pc[i];
  return "%USERPROFILE%\\" + rest.string();
}

// Gives the lineage id if there is one and otherwise a text made from the scope, followed by the
// legacy ids. check_steps compares these with the record's repo_id by plain equality, so a change
// in how a text is spelled changes which kits are recognised.
engine_error::Result<std::vector<std::string>> repository_identity_texts(
    const restore_reader::RestoreReader& reader) {
  restore_reader::RepositoryIdentity identity =
      QS_TRY(restore_reader::describe_repository_identity(reader));
  std::vector<std::string> texts;
  if (identity.lineage_id) {
    texts.push_back(*identity.lineage_id);
  } else {
    std::string scope = restore_reader::format_repository_scope(reader);
    // Splits at the last "::", so an earlier one stays in the prefix. With HOME "/home/u", the
    // scope "a::/home/u/repo" becomes "a::%USERPROFILE%\repo". Without a separator, or with HOME
    // unset or empty, the scope is used as it is.
    size_t sep = scope.rfind("::");
    // The user's profile folder; on this platform the home folder stands for it.
    auto profile = platform::environment_variable("HOME");
    if (sep != std::string::npos && profile && !profile->empty()) {
      texts.push_back(scope.substr(0, sep) + "::" + abbreviate_profile_path(scope.substr(sep + 2), *profile));
    } else {
      texts.push_back(scope);
    }
  }
  for (auto& id : identity.legacy_repo_ids) texts.push_back(std::move(id));
  return texts;
}

EmergencyKitInspection inspect_emergency_kit(
    const restore_reader::RestoreReader& reader, uint32_t repo_version, bool encrypted,
    const std::optional<file_history::plan_records::FileHistoryDefinition>& plan) {
  store::RepositoryStore store = restore_reader::open_repository_store(reader);
  // Tested before the kit record is looked for, so a locked location is reported as locked and not
  // as unreadable or without a kit.
  if (!restore_reader::require_unlocked(reader).ok()) return outcome(S::locked, std::string(msg::locked));
  // Asking for existence first separates a kit that was never made from one whose record can't be
  // read.
  auto exists = store::repo_store::object_exists(store, k_kit_record_path);
  if (!exists.ok())
    return outcome(S::unreadable, util::fmt(msg::cannot_inspect, exists.error().to_string()));
  if (!exists.value()) return outcome(S::not_created, std::string(msg::not_created));
  auto bytes = read_kit_file_within_limit(store, k_kit_record_path, StoredBytes::no, k_kit_record_limit, "receipt");
  if (!bytes.ok()) return outcome(S::unreadable, util::fmt(msg::cannot_read, bytes.error().to_string()));
  // The view refers into bytes, which stays alive until the function returns. A parse failure
  // gives a fixed sentence without the parser's own error text.
  auto metadata = parse_recovery_kit_metadata(
      std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size()));
  if (!metadata.ok()) return outcome(S::corrupt, std::string(msg::not_json));
  // Identity texts are needed only for a record that parsed, and failing to get them is reported
  // as unreadable, since it says nothing against the kit.
  auto identity_texts = repository_identity_texts(reader);
  if (!identity_texts.ok())
    return outcome(S::unreadable, util::fmt(msg::identity_failed, identity_texts.error().to_string()));
  return check_kit_receipt(store, metadata.value(), identity_texts.value(), repo_version, encrypted, plan);
}

}  // namespace qs::recovery_kit
