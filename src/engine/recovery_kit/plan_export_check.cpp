/*
 * Reduces a backup plan to a canonical form and hashes it, so that a stored export can be compared
 * with the fingerprint recorded for it. Exporting a plan returns the text and its fingerprint
 * together; checking parses such text, recomputes the fingerprint and compares. Both directions go
 * through the same fingerprint function, so a change to its canonical form makes fingerprints
 * recorded earlier stop matching.
 */
#include "recovery_kit/plan_export_check.h"

#include "file_history/plan_export.h"
#include "hashing/blake3.h"
#include "file_history/plan_export_records.h"

namespace qs::recovery_kit {

namespace {

namespace msg {
constexpr std::string_view not_json = "The stored backup-plan export is not valid JSON.";
constexpr std::string_view unsupported = "The stored backup-plan export has an unsupported format.";
constexpr std::string_view no_fingerprint = "The stored backup-plan export could not be fingerprinted.";
constexpr std::string_view mismatch = "The stored backup-plan export does not match its semantic receipt.";
}  // namespace msg

}  // namespace

engine_error::Result<std::string> fingerprint_plan_definition(
    const file_history::plan_records::FileHistoryDefinition& d) {
  file_history::plan_records::FileHistoryDefinition canonical =
      file_history::build_definition_export(file_history::scrub_definition_for_export(d))
          .definition;
  // The plan's own recovery status and edit time say nothing about what the plan does.
  canonical.setup_profile = file_history::plan_records::DestinationSetupProfile{};
  canonical.updated_at.reset();
  std::string bytes;
  bytes.reserve(128);
  file_history::plan_records::serialize_file_history_definition(bytes, canonical);
  return hashing::blake3_hex(bytes);
}

std::optional<std::string> check_plan_export(std::string_view export_bytes, std::string_view fingerprint) {
  auto file = file_history::plan_records::parse_file_history_definition_file(export_bytes);
  if (!file.ok()) return std::string(msg::not_json);
  // Tested before hashing, so an export of another format or version is reported as unsupported
  // and not as a mismatch.
  if (file.value().format != file_history::plan_records::k_definition_export_format ||
      file.value().version != file_history::plan_records::k_definition_export_version) {
    return std::string(msg::unsupported);
  }
  auto computed = fingerprint_plan_definition(file.value().definition);
  if (!computed.ok()) return std::string(msg::no_fingerprint);
  // Compared as text, so the expected fingerprint must be spelled exactly as blake3_hex writes it.
  if (computed.value() != fingerprint) return std::string(msg::mismatch);
  return std::nullopt;
}

engine_error::Result<CurrentPlanExport> export_current_plan(
    file_history::plan_records::FileHistoryDefinition d) {
  file_history::plan_records::FileHistoryDefinitionFile file =
      file_history::build_definition_export(
          file_history::scrub_definition_for_export(std::move(d)));
  CurrentPlanExport out;
  // Taken from the already scrubbed definition, the same one a later check parses back out of the
  // text. It is not a hash of export_text, which also carries the format and version.
  out.fingerprint = QS_TRY(fingerprint_plan_definition(file.definition));
  out.export_text.reserve(128);
  file_history::plan_records::serialize_file_history_definition_file(out.export_text, file);
  return out;
}

}  // namespace qs::recovery_kit
