/*
 * Maps the recovery kit's records to and from JSON by means of static field tables. A table names
 * a record's JSON keys, ties them to struct members and says which must be present; the generic
 * json functions use it for both reading and writing. The four kit records expose their tables as
 * json_record_def overloads, while the self-test report goes through private codecs that nest:
 * report, case list, case. The functions at the end are thin entry points that pick a table or
 * codec, and a failed read comes back as an error in the Result.
 */
#include "recovery_kit/kit_records.h"

#include "json/writer.h"

namespace qs::recovery_kit {

using json::field;
using json::Presence;
using json::Strictness;

namespace {

// The same table serves reading and the compact text that gets hashed, so adding, renaming or
// dropping a field here changes the digest computed for reports that kits have already recorded.
// Being strict, it also rejects a case that carries an extra key.
const json::RecordDef<restore_reader::RestoreReaderSelfTestCase>& kit_case_def() {
  using C = restore_reader::RestoreReaderSelfTestCase;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid; C++ makes this initialization thread-safe.
  static const json::RecordDef<C> def{"RestoreReaderSelfTestCase", Strictness::strict, {
      field<&C::name>("name", Presence::required),
      field<&C::encrypted>("encrypted", Presence::required),
      field<&C::snapshot_count>("snapshot_count", Presence::required),
      field<&C::search_hits>("search_hits", Presence::required),
      field<&C::files_written>("files_written", Presence::required),
      field<&C::bytes_written>("bytes_written", Presence::required),
      field<&C::verify_complete>("verify_complete", Presence::required),
  }};
  return def;
}

// Named explicitly by its users instead of being found through a json_record_def overload, so the
// kit's strict table applies just where this codec is asked for.
struct KitCaseCodec {
  static bool read(json::Reader& r, restore_reader::RestoreReaderSelfTestCase& out) {
    return json::read_record(r, out, kit_case_def());
  }
  static void write(json::Writer& w, const restore_reader::RestoreReaderSelfTestCase& c) {
    json::write_record(w, c, kit_case_def());
  }
};

struct KitCaseListCodec {
  static bool read(json::Reader& r, std::vector<restore_reader::RestoreReaderSelfTestCase>& out) {
    // Drops whatever the caller's vector held, so the result is the list from the JSON and not old
    // cases followed by new ones.
    out.clear();
    return json::read_list(r, out,
                           [](json::Reader& rr, restore_reader::RestoreReaderSelfTestCase& v) {
                             return KitCaseCodec::read(rr, v);
                           });
  }
  static void write(json::Writer& w,
                    const std::vector<restore_reader::RestoreReaderSelfTestCase>& cases) {
    // With no cases the loop adds nothing and an empty array is written, so the key still has a
    // value in the hashed text.
    w.begin_array();
    for (const auto& c : cases) KitCaseCodec::write(w, c);
    w.end_array();
  }
};

// Naming KitCaseListCodec for `cases` carries the strict rules down into the elements. As with the
// case table, a change of fields here alters the compact text and with it the digest.
const json::RecordDef<restore_reader::RestoreReaderSelfTestReport>& kit_report_def() {
  using R = restore_reader::RestoreReaderSelfTestReport;
  static const json::RecordDef<R> def{"RestoreReaderSelfTestReport", Strictness::strict, {
      field<&R::target>("target", Presence::required),
      field<&R::product>("product", Presence::required),
      field<&R::version>("version", Presence::required),
      field<&R::os>("os", Presence::required),
      field<&R::arch>("arch", Presence::required),
      field<&R::passed>("passed", Presence::required),
      field<&R::reader_repo_version>("reader_repo_version", Presence::required),
      field<&R::cases, KitCaseListCodec>("cases", Presence::required),
  }};
  return def;
}

struct KitReportCodec {
  static bool read(json::Reader& r, restore_reader::RestoreReaderSelfTestReport& out) {
    return json::read_record(r, out, kit_report_def());
  }
  static void write(json::Writer& w, const restore_reader::RestoreReaderSelfTestReport& report) {
    json::write_record(w, report, kit_report_def());
  }
};

// Turns a codec's bool-and-out-parameter style into a Result. On false the error is taken out of
// the reader, and the partly filled value is dropped, so callers never see half a record.
template <class T>
engine_error::Result<T> read_with(json::Reader& r, bool (*read)(json::Reader&, T&)) {
  T out{};
  if (!read(r, out)) return r.take_error();
  return out;
}

}  // namespace

// The unnamed pointer parameter only selects the overload by type and is never dereferenced, so a
// null pointer will do. The size and digest described here are those that read_receipted_artifact
// compares with the bytes it has read.
const json::RecordDef<RecoveryKitArtifactReceipt>& json_record_def(const RecoveryKitArtifactReceipt*) {
  using A = RecoveryKitArtifactReceipt;
  static const json::RecordDef<A> def{"RecoveryKitArtifactReceipt", Strictness::lenient, {
      field<&A::path>("path", Presence::required),
      field<&A::size_bytes>("size_bytes", Presence::required),
      field<&A::blake3>("blake3", Presence::required),
  }};
  return def;
}

// The readme is the one artifact a receipt must have. The definition and the reader may be absent,
// but check_artifact_layout then expects the matching path in the metadata to be absent too.
const json::RecordDef<RecoveryKitReceipt>& json_record_def(const RecoveryKitReceipt*) {
  using K = RecoveryKitReceipt;
  static const json::RecordDef<K> def{"RecoveryKitReceipt", Strictness::lenient, {
      field<&K::algorithm>("algorithm", Presence::required),
      field<&K::readme>("readme", Presence::required),
      field<&K::definition>("definition", Presence::optional),
      field<&K::restore_reader>("restore_reader", Presence::optional),
      field<&K::definition_fingerprint>("definition_fingerprint", Presence::optional),
  }};
  return def;
}

// Strict, unlike the receipts and the metadata around it. KitReportCodec has to be named for
// `self_test`: it is what puts the nested report under the kit's own tables.
const json::RecordDef<RecoveryKitReaderProvenance>& json_record_def(const RecoveryKitReaderProvenance*) {
  using P = RecoveryKitReaderProvenance;
  static const json::RecordDef<P> def{"RecoveryKitReaderProvenance", Strictness::strict, {
      field<&P::source>("source", Presence::required),
      field<&P::reader_blake3>("reader_blake3", Presence::required),
      field<&P::self_test_report_blake3>("self_test_report_blake3", Presence::required),
      field<&P::self_test, KitReportCodec>("self_test", Presence::required),
  }};
  return def;
}

// Strictness is set table by table, so the lenient setting here does not loosen the provenance
// record nested in it. A kit without provenance or receipt still parses; both then stay empty, and
// callers must test them before use.
const json::RecordDef<RecoveryKitMetadata>& json_record_def(const RecoveryKitMetadata*) {
  using M = RecoveryKitMetadata;
  static const json::RecordDef<M> def{"RecoveryKitMetadata", Strictness::lenient, {
      field<&M::version>("version", Presence::required),
      field<&M::generated_at>("generated_at", Presence::required),
      field<&M::repo_version>("repo_version", Presence::required),
      field<&M::repo_id>("repo_id", Presence::required),
      field<&M::repo_encrypted>("repo_encrypted", Presence::required),
      field<&M::definition_export_path>("definition_export_path", Presence::optional),
      field<&M::restore_reader_path>("restore_reader_path", Presence::optional),
      field<&M::rescue_media_report_path>("rescue_media_report_path", Presence::optional),
      field<&M::platform_notes>("platform_notes", Presence::required),
      field<&M::restore_reader_provenance>("restore_reader_provenance", Presence::defaulted_optional),
      field<&M::receipt>("receipt", Presence::defaulted_optional),
  }};
  return def;
}

engine_error::Result<RecoveryKitMetadata> parse_recovery_kit_metadata(std::string_view bytes) {
  return json::parse_document<RecoveryKitMetadata>(bytes);
}

engine_error::Result<RecoveryKitMetadata> deserialize_recovery_kit_metadata(json::Reader& r) {
  return json::read_one<RecoveryKitMetadata>(r);
}
engine_error::Result<RecoveryKitReceipt> deserialize_kit_receipt(json::Reader& r) {
  return json::read_one<RecoveryKitReceipt>(r);
}
engine_error::Result<RecoveryKitArtifactReceipt> deserialize_artifact_receipt(json::Reader& r) {
  return json::read_one<RecoveryKitArtifactReceipt>(r);
}
engine_error::Result<RecoveryKitReaderProvenance> deserialize_reader_provenance(json::Reader& r) {
  return json::read_one<RecoveryKitReaderProvenance>(r);
}
engine_error::Result<restore_reader::RestoreReaderSelfTestReport> deserialize_self_test_report(
    json::Reader& r) {
  // The static member function converts to the plain function pointer that read_with takes; the
  // self-test types have no json_record_def overload here for read_one to use.
  return read_with<restore_reader::RestoreReaderSelfTestReport>(r, &KitReportCodec::read);
}
engine_error::Result<restore_reader::RestoreReaderSelfTestCase> deserialize_self_test_case(
    json::Reader& r) {
  return read_with<restore_reader::RestoreReaderSelfTestCase>(r, &KitCaseCodec::read);
}

engine_error::Result<std::optional<RecoveryKitReceipt>> deserialize_option_kit_receipt(
    json::Reader& r) {
  return json::read_one<std::optional<RecoveryKitReceipt>>(r);
}
engine_error::Result<std::optional<RecoveryKitArtifactReceipt>> deserialize_option_artifact_receipt(
    json::Reader& r) {
  return json::read_one<std::optional<RecoveryKitArtifactReceipt>>(r);
}
engine_error::Result<std::optional<RecoveryKitReaderProvenance>>
deserialize_option_reader_provenance(json::Reader& r) {
  return json::read_one<std::optional<RecoveryKitReaderProvenance>>(r);
}

// Hashing depends on this exact text, so both the layout and the codec must stay as they are for
// recorded digests to match.
std::string serialize_self_test_report_compact(
    const restore_reader::RestoreReaderSelfTestReport& report) {
  json::Writer w(json::Layout::compact);
  KitReportCodec::write(w, report);
  return w.take();
}

// Uses the codec that also writes the elements of a report's `cases`, so one case has the same
// fields here as inside the report.
std::string serialize_self_test_case_compact(const restore_reader::RestoreReaderSelfTestCase& c) {
  json::Writer w(json::Layout::compact);
  KitCaseCodec::write(w, c);
  return w.take();
}

}  // namespace qs::recovery_kit
