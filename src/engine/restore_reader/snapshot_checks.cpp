#include "restore_reader/snapshot_checks.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore_reader::snapshot_checks {

namespace {

namespace msg {
constexpr std::string_view unportable_path =
    "Path contains a component that is unsafe or ambiguous in a portable restore path; this item was not "
    "protected";
constexpr std::string_view invalid_identity = "snapshot has invalid identity {}: expected a portable filename-safe id";
constexpr std::string_view invalid_timestamp = "snapshot {} has an invalid RFC3339 timestamp {}: {}";
constexpr std::string_view meta_invalid_timestamp = "snapshot metadata {} has an invalid RFC3339 timestamp {}: {}";
constexpr std::string_view invalid_chain_identity = "snapshot {} has an invalid {} identity {}";
constexpr std::string_view own_parent = "snapshot {} cannot name itself as its parent snapshot";
constexpr std::string_view meta_own_parent = "snapshot metadata {} cannot name itself as its parent snapshot";
constexpr std::string_view unsafe_entry_path = "snapshot {} entry path {} is not a safe portable relative path";
constexpr std::string_view duplicate_entry = "snapshot {} contains duplicate entry identity ({}, {})";
constexpr std::string_view missing_hash = "snapshot {} file entry {} is missing its whole-file BLAKE3 hash";
constexpr std::string_view noncanonical_hash = "snapshot {} entry {} has a noncanonical whole-file BLAKE3 hash";
constexpr std::string_view total_overflow =
    "snapshot {} declares more total file bytes than the repository format can represent";
constexpr std::string_view noncanonical_chunk = "snapshot {} entry {} has a noncanonical chunk BLAKE3 hash";
constexpr std::string_view chunk_too_long = "snapshot {} entry {} declares chunk length {} above the repository maximum";
constexpr std::string_view chunk_overflow = "snapshot {} entry {} chunk lengths overflow u64";
constexpr std::string_view size_mismatch = "snapshot {} entry {} declares {} bytes but its chunks contain {}";
constexpr std::string_view empty_chunk = "snapshot {} entry {} contains an empty chunk";
constexpr std::string_view not_a_file = "snapshot {} entry {} is not a file but declares file content";
}  // namespace msg

std::string quoted(std::string_view s) { return util::text::escape_quoted(s); }

std::string quoted_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + util::text::escape_quoted(*s) + ")" : std::string("None");
}

engine_error::EngineError message(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

bool is_reserved_component(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

bool is_portable_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  for (size_t pos = 0; pos < component.size();) {
    char32_t c = util::text::decode_utf8(component, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (c < 0x80 && std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (component.back() == ' ' || component.back() == '.') return false;
  return !is_reserved_component(component);
}

// Steps shared by the manifest and the sidecar: identity, timestamp, chain identities, parent.
struct Header {
  const std::string& id;
  const std::string& timestamp;
  const std::optional<std::string>& backup_set_id;
  const std::optional<std::string>& parent_snapshot_id;
  const std::optional<std::string>& base_full_snapshot_id;
};

engine_error::Result<void> validate_header(const Header& h, std::string_view timestamp_text,
                                           std::string_view own_parent_text) {
  if (!is_valid_snapshot_id(h.id)) return message(util::fmt(msg::invalid_identity, quoted(h.id)));
  if (auto parsed = time::rfc3339::parse(h.timestamp); !parsed.ok()) {
    return message(
        util::fmt(timestamp_text, h.id, quoted(h.timestamp), parsed.error().to_string()));
  }
  const std::pair<const std::optional<std::string>*, std::string_view> chain[] = {
      {&h.backup_set_id, "backup set"},
      {&h.parent_snapshot_id, "parent snapshot"},
      {&h.base_full_snapshot_id, "base full snapshot"},
  };
  for (const auto& [value, word] : chain) {
    if (*value && !is_valid_snapshot_id(**value)) {
      return message(util::fmt(msg::invalid_chain_identity, h.id, word, quoted(**value)));
    }
  }
  if (h.parent_snapshot_id && *h.parent_snapshot_id == h.id)
    return message(util::fmt(own_parent_text, h.id));
  return engine_error::success();
}

}  // namespace

bool is_valid_snapshot_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

engine_error::Result<void> check_portable_path(std::string_view path) {
  bool ok = !path.empty();
  for (size_t start = 0; ok;) {
    size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                      : slash - start);
    ok = is_portable_component(component);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!ok) return message(std::string(msg::unportable_path));
  return engine_error::success();
}

engine_error::Result<void> validate_snapshot_manifest(const records::repo_records::Snapshot& s) {
  QS_CHECK(validate_header({s.id, s.timestamp, s.backup_set_id, s.parent_snapshot_id, s.base_full_snapshot_id},
                           msg::invalid_timestamp, msg::own_parent));
  std::set<std::pair<std::optional<std::string>, std::string>> seen;
  uint64_t total_file_bytes = 0;
  for (const auto& entry : s.entries) {
    std::string path = quoted(entry.path);
    if (!check_portable_path(entry.path).ok())
      return message(util::fmt(msg::unsafe_entry_path, s.id, path));
    if (!seen.emplace(entry.source_root_id, entry.path).second) {
      return message(
          util::fmt(msg::duplicate_entry, s.id, quoted_optional(entry.source_root_id), path));
    }
    if (entry.file_type != records::repo_records::EntryKind::File) {
      if (entry.hash || entry.chunks) return message(util::fmt(msg::not_a_file, s.id, path));
      continue;
    }
    if (!entry.hash) return message(util::fmt(msg::missing_hash, s.id, path));
    if (!util::text::is_lower_hex(*entry.hash, 64))
      return message(util::fmt(msg::noncanonical_hash, s.id, path));
    if (__builtin_add_overflow(total_file_bytes, entry.size, &total_file_bytes)) {
      return message(util::fmt(msg::total_overflow, s.id));
    }
    if (!entry.chunks) continue;
    uint64_t sum = 0;
    bool has_empty_chunk = false;
    for (const auto& chunk : *entry.chunks) {
      if (!util::text::is_lower_hex(chunk.hash, 64))
        return message(util::fmt(msg::noncanonical_chunk, s.id, path));
      if (chunk.len > k_max_chunk_len)
        return message(util::fmt(msg::chunk_too_long, s.id, path, chunk.len));
      if (__builtin_add_overflow(sum, uint64_t{chunk.len}, &sum))
        return message(util::fmt(msg::chunk_overflow, s.id, path));
      if (chunk.len == 0) has_empty_chunk = true;
    }
    if (sum != entry.size)
      return message(util::fmt(msg::size_mismatch, s.id, path, entry.size, sum));
    if (entry.size > 0 && has_empty_chunk) return message(util::fmt(msg::empty_chunk, s.id, path));
  }
  return engine_error::success();
}

engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& m) {
  return validate_header({m.id, m.timestamp, m.backup_set_id, m.parent_snapshot_id, m.base_full_snapshot_id},
                         msg::meta_invalid_timestamp, msg::meta_own_parent);
}

}  // namespace qs::restore_reader::snapshot_checks
