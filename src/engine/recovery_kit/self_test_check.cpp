/*
 * Decides whether a recorded self-test vouches for a given restore reader. The checks run from the
 * reader's source and digest, through the report's identity and its two cases, to the digest of
 * the report itself, and the first failure ends the run with its sentence. The report is
 * serialized again for that last step, so the result depends on the compact writer's exact output.
 */
#include "recovery_kit/self_test_check.h"

#include <vector>

#include "hashing/blake3.h"
#include "util/format.h"
#include "util/version.h"

namespace qs::recovery_kit {

namespace {

// The identity this build's own self-test writes into its report.
constexpr std::string_view k_trusted_source = "bundled_self_tested";
constexpr std::string_view k_target = "Quorrelstone standalone restore-reader self-test fixture";
constexpr std::string_view k_product = "Quorrelstone Restore Reader";
// Follows the running build, so a report written by a build with another product version fails the
// identity check.
constexpr std::string_view k_version = util::k_product_version;
constexpr std::string_view k_os = "windows";
constexpr std::string_view k_arch = "x86_64";
constexpr uint32_t k_reader_repo_version = 2;

namespace msg {
constexpr std::string_view not_bound = "The restore-reader provenance does not bind these exact bytes.";
constexpr std::string_view identity =
    "The restore-reader self-test identity does not match this product build.";
constexpr std::string_view omitted = "The restore-reader self-test omitted the {} case.";
constexpr std::string_view not_proven =
    "The restore-reader self-test {} case did not prove restore and verification.";
constexpr std::string_view invalid = "The restore-reader self-test receipt is invalid.";
constexpr std::string_view hash_changed = "The restore-reader self-test receipt hash changed.";
}  // namespace msg

std::optional<std::string> check_case(
    const std::vector<restore_reader::RestoreReaderSelfTestCase>& cases, std::string_view name,
    bool encrypted) {
  const restore_reader::RestoreReaderSelfTestCase* found = nullptr;
  for (const auto& c : cases) {
    // The first case with the name decides; a later duplicate is not looked at.
    if (c.name == name) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return util::fmt(msg::omitted, name);
  const auto& c = *found;
  // The encryption flag must match the fixture and each count must be above zero: a case with 1
  // snapshot and 0 search hits is not proven, even if its verification completed.
  bool proven = c.encrypted == encrypted && c.snapshot_count > 0 && c.search_hits > 0 &&
                c.files_written > 0 && c.bytes_written > 0 && c.verify_complete;
  if (!proven) return util::fmt(msg::not_proven, name);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_self_test_identity(
    const restore_reader::RestoreReaderSelfTestReport& report) {
  // Exactly two cases, together with the two lookups by name below, means one of each and nothing
  // else. Two "plaintext" cases pass the count but then fail as an omitted "encrypted" case.
  bool same = report.target == k_target && report.product == k_product && report.version == k_version &&
              report.os == k_os && report.arch == k_arch &&
              report.reader_repo_version == k_reader_repo_version && report.passed &&
              report.cases.size() == 2;
  if (!same) return std::string(msg::identity);
  if (auto s = check_case(report.cases, "plaintext", false)) return s;
  if (auto s = check_case(report.cases, "encrypted", true)) return s;
  return std::nullopt;
}

engine_error::Result<std::string> self_test_report_bytes(
    const restore_reader::RestoreReaderSelfTestReport& report) {
  // The compact writer works on values held in memory and cannot fail.
  return serialize_self_test_report_compact(report);
}

std::optional<std::string> verify_reader_self_test_receipt(const RecoveryKitReaderProvenance& provenance,
                                                           std::string_view reader_digest) {
  // Ties the report to one reader: a report that passes in full still counts for nothing when the
  // digest recorded beside it is not that of the reader being checked.
  if (provenance.source != k_trusted_source || provenance.reader_blake3 != reader_digest) {
    return std::string(msg::not_bound);
  }
  if (auto s = check_self_test_identity(provenance.self_test)) return s;
  auto bytes = self_test_report_bytes(provenance.self_test);
  if (!bytes.ok()) return std::string(msg::invalid);
  // Catches edits the earlier rules let through, such as a count changed from 3 to 5, which is
  // still above zero. A change in the compact form's field order or spelling would also make
  // digests recorded before it fail here.
  if (hashing::blake3_hex(bytes.value()) != provenance.self_test_report_blake3) {
    return std::string(msg::hash_changed);
  }
  return std::nullopt;
}

}  // namespace qs::recovery_kit
