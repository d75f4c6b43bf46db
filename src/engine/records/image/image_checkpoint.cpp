/*
 * Declares how two capture records map to JSON and reads them from text. Each json_record_def
 * overload pairs member pointers with key names, and the readers below name only a type, leaving
 * the walk to the json templates driven by that declaration. The deserialize functions take one
 * value from a reader that the caller already holds, while the parse functions take the bytes of a
 * whole document. Failures come back in the Result.
 */
#include "records/image/image_checkpoint.h"

namespace qs::records::image_records {

using json::field;
using json::Presence;
using json::Strictness;

// `completed_at` and `error` may be left out as keys but must stand as elements; since `error`
// comes last, an accepted positional checkpoint holds all 26 elements.
const json::RecordDef<ImageCaptureCheckpoint>& json_record_def(const ImageCaptureCheckpoint*) {
  using C = ImageCaptureCheckpoint;
  // The order of this list is part of the format: a positional array is matched to it element by
  // element, so moving or inserting an entry changes what existing arrays mean. Keys are given as
  // text apart from the member pointers, so renaming a member leaves the JSON key alone. The
  // static is built on the first call, once even when threads race, and the returned reference
  // stays good afterwards.
  static const json::RecordDef<C> def{"ImageCaptureCheckpoint", Strictness::lenient, {
      field<&C::version>("version", Presence::required),
      field<&C::backup_id>("backup_id", Presence::required),
      field<&C::set_id>("set_id", Presence::required),
      field<&C::sequence>("sequence", Presence::required),
      field<&C::created_at>("created_at", Presence::required),
      field<&C::updated_at>("updated_at", Presence::required),
      field<&C::completed_at>("completed_at", Presence::optional),
      field<&C::complete>("complete", Presence::required),
      field<&C::source_platform>("source_platform", Presence::required),
      field<&C::kind>("kind", Presence::defaulted),
      field<&C::block_size_bytes>("block_size_bytes", Presence::required),
      field<&C::total_partitions, json::UsizeCodec>("total_partitions", Presence::required),
      field<&C::partitions>("partitions", Presence::required),
      field<&C::total_bytes>("total_bytes", Presence::required),
      field<&C::block_count>("block_count", Presence::required),
      field<&C::object_count>("object_count", Presence::required),
      field<&C::stored_objects, json::UsizeCodec>("stored_objects", Presence::required),
      field<&C::reused_objects, json::UsizeCodec>("reused_objects", Presence::required),
      field<&C::write_attempts>("write_attempts", Presence::required),
      field<&C::write_retries>("write_retries", Presence::required),
      field<&C::excluded_ranges>("excluded_ranges", Presence::defaulted),
      field<&C::change_tracking>("change_tracking", Presence::defaulted),
      field<&C::parent_id>("parent_id", Presence::defaulted_optional),
      field<&C::base_full_id>("base_full_id", Presence::defaulted_optional),
      field<&C::required_base_ids>("required_base_ids", Presence::defaulted),
      field<&C::error>("error", Presence::optional),
  }};
  return def;
}

// The pointer parameter has no name and is never read; its type alone selects the overload, so
// callers can pass a typed null.
const json::RecordDef<ImageCheckpointBlockDelta>& json_record_def(const ImageCheckpointBlockDelta*) {
  using D = ImageCheckpointBlockDelta;
  // Although `volume` may be missing as a key, `blocks` is required and comes last, so an accepted
  // positional delta holds all seven elements, with `volume` at the third.
  static const json::RecordDef<D> def{"ImageCheckpointBlockDelta", Strictness::lenient, {
      field<&D::partition_id>("partition_id", Presence::required),
      field<&D::disk_id>("disk_id", Presence::required),
      field<&D::volume>("volume", Presence::defaulted_optional),
      field<&D::role>("role", Presence::required),
      field<&D::size_bytes>("size_bytes", Presence::required),
      field<&D::block_size_bytes>("block_size_bytes", Presence::required),
      field<&D::blocks>("blocks", Presence::required),
  }};
  return def;
}

// Leaves the reader just after the value, so the caller can go on with whatever encloses it.
engine_error::Result<ImageCaptureCheckpoint> deserialize_image_capture_checkpoint(json::Reader& r) {
  return json::read_one<ImageCaptureCheckpoint>(r);
}
engine_error::Result<ImageCheckpointBlockDelta> deserialize_image_checkpoint_block_delta(
    json::Reader& r) {
  return json::read_one<ImageCheckpointBlockDelta>(r);
}

engine_error::Result<ImageCaptureCheckpoint> parse_image_capture_checkpoint(
    std::string_view bytes) {
  return json::parse_document<ImageCaptureCheckpoint>(bytes);
}

// The vector type makes the top-level value an array, so a lone delta object is not accepted in
// its place. Each element is read through the delta declaration above.
engine_error::Result<std::vector<ImageCheckpointBlockDelta>> parse_image_checkpoint_block_deltas(
    std::string_view bytes) {
  return json::parse_document<std::vector<ImageCheckpointBlockDelta>>(bytes);
}

}  // namespace qs::records::image_records
