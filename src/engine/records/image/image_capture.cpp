/*
 * Declares how the image capture records map to JSON, as static tables that the shared json reader
 * walks. Each record or enum type has one overload that returns its table, and a nested field,
 * such as the blocks of a partition, is handled by the table of its own type. The deserialize
 * functions and the manifest parser only name a type and let the reader find the table. Changing a
 * key, its presence or its place in a table therefore changes the accepted document format.
 */
#include "records/image/image_capture.h"

namespace qs::records::image_records {

using json::field;
using json::Presence;
using json::Strictness;

// Only the reason differs from a value-initialised report: both flags stay false, source and
// fallback stay disabled, the counters stay zero and the lists empty. Because of that text, a
// default report does not compare equal to ImageChangeTrackingReport{}. ImageCaptureManifest uses
// this as the initial value of its change_tracking member.
ImageChangeTrackingReport make_default_change_tracking_report() {
  ImageChangeTrackingReport report;
  report.fallback_reason = "system-image change tracking was not requested";
  return report;
}

// The unnamed pointer only selects the overload by its type and is never read, so callers may pass
// null. The table is a function-local static: it is built once, on the first call, even when
// threads race, and the returned reference stays valid afterwards.
const json::EnumDef<ImageBackupKind>& json_enum_def(const ImageBackupKind*) {
  using K = ImageBackupKind;
  // The mapping is written twice, word to value and then value to word. A new kind must be added
  // to both lists, or it would work in one direction only.
  static const json::EnumDef<K> def{
      "ImageBackupKind",
      {{"full", K::full}, {"differential", K::differential}, {"incremental", K::incremental}},
      {{K::full, "full"}, {K::differential, "differential"}, {K::incremental, "incremental"}}};
  return def;
}

const json::EnumDef<CaptureConsistency>& json_enum_def(const CaptureConsistency*) {
  using C = CaptureConsistency;
  static const json::EnumDef<C> def{
      "CaptureConsistency",
      {{"crash_consistent", C::crash_consistent}, {"quiesced", C::quiesced}},
      {{C::crash_consistent, "crash_consistent"}, {C::quiesced, "quiesced"}}};
  return def;
}

const json::EnumDef<ChangeTrackingSource>& json_enum_def(const ChangeTrackingSource*) {
  using S = ChangeTrackingSource;
  // The long word is part of the stored format, so renaming the enumerator must not change the
  // string.
  static const json::EnumDef<S> def{
      "ChangeTrackingSource",
      {{"disabled", S::disabled},
       {"ntfs_usn_journal_and_extent_hints", S::ntfs_usn_journal_and_extent_hints}},
      {{S::disabled, "disabled"},
       {S::ntfs_usn_journal_and_extent_hints, "ntfs_usn_journal_and_extent_hints"}}};
  return def;
}

const json::EnumDef<ChangeTrackingFallback>& json_enum_def(const ChangeTrackingFallback*) {
  using F = ChangeTrackingFallback;
  // "disabled" and "none" are separate values and do not compare equal. A report left at its
  // initial values holds disabled.
  static const json::EnumDef<F> def{
      "ChangeTrackingFallback",
      {{"disabled", F::disabled},
       {"none", F::none},
       {"current_block_comparison", F::current_block_comparison}},
      {{F::disabled, "disabled"},
       {F::none, "none"},
       {F::current_block_comparison, "current_block_comparison"}}};
  return def;
}

// Every key may be absent; in the positional form every element may be left off the end.
const json::RecordDef<ImageDependencyIdentity>& json_record_def(const ImageDependencyIdentity*) {
  using D = ImageDependencyIdentity;
  // A document that spells out sequence 0 with no ids gives the same value as an empty one, so
  // is_recorded() answers false for both.
  static const json::RecordDef<D> def{"ImageDependencyIdentity", Strictness::lenient, {
      field<&D::sequence>("sequence", Presence::defaulted),
      field<&D::parent_id>("parent_id", Presence::defaulted_optional),
      field<&D::base_full_id>("base_full_id", Presence::defaulted_optional),
      field<&D::required_base_ids>("required_base_ids", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<ImageExcludedRange>& json_record_def(const ImageExcludedRange*) {
  using E = ImageExcludedRange;
  // A missing key is refused rather than read as the struct's initial zero or empty text, which
  // could pass for a real range at offset 0.
  static const json::RecordDef<E> def{"ImageExcludedRange", Strictness::lenient, {
      field<&E::partition_id>("partition_id", Presence::required),
      field<&E::offset_bytes>("offset_bytes", Presence::required),
      field<&E::size_bytes>("size_bytes", Presence::required),
      field<&E::reason>("reason", Presence::required),
  }};
  return def;
}

// `fallback_reason` may be left out as a key, but the positional form holds all 17 elements.
const json::RecordDef<ImageChangeTrackingReport>& json_record_def(const ImageChangeTrackingReport*) {
  using C = ImageChangeTrackingReport;
  // Order matters in the positional form: source is the third element and fallback the fourth, so
  // a field inserted between them would shift all that follow. The block and byte counters are
  // read independently, and nothing here checks that they agree.
  static const json::RecordDef<C> def{"ImageChangeTrackingReport", Strictness::lenient, {
      field<&C::enabled>("enabled", Presence::required),
      field<&C::active>("active", Presence::required),
      field<&C::source>("source", Presence::required),
      field<&C::fallback>("fallback", Presence::required),
      field<&C::fallback_reason>("fallback_reason", Presence::optional),
      field<&C::total_image_blocks>("total_image_blocks", Presence::required),
      field<&C::total_image_bytes>("total_image_bytes", Presence::required),
      field<&C::candidate_changed_blocks>("candidate_changed_blocks", Presence::required),
      field<&C::candidate_changed_bytes>("candidate_changed_bytes", Presence::required),
      field<&C::blocks_read_for_fallback>("blocks_read_for_fallback", Presence::required),
      field<&C::bytes_read_for_fallback>("bytes_read_for_fallback", Presence::required),
      field<&C::unchanged_blocks_skipped_before_source_reads>(
          "unchanged_blocks_skipped_before_source_reads", Presence::required),
      field<&C::unchanged_bytes_skipped_before_source_reads>(
          "unchanged_bytes_skipped_before_source_reads", Presence::required),
      field<&C::changed_blocks_stored>("changed_blocks_stored", Presence::required),
      field<&C::reused_unchanged_blocks>("reused_unchanged_blocks", Presence::required),
      field<&C::fallback_partitions>("fallback_partitions", Presence::required),
      field<&C::warnings>("warnings", Presence::required),
  }};
  return def;
}

const json::RecordDef<ImageBlockRef>& json_record_def(const ImageBlockRef*) {
  using B = ImageBlockRef;
  // In the positional form, [3, 12288, 4096, "ab"] gives ordinal 3, offset 12288, size 4096 and
  // hash "ab". Swapping two numeric fields here would still parse, but with their meanings
  // exchanged.
  static const json::RecordDef<B> def{"ImageBlockRef", Strictness::lenient, {
      field<&B::ordinal>("ordinal", Presence::required),
      field<&B::offset_bytes>("offset_bytes", Presence::required),
      field<&B::size_bytes>("size_bytes", Presence::required),
      field<&B::hash>("hash", Presence::required),
  }};
  return def;
}

// `volume` may be left out as a key but must stand as an element (null for none).
const json::RecordDef<ImagePartitionCapture>& json_record_def(const ImagePartitionCapture*) {
  using P = ImagePartitionCapture;
  // The reader does not compare block_size_bytes with the size_bytes of the single blocks, nor
  // their sum with the partition's size. The blocks keep their document order, which equality
  // depends on.
  static const json::RecordDef<P> def{"ImagePartitionCapture", Strictness::lenient, {
      field<&P::partition_id>("partition_id", Presence::required),
      field<&P::disk_id>("disk_id", Presence::required),
      field<&P::volume>("volume", Presence::optional),
      field<&P::role>("role", Presence::required),
      field<&P::size_bytes>("size_bytes", Presence::required),
      field<&P::block_size_bytes>("block_size_bytes", Presence::required),
      field<&P::blocks>("blocks", Presence::required),
  }};
  return def;
}

const json::RecordDef<ImageCaptureManifest>& json_record_def(const ImageCaptureManifest*) {
  using M = ImageCaptureManifest;
  // Four keys may be absent: dependency then counts as not recorded, excluded_ranges is empty,
  // consistency is crash_consistent and change_tracking is the default report. A manifest that
  // says nothing about consistency is thus never taken for a quiesced one.
  static const json::RecordDef<M> def{"ImageCaptureManifest", Strictness::lenient, {
      field<&M::version>("version", Presence::required),
      field<&M::backup_id>("backup_id", Presence::required),
      field<&M::set_id>("set_id", Presence::required),
      field<&M::kind>("kind", Presence::required),
      field<&M::dependency>("dependency", Presence::defaulted),
      field<&M::created_at>("created_at", Presence::required),
      field<&M::source_platform>("source_platform", Presence::required),
      field<&M::disks>("disks", Presence::required),
      field<&M::partitions>("partitions", Presence::required),
      field<&M::total_bytes>("total_bytes", Presence::required),
      field<&M::block_count>("block_count", Presence::required),
      field<&M::object_count>("object_count", Presence::required),
      field<&M::excluded_ranges>("excluded_ranges", Presence::defaulted),
      field<&M::consistency>("consistency", Presence::defaulted),
      field<&M::change_tracking>("change_tracking", Presence::defaulted),
  }};
  return def;
}

std::string_view image_backup_kind_name(ImageBackupKind kind) {
  // The cast is needed because a bare nullptr would fit all four json_enum_def overloads equally
  // and the call would be ambiguous.
  return json_enum_def(static_cast<const ImageBackupKind*>(nullptr)).word(kind);
}

// The template argument alone decides which table read_one uses; the same holds for the functions
// below.
engine_error::Result<ImageDependencyIdentity> deserialize_image_dependency_identity(
    json::Reader& r) {
  return json::read_one<ImageDependencyIdentity>(r);
}
engine_error::Result<ImageExcludedRange> deserialize_image_excluded_range(json::Reader& r) {
  return json::read_one<ImageExcludedRange>(r);
}
engine_error::Result<ImageChangeTrackingReport> deserialize_image_change_tracking_report(
    json::Reader& r) {
  return json::read_one<ImageChangeTrackingReport>(r);
}
engine_error::Result<ImageBlockRef> deserialize_image_block_ref(json::Reader& r) {
  return json::read_one<ImageBlockRef>(r);
}
engine_error::Result<ImagePartitionCapture> deserialize_image_partition_capture(json::Reader& r) {
  return json::read_one<ImagePartitionCapture>(r);
}
// Takes a manifest from a reader the caller already holds, so the caller decides what may follow
// it.
engine_error::Result<ImageCaptureManifest> deserialize_image_capture_manifest(json::Reader& r) {
  return json::read_one<ImageCaptureManifest>(r);
}
// Enums go through the same read_one call as records, but are described by json_enum_def instead
// of json_record_def.
engine_error::Result<ImageBackupKind> deserialize_image_backup_kind(json::Reader& r) {
  return json::read_one<ImageBackupKind>(r);
}
engine_error::Result<CaptureConsistency> deserialize_capture_consistency(json::Reader& r) {
  return json::read_one<CaptureConsistency>(r);
}
engine_error::Result<ChangeTrackingSource> deserialize_change_tracking_source(json::Reader& r) {
  return json::read_one<ChangeTrackingSource>(r);
}
engine_error::Result<ChangeTrackingFallback> deserialize_change_tracking_fallback(json::Reader& r) {
  return json::read_one<ChangeTrackingFallback>(r);
}

// Starts from the raw text instead of an existing reader, so anything but white space after the
// manifest makes it fail.
engine_error::Result<ImageCaptureManifest> parse_image_capture_manifest(std::string_view bytes) {
  return json::parse_document<ImageCaptureManifest>(bytes);
}

}  // namespace qs::records::image_records
