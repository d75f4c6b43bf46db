#include "recovery_kit/self_test_check.h"

#include <vector>

#include "hashing/blake3.h"
#include "util/format.h"
#include "util/version.h"

namespace qs::recovery_kit {

namespace {

// The identity this build's own self-test writes into its report.
constexpr std::string_view kTrustedSource = "bundled_self_tested";
constexpr std::string_view kTarget = "Quorrelstone standalone restore-reader self-test fixture";
constexpr std::string_view kProduct = "Quorrelstone Restore Reader";
constexpr std::string_view kVersion = util::k_product_version;
constexpr std::string_view kOs = "windows";
constexpr std::string_view kArch = "x86_64";
constexpr uint32_t kReaderRepoVersion = 2;

constexpr std::string_view kNotBound = "The restore-reader provenance does not bind these exact bytes.";
constexpr std::string_view kIdentity =
    "The restore-reader self-test identity does not match this product build.";
constexpr std::string_view kOmitted = "The restore-reader self-test omitted the {} case.";
constexpr std::string_view kNotProven =
    "The restore-reader self-test {} case did not prove restore and verification.";
constexpr std::string_view kInvalid = "The restore-reader self-test receipt is invalid.";
constexpr std::string_view kHashChanged = "The restore-reader self-test receipt hash changed.";

std::optional<std::string> check_case(
    const std::vector<restore_reader::RestoreReaderSelfTestCase>& cases, std::string_view name,
    bool encrypted) {
  const restore_reader::RestoreReaderSelfTestCase* found = nullptr;
  for (const auto& c : cases) {
    if (c.name == name) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return util::fmt(kOmitted, name);
  const auto& c = *found;
  bool proven = c.encrypted == encrypted && c.snapshot_count > 0 && c.search_hits > 0 &&
                c.files_written > 0 && c.bytes_written > 0 && c.verify_complete;
  if (!proven) return util::fmt(kNotProven, name);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_self_test_identity(
    const restore_reader::RestoreReaderSelfTestReport& report) {
  bool same = report.target == kTarget && report.product == kProduct && report.version == kVersion &&
              report.os == kOs && report.arch == kArch &&
              report.reader_repo_version == kReaderRepoVersion && report.passed &&
              report.cases.size() == 2;
  if (!same) return std::string(kIdentity);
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
  if (provenance.source != kTrustedSource || provenance.reader_blake3 != reader_digest) {
    return std::string(kNotBound);
  }
  if (auto s = check_self_test_identity(provenance.self_test)) return s;
  auto bytes = self_test_report_bytes(provenance.self_test);
  if (!bytes.ok()) return std::string(kInvalid);
  if (hashing::blake3_hex(bytes.value()) != provenance.self_test_report_blake3) {
    return std::string(kHashChanged);
  }
  return std::nullopt;
}

}  // namespace qs::recovery_kit
