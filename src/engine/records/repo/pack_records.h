// The records of version-1 pack trailers (PackTrailer, PackEntry) and of durable pack-index
// shards (PackIndexRecord, BlobRef, and RequiredBlobRef, the element form the restore-side
// lookups scan), with the BlobCompression enumeration they share. All records are lenient.
// Each read operation reads exactly one value at the reader's position, so callers can walk a
// shard and a record's blob list one element at a time.
//
// A RequiredBlobRef read from bytes in memory may refer into those bytes (see `hash`); it must
// not outlive them. Everything else owns its data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::repo_records {

enum class BlobCompression : uint8_t { None = 0, Zstd = 1 };

// "None" or "Zstd", as inconsistency reports name the compression.
std::string_view blob_compression_name(BlobCompression c);

struct PackEntry {
  std::string hash;
  uint64_t offset = 0;
  uint64_t len = 0;
  uint64_t uncompressed_len = 0;
  BlobCompression compression = BlobCompression::None;

  bool operator==(const PackEntry&) const = default;
};

struct PackTrailer {
  std::vector<PackEntry> entries;

  bool operator==(const PackTrailer&) const = default;
};

struct BlobRef {
  std::string hash;
  uint64_t offset = 0;
  uint64_t len = 0;
  uint64_t uncompressed_len = 0;
  BlobCompression compression = BlobCompression::None;
  uint64_t frame_file_offset = 0;
  uint64_t frame_len = 0;

  bool operator==(const BlobRef&) const = default;
};

struct PackIndexRecord {
  std::string pack_id;
  std::vector<BlobRef> blobs;

  bool operator==(const PackIndexRecord&) const = default;
};

// Text that refers into the input when it can (bytes in memory, no escape sequence) and is an
// owned copy otherwise.
class BorrowedText {
 public:
  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  bool is_borrowed() const { return !owned_.has_value(); }
  void borrow(std::string_view s) { borrowed_ = s; owned_.reset(); }
  void own(std::string_view s) { owned_.emplace(s); }

 private:
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

struct RequiredBlobRef {
  BorrowedText hash;
  uint64_t offset = 0;
  uint64_t len = 0;
  uint64_t uncompressed_len = 0;
  BlobCompression compression = BlobCompression::None;
  uint64_t frame_file_offset = 0;
  uint64_t frame_len = 0;

  // An owned BlobRef of the same values.
  BlobRef to_blob_ref() const;
};

struct BorrowedTextCodec {
  static bool read(json::Reader& r, BorrowedText& out);
  static void write(json::Writer& w, const BorrowedText& v) { w.string(v.view()); }
};

const json::EnumDef<BlobCompression>& json_enum_def(const BlobCompression*);
const json::RecordDef<PackEntry>& json_record_def(const PackEntry*);
const json::RecordDef<PackTrailer>& json_record_def(const PackTrailer*);
const json::RecordDef<BlobRef>& json_record_def(const BlobRef*);
const json::RecordDef<PackIndexRecord>& json_record_def(const PackIndexRecord*);
const json::RecordDef<RequiredBlobRef>& json_record_def(const RequiredBlobRef*);

// One value at the reader's position each; nothing after it is read.
engine_error::Result<PackTrailer> deserialize_pack_trailer(json::Reader& r);
engine_error::Result<PackEntry> deserialize_pack_entry(json::Reader& r);
engine_error::Result<PackIndexRecord> deserialize_pack_index_record(json::Reader& r);
engine_error::Result<BlobRef> deserialize_blob_ref(json::Reader& r);
engine_error::Result<RequiredBlobRef> deserialize_required_blob_ref(json::Reader& r);
engine_error::Result<BlobCompression> deserialize_blob_compression(json::Reader& r);

// A whole trailer document (only white space may follow it).
engine_error::Result<PackTrailer> parse_pack_trailer_json(std::string_view bytes);
// A whole shard document: an array of PackIndexRecord in either form.
engine_error::Result<std::vector<PackIndexRecord>> parse_pack_index_shard_json(
    std::string_view bytes);

}  // namespace qs::records::repo_records
