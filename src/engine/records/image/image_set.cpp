/*
 * Declares, for each record of the image set document, a table that ties JSON keys to struct
 * members, and offers readers built on those tables. The pointer parameter of a json_record_def
 * overload is unnamed and only selects the overload by type. A manifest's table leads to the
 * policy and backup tables, and a backup's table to the shadow and export report tables, so one
 * read of a manifest fills the whole tree. The order of a table's entries matters as much as their
 * keys, because positional arrays and the visit functions count by it.
 */
#include "records/image/image_set.h"

namespace qs::records::image_records {

using json::field;
using json::Presence;
using json::Strictness;

// Only `repo_managed` and `repo_relative_path` may be absent; as elements they stand before
// required ones, so an accepted positional report always has all sixteen.
const json::RecordDef<ExternalImageExportReport>& json_record_def(const ExternalImageExportReport*) {
  using E = ExternalImageExportReport;
  // An entry's place in this list is both its element position in a positional array and the
  // number that visit_external_image_export_report_field gives, so backup_id is 0 and warnings is
  // 15. Inserting an entry in the middle shifts all later ones. The table is a function-local
  // static: it is built on the first call, which C++ makes safe between threads, and the returned
  // reference stays valid afterwards.
  static const json::RecordDef<E> def{"ExternalImageExportReport", Strictness::lenient, {
      field<&E::backup_id>("backup_id", Presence::required),
      field<&E::output_path>("output_path", Presence::required),
      field<&E::repo_managed>("repo_managed", Presence::defaulted),
      field<&E::repo_relative_path>("repo_relative_path", Presence::defaulted_optional),
      field<&E::bytes_written>("bytes_written", Presence::required),
      field<&E::disk_count>("disk_count", Presence::required),
      field<&E::partition_count>("partition_count", Presence::required),
      field<&E::data_block_count>("data_block_count", Presence::required),
      field<&E::exported_data_bytes>("exported_data_bytes", Presence::required),
      field<&E::portable_artifact_plaintext>("portable_artifact_plaintext", Presence::required),
      field<&E::compression>("compression", Presence::required),
      field<&E::backup_type>("backup_type", Presence::required),
      field<&E::delta_index>("delta_index", Presence::required),
      field<&E::file_number>("file_number", Presence::required),
      field<&E::increment_number>("increment_number", Presence::required),
      field<&E::warnings>("warnings", Presence::required),
  }};
  return def;
}

// Both counts are required, so a zero has to be written out in the document. The zeros in the
// struct's initializers never stand in for a missing key of an accepted policy.
const json::RecordDef<ImageChainPolicy>& json_record_def(const ImageChainPolicy*) {
  using P = ImageChainPolicy;
  static const json::RecordDef<P> def{"ImageChainPolicy", Strictness::lenient, {
      field<&P::incrementals_before_differential>("incrementals_before_differential",
                                                  Presence::required),
      field<&P::differentials_before_full>("differentials_before_full", Presence::required),
  }};
  return def;
}

// `shadow_id` and `device_object` may be left out as keys but must stand as elements.
const json::RecordDef<VssShadowInfo>& json_record_def(const VssShadowInfo*) {
  using V = VssShadowInfo;
  static const json::RecordDef<V> def{"VssShadowInfo", Strictness::lenient, {
      field<&V::volume>("volume", Presence::required),
      field<&V::normalized_volume>("normalized_volume", Presence::required),
      field<&V::return_value>("return_value", Presence::required),
      field<&V::shadow_id>("shadow_id", Presence::optional),
      field<&V::device_object>("device_object", Presence::optional),
      field<&V::success>("success", Presence::required),
      field<&V::message>("message", Presence::required),
  }};
  return def;
}

// The last required entry, complete, is element 5, so a positional backup needs at least its first
// six elements, with dependency among them. The six entries after complete may be left off the
// end. Moving a required entry further down would make shorter arrays unreadable.
const json::RecordDef<ImageBackupRecord>& json_record_def(const ImageBackupRecord*) {
  using B = ImageBackupRecord;
  // A missing total_bytes, block_count or object_count reads as 0, which cannot be told from a
  // written 0. A missing capture_manifest_id or external_image_artifact stays an empty optional,
  // so code that needs to know whether one was given can test for it.
  static const json::RecordDef<B> def{"ImageBackupRecord", Strictness::lenient, {
      field<&B::id>("id", Presence::required),
      field<&B::set_id>("set_id", Presence::required),
      field<&B::kind>("kind", Presence::required),
      field<&B::sequence>("sequence", Presence::required),
      field<&B::dependency>("dependency", Presence::defaulted),
      field<&B::complete>("complete", Presence::required),
      field<&B::source_shadows>("source_shadows", Presence::defaulted),
      field<&B::capture_manifest_id>("capture_manifest_id", Presence::defaulted_optional),
      field<&B::total_bytes>("total_bytes", Presence::defaulted),
      field<&B::block_count>("block_count", Presence::defaulted),
      field<&B::object_count>("object_count", Presence::defaulted),
      field<&B::external_image_artifact>("external_image_artifact", Presence::defaulted_optional),
  }};
  return def;
}

// All six keys are required, so a set with no backups still needs an empty backups array. The
// version is stored as read and not compared with a supported number here, and both times stay
// plain strings that are not parsed as dates.
const json::RecordDef<ImageSetManifest>& json_record_def(const ImageSetManifest*) {
  using S = ImageSetManifest;
  static const json::RecordDef<S> def{"ImageSetManifest", Strictness::lenient, {
      field<&S::version>("version", Presence::required),
      field<&S::set_id>("set_id", Presence::required),
      field<&S::created_at>("created_at", Presence::required),
      field<&S::updated_at>("updated_at", Presence::required),
      field<&S::policy>("policy", Presence::required),
      field<&S::backups>("backups", Presence::required),
  }};
  return def;
}

// The number comes from the record's own table, so it follows any change of entry order. For
// example, "backup_id" gives 0 and "repo_managed" gives 2.
std::optional<size_t> visit_external_image_export_report_field(std::string_view key) {
  return record_field_number<ExternalImageExportReport>(key);
}
// Here "dependency" gives 4 and "complete" gives 5.
std::optional<size_t> visit_image_backup_record_field(std::string_view key) {
  return record_field_number<ImageBackupRecord>(key);
}
std::optional<size_t> visit_vss_shadow_info_field(std::string_view key) {
  return record_field_number<VssShadowInfo>(key);
}

// The caller owns the reader and can go on with it after this value, so this suits a report nested
// in a larger document.
engine_error::Result<ExternalImageExportReport> deserialize_external_image_export_report(
    json::Reader& r) {
  return json::read_one<ExternalImageExportReport>(r);
}
// This handles a value that is present but may be null. Leaving the key out altogether is a
// different case, which the defaulted_optional presence in the backup record's table covers.
engine_error::Result<std::optional<ExternalImageExportReport>>
deserialize_option_external_export_report(json::Reader& r) {
  return json::read_one<std::optional<ExternalImageExportReport>>(r);
}
engine_error::Result<ImageChainPolicy> deserialize_image_chain_policy(json::Reader& r) {
  return json::read_one<ImageChainPolicy>(r);
}
engine_error::Result<VssShadowInfo> deserialize_vss_shadow_info(json::Reader& r) {
  return json::read_one<VssShadowInfo>(r);
}
engine_error::Result<ImageBackupRecord> deserialize_image_backup_record(json::Reader& r) {
  return json::read_one<ImageBackupRecord>(r);
}
engine_error::Result<ImageSetManifest> deserialize_image_set_manifest(json::Reader& r) {
  return json::read_one<ImageSetManifest>(r);
}

// Works on text instead of a caller's reader, and is the entry point to use when the manifest is
// the entire input. With deserialize_image_set_manifest the caller would have to check for
// trailing text itself.
engine_error::Result<ImageSetManifest> parse_image_set_manifest(std::string_view bytes) {
  return json::parse_document<ImageSetManifest>(bytes);
}

}  // namespace qs::records::image_records
