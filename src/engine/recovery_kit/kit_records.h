// The records of a repository's recovery kit: the metadata document
// "recovery-kit/recovery-kit.json", the integrity receipts of the kit's artifacts, and the
// provenance of the stored standalone reader with the report of its self-test. The desktop
// application writes them; this program only reads them, and writes just the compact form of a
// self-test report, in memory, to hash it. Plain values; the readers keep no state, so any
// thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/reader.h"
#include "json/record.h"
#include "restore_reader/self_test_report.h"

namespace qs::recovery_kit {

struct RecoveryKitArtifactReceipt {
  std::string path;
  uint64_t size_bytes = 0;
  std::string blake3;

  bool operator==(const RecoveryKitArtifactReceipt&) const = default;
};

struct RecoveryKitReceipt {
  std::string algorithm;
  RecoveryKitArtifactReceipt readme;
  std::optional<RecoveryKitArtifactReceipt> definition;
  std::optional<RecoveryKitArtifactReceipt> restore_reader;
  std::optional<std::string> definition_fingerprint;

  bool operator==(const RecoveryKitReceipt&) const = default;
};

struct RecoveryKitReaderProvenance {
  std::string source;
  std::string reader_blake3;
  std::string self_test_report_blake3;
  restore_reader::RestoreReaderSelfTestReport self_test;

  bool operator==(const RecoveryKitReaderProvenance&) const = default;
};

struct RecoveryKitMetadata {
  uint32_t version = 0;
  std::string generated_at;
  uint32_t repo_version = 0;
  std::string repo_id;
  bool repo_encrypted = false;
  std::optional<std::string> definition_export_path;
  std::optional<std::string> restore_reader_path;
  std::optional<std::string> rescue_media_report_path;
  std::vector<std::string> platform_notes;
  std::optional<RecoveryKitReaderProvenance> restore_reader_provenance;
  std::optional<RecoveryKitReceipt> receipt;

  bool operator==(const RecoveryKitMetadata&) const = default;
};

const json::RecordDef<RecoveryKitArtifactReceipt>& json_record_def(const RecoveryKitArtifactReceipt*);
const json::RecordDef<RecoveryKitReceipt>& json_record_def(const RecoveryKitReceipt*);
const json::RecordDef<RecoveryKitReaderProvenance>& json_record_def(const RecoveryKitReaderProvenance*);
const json::RecordDef<RecoveryKitMetadata>& json_record_def(const RecoveryKitMetadata*);

// The whole content of "recovery-kit/recovery-kit.json": one record, then only JSON white space.
[[nodiscard]] engine_error::Result<RecoveryKitMetadata> parse_recovery_kit_metadata(
    std::string_view bytes);

// Record readers at the reader's position, keyed or positional form.
[[nodiscard]] engine_error::Result<RecoveryKitMetadata> deserialize_recovery_kit_metadata(
    json::Reader& r);
[[nodiscard]] engine_error::Result<RecoveryKitReceipt> deserialize_kit_receipt(json::Reader& r);
[[nodiscard]] engine_error::Result<RecoveryKitArtifactReceipt> deserialize_artifact_receipt(
    json::Reader& r);
[[nodiscard]] engine_error::Result<RecoveryKitReaderProvenance> deserialize_reader_provenance(
    json::Reader& r);
// A kit keeps a self-test report under stricter rules than the reader prints it with: a key
// that names no field fails the read.
[[nodiscard]] engine_error::Result<restore_reader::RestoreReaderSelfTestReport>
deserialize_self_test_report(json::Reader& r);
[[nodiscard]] engine_error::Result<restore_reader::RestoreReaderSelfTestCase>
deserialize_self_test_case(json::Reader& r);

// JSON null is none; any other value is read by the record reader.
[[nodiscard]] engine_error::Result<std::optional<RecoveryKitReceipt>>
deserialize_option_kit_receipt(json::Reader& r);
[[nodiscard]] engine_error::Result<std::optional<RecoveryKitArtifactReceipt>>
deserialize_option_artifact_receipt(json::Reader& r);
[[nodiscard]] engine_error::Result<std::optional<RecoveryKitReaderProvenance>>
deserialize_option_reader_provenance(json::Reader& r);

// The compact form whose BLAKE3 digest a kit records as `self_test_report_blake3`: built from the
// values, so the stored text's spacing, key order or escapes never change it.
std::string serialize_self_test_report_compact(
    const restore_reader::RestoreReaderSelfTestReport& report);
std::string serialize_self_test_case_compact(const restore_reader::RestoreReaderSelfTestCase& c);

}  // namespace qs::recovery_kit
