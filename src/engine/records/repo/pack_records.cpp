/*
 * Defines the JSON form of pack trailers, pack index shards and the blob references in them. Field
 * tables drive the generic reader, with one custom codec that lets a required blob's hash refer to
 * the reader's text instead of copying it. Such a reference can later be turned into an owning
 * `BlobRef`. Some readers continue on a reader the caller already holds, while the parse functions
 * take a whole document as bytes.
 */
#include "records/repo/pack_records.h"

namespace qs::records::repo_records {

using json::field;
using json::Presence;
using json::Strictness;

// These capitalised names differ from the lower-case `zstd` and `none` of the JSON table, so the
// two are not interchangeable. A value other than `Zstd` gives `None`.
std::string_view blob_compression_name(BlobCompression c) {
  return c == BlobCompression::Zstd ? "Zstd" : "None";
}

BlobRef RequiredBlobRef::to_blob_ref() const {
  // The hash is copied into a string of its own, so the result does not depend on the text the
  // hash may have been borrowed from. The values are given by position and must follow the order
  // of the members in `BlobRef`.
  return BlobRef{std::string(hash.view()), offset, len, uncompressed_len, compression,
                 frame_file_offset, frame_len};
}

bool BorrowedTextCodec::read(json::Reader& r, BorrowedText& out) {
  int c = r.skip_ws();
  // A negative value means the input ended before a value began, which is reported apart from a
  // value of the wrong type.
  if (c < 0) return r.fail_at_peek(std::string(json::msg::eof_value));
  if (c != '"') return r.fail_invalid_type("a string");
  // Consumes the opening quote that was only peeked at so far; `parse_str` takes over from the
  // character after it.
  r.eat();
  std::string_view s;
  if (!r.parse_str(s)) return false;
  // Borrowing avoids a copy for each hash, but the record may then be used only while the
  // underlying text lives. A string the reader could not lend is stored as the record's own.
  if (r.last_str_borrowed()) {
    out.borrow(s);
  } else {
    out.own(s);
  }
  return true;
}

const json::EnumDef<BlobCompression>& json_enum_def(const BlobCompression*) {
  static const json::EnumDef<BlobCompression> def{
      "BlobCompression",
      {{"none", BlobCompression::None}, {"zstd", BlobCompression::Zstd}},
      {{BlobCompression::None, "none"}, {BlobCompression::Zstd, "zstd"}}};
  return def;
}

const json::RecordDef<PackEntry>& json_record_def(const PackEntry*) {
  // An entry without `compression` is accepted and keeps the default of `PackEntry`; the other
  // fields must be present.
  static const json::RecordDef<PackEntry> def{"PackEntry", Strictness::lenient, {
      field<&PackEntry::hash>("hash", Presence::required),
      field<&PackEntry::offset>("offset", Presence::required),
      field<&PackEntry::len>("len", Presence::required),
      field<&PackEntry::uncompressed_len>("uncompressed_len", Presence::required),
      field<&PackEntry::compression>("compression", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<PackTrailer>& json_record_def(const PackTrailer*) {
  static const json::RecordDef<PackTrailer> def{"PackTrailer", Strictness::lenient, {
      field<&PackTrailer::entries>("entries", Presence::required),
  }};
  return def;
}

const json::RecordDef<BlobRef>& json_record_def(const BlobRef*) {
  // The two frame fields may be absent as well as `compression`, so a reference that records no
  // frame still reads.
  static const json::RecordDef<BlobRef> def{"BlobRef", Strictness::lenient, {
      field<&BlobRef::hash>("hash", Presence::required),
      field<&BlobRef::offset>("offset", Presence::required),
      field<&BlobRef::len>("len", Presence::required),
      field<&BlobRef::uncompressed_len>("uncompressed_len", Presence::required),
      field<&BlobRef::compression>("compression", Presence::defaulted),
      field<&BlobRef::frame_file_offset>("frame_file_offset", Presence::defaulted),
      field<&BlobRef::frame_len>("frame_len", Presence::defaulted),
  }};
  return def;
}

const json::RecordDef<PackIndexRecord>& json_record_def(const PackIndexRecord*) {
  static const json::RecordDef<PackIndexRecord> def{"PackIndexRecord", Strictness::lenient, {
      field<&PackIndexRecord::pack_id>("pack_id", Presence::required),
      field<&PackIndexRecord::blobs>("blobs", Presence::required),
  }};
  return def;
}

const json::RecordDef<RequiredBlobRef>& json_record_def(const RequiredBlobRef*) {
  // Takes the same field names and presence rules as `BlobRef`, so either type can read the same
  // JSON; only the hash goes through the borrowing codec. Keep the two tables aligned.
  static const json::RecordDef<RequiredBlobRef> def{"RequiredBlobRef", Strictness::lenient, {
      field<&RequiredBlobRef::hash, BorrowedTextCodec>("hash", Presence::required),
      field<&RequiredBlobRef::offset>("offset", Presence::required),
      field<&RequiredBlobRef::len>("len", Presence::required),
      field<&RequiredBlobRef::uncompressed_len>("uncompressed_len", Presence::required),
      field<&RequiredBlobRef::compression>("compression", Presence::defaulted),
      field<&RequiredBlobRef::frame_file_offset>("frame_file_offset", Presence::defaulted),
      field<&RequiredBlobRef::frame_len>("frame_len", Presence::defaulted),
  }};
  return def;
}

engine_error::Result<PackTrailer> deserialize_pack_trailer(json::Reader& r) {
  return json::read_one<PackTrailer>(r);
}
engine_error::Result<PackEntry> deserialize_pack_entry(json::Reader& r) {
  return json::read_one<PackEntry>(r);
}
engine_error::Result<PackIndexRecord> deserialize_pack_index_record(json::Reader& r) {
  return json::read_one<PackIndexRecord>(r);
}
engine_error::Result<BlobRef> deserialize_blob_ref(json::Reader& r) {
  return json::read_one<BlobRef>(r);
}
engine_error::Result<RequiredBlobRef> deserialize_required_blob_ref(json::Reader& r) {
  return json::read_one<RequiredBlobRef>(r);
}
engine_error::Result<BlobCompression> deserialize_blob_compression(json::Reader& r) {
  return json::read_one<BlobCompression>(r);
}

engine_error::Result<PackTrailer> parse_pack_trailer_json(std::string_view bytes) {
  return json::parse_document<PackTrailer>(bytes);
}

// A shard is a bare array of index records, with no object around it.
engine_error::Result<std::vector<PackIndexRecord>> parse_pack_index_shard_json(
    std::string_view bytes) {
  return json::parse_document<std::vector<PackIndexRecord>>(bytes);
}

}  // namespace qs::records::repo_records
