// The streaming grammar shared by the set reader (record_load) and the single reader
// (record_find): a shard is an array of record objects, each with a "pack_id" text and a "blobs"
// array read one RequiredBlobRef at a time. Everything the sink does not need is passed over but
// still parsed, so a syntax fault anywhere in the shard fails the read.
//
// A Sink provides:
//   bool done() const;                                   // answer complete: pass over the rest
//   bool excluded(std::string_view pack_id) const;      // pass over this record's blobs
//   Result<void> on_blob(const RequiredBlobRef&, const std::shared_ptr<const std::string>& pack_id);
// Used by one thread; the Reader and the sink belong to one call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "pack_index/shard.h"
#include "records/repo/pack_records.h"

namespace qs::pack_index::detail {

using records::repo_records::RequiredBlobRef;

inline bool fail_with(json::Reader& r, const engine_error::EngineError& e) {
  return r.fail_here(e.to_string());
}

template <class Sink>
bool scan_blob_array(json::Reader& r, Sink& sink, const std::shared_ptr<const std::string>* pack_id,
                     std::vector<RequiredBlobRef>* keep) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(json::msg::eof_value));
  if (c != '[') return r.fail_invalid_type("a pack-index blob array");
  if (!r.enter()) return false;
  r.eat();
  bool ok = json::for_each_element(r, [&] {
    if (keep == nullptr && (pack_id == nullptr || sink.done())) return r.skip_value();
    RequiredBlobRef blob;
    if (!json::Codec<RequiredBlobRef>::read(r, blob)) return false;
    if (keep != nullptr) {
      keep->push_back(std::move(blob));
      return true;
    }
    auto added = sink.on_blob(blob, *pack_id);
    return added.ok() || fail_with(r, added.error());
  });
  r.leave();
  if (!ok) {
    if (!r.error_positioned()) r.settle_array_error();
    return false;
  }
  return r.end_array();
}

// The checked, shared pack id of a record, or nullptr when its blobs are to be passed over.
template <class Sink>
bool use_pack_id(json::Reader& r, Sink& sink, const std::string& pack_id, std::shared_ptr<const std::string>& out) {
  auto checked = check_pack_id(pack_id);
  if (!checked.ok()) return fail_with(r, checked.error());
  out = sink.excluded(pack_id) ? nullptr : std::make_shared<const std::string>(pack_id);
  return true;
}

template <class Sink>
bool scan_record(json::Reader& r, Sink& sink) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(json::msg::eof_value));
  if (c != '{') return r.fail_invalid_type("a pack-index record");
  if (!r.enter()) return false;
  r.eat();
  std::optional<std::string> pack_id;
  std::optional<std::vector<RequiredBlobRef>> kept;
  bool ok = json::for_each_member(r, [&](std::string_view key) {
    if (sink.done()) return r.parse_object_colon() && r.skip_value();
    if (key == "pack_id") {
      std::string text;
      if (!r.parse_object_colon() || !json::Codec<std::string>::read(r, text)) return false;
      pack_id = std::move(text);
      return true;
    }
    if (key != "blobs") return r.parse_object_colon() && r.skip_value();
    if (!r.parse_object_colon()) return false;
    if (pack_id) {
      std::shared_ptr<const std::string> shared;
      if (!use_pack_id(r, sink, *pack_id, shared)) return false;
      pack_id.reset();
      return scan_blob_array(r, sink, shared ? &shared : nullptr, nullptr);
    }
    std::vector<RequiredBlobRef> blobs;
    if (!scan_blob_array(r, sink, nullptr, &blobs)) return false;
    kept = std::move(blobs);
    return true;
  });
  r.leave();
  if (!ok) {
    if (!r.error_positioned()) r.settle_object_error();
    return false;
  }
  if (!r.end_object()) return false;
  if (!kept || sink.done()) return true;
  if (!pack_id) return r.fail_here("pack-index record missing pack_id");
  std::shared_ptr<const std::string> shared;
  if (!use_pack_id(r, sink, *pack_id, shared)) return false;
  if (!shared) return true;
  for (const auto& blob : *kept) {
    if (sink.done()) break;
    auto added = sink.on_blob(blob, shared);
    if (!added.ok()) return fail_with(r, added.error());
  }
  return true;
}

// Walks one shard document, an array of pack-index records, handing each element to `element`,
// which reads it whole and answers false after recording a failure in the reader. The Json error
// carries the position.
template <class Element>
engine_error::Result<void> scan_record_array(json::Reader& r, Element&& element) {
  int c = r.skip_ws();
  bool ok = true;
  if (c < 0) {
    ok = r.fail_at_peek(std::string(json::msg::eof_value));
  } else if (c != '[') {
    ok = r.fail_invalid_type("a pack-index record array");
  } else if (!r.enter()) {
    ok = false;
  } else {
    r.eat();
    ok = json::for_each_element(r, [&] { return element(r); });
    r.leave();
    if (!ok && !r.error_positioned()) r.settle_array_error();
    ok = ok && r.end_array();
  }
  if (!ok || !r.end_document()) return r.take_error();
  return engine_error::success();
}

// Reads one whole shard document through the sink, passing over records once it is done.
template <class Sink>
engine_error::Result<void> scan_shard(json::Reader& r, Sink& sink) {
  return scan_record_array(r, [&](json::Reader& reader) {
    if (sink.done()) return reader.skip_value();
    return scan_record(reader, sink);
  });
}

}  // namespace qs::pack_index::detail
