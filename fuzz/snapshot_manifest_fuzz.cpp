// Reads arbitrary bytes as a snapshot manifest and checks it. Oracles: the bytes read through
// windows of a few sizes give the same manifest or the same fault at the same place as the bytes
// read from memory; a manifest that passes has only safe entry paths and a valid id, its metadata
// passes the sidecar checks with totals that did not wrap, and it survives writing and reading
// back to an equal, still valid manifest. Every entry path read is judged alike by the block-wise
// and the byte-wise path checks. The entry found beneath a file or a link, with keyed fingerprints
// and with fingerprints that always meet, is the one a comparison of every pair of entries finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/repo/snapshot.h"
#include "restore_reader/snapshot_checks.h"
#include "restore_reader/snapshots.h"

namespace {

using qs::records::repo_records::ManifestEntry;
using qs::restore_reader::snapshot_checks::NestedEntry;
using qs::restore_reader::snapshot_checks::NestedEntryCheck;

uint64_t always_meets(uint64_t, std::string_view) { return 0; }

std::optional<NestedEntry> nested_by_pairs(const std::vector<ManifestEntry>& entries) {
  for (const auto& holder : entries) {
    if (holder.file_type == qs::records::repo_records::EntryKind::Dir) continue;
    for (const auto& entry : entries) {
      if (entry.source_root_id == holder.source_root_id && entry.path.size() > holder.path.size() &&
          entry.path.starts_with(holder.path) && entry.path[holder.path.size()] == '/')
        return NestedEntry{entry.path, holder.path, holder.file_type};
    }
  }
  return std::nullopt;
}

std::optional<NestedEntry> nested_by_check(const std::vector<ManifestEntry>& entries, NestedEntryCheck::StepFn step) {
  NestedEntryCheck check(step);
  for (const auto& entry : entries) check.add(entry);
  auto found = check.finish([&](const auto& each) {
    for (const auto& entry : entries) each(entry);
    return qs::engine_error::success();
  });
  if (!found.ok()) std::abort();
  return *found;
}

bool same(const std::optional<NestedEntry>& a, const std::optional<NestedEntry>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->path == b->path && a->holder == b->holder && a->holder_kind == b->holder_kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qs;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto snapshot = records::repo_records::parse_snapshot_json(bytes);
  for (size_t window : {size_t{1}, size_t{7}, size_t{64}, json::k_default_refill_size}) {
    json::MemoryStream stream(bytes);
    records::repo_records::Snapshot head;
    std::vector<records::repo_records::ManifestEntry> entries;
    auto streamed = records::repo_records::parse_snapshot_json(
        stream, head, [&](records::repo_records::ManifestEntry& e) { entries.push_back(std::move(e)); }, window);
    if (streamed.ok() != snapshot.ok()) std::abort();
    if (!streamed.ok()) {
      if (streamed.error().to_string() != snapshot.error().to_string()) std::abort();
      continue;
    }
    head.entries = std::move(entries);
    if (!(head == *snapshot)) std::abort();
  }
  if (!snapshot.ok()) return 0;
  // Verify looks for entries beneath files among the entries of any manifest it reads.
  if (snapshot->entries.size() <= 512) {
    const std::optional<NestedEntry> expected = nested_by_pairs(snapshot->entries);
    if (!same(nested_by_check(snapshot->entries, &NestedEntryCheck::step_fingerprint), expected) ||
        !same(nested_by_check(snapshot->entries, &always_meets), expected))
      std::abort();
  }
  for (const auto& entry : snapshot->entries) {
    if (restore_reader::snapshot_checks::check_portable_path(entry.path).ok() !=
        restore_reader::snapshot_checks::is_portable_path_bytewise(entry.path))
      std::abort();
  }
  if (!restore_reader::snapshot_checks::validate_snapshot_manifest(*snapshot).ok()) return 0;
  if (!restore_reader::snapshot_checks::is_valid_snapshot_id(snapshot->id)) std::abort();
  uint64_t total = 0;
  for (const auto& entry : snapshot->entries) {
    if (!restore_reader::snapshot_checks::check_portable_path(entry.path).ok()) std::abort();
    if (entry.file_type == records::repo_records::EntryKind::File &&
        __builtin_add_overflow(total, entry.size, &total)) {
      std::abort();
    }
  }
  auto meta = restore_reader::snapshot_meta_from_manifest(*snapshot);
  if (meta.total_bytes != total ||
      !restore_reader::snapshot_checks::validate_snapshot_meta(meta).ok())
    std::abort();
  auto again = records::repo_records::parse_snapshot_json(json::to_json(*snapshot));
  if (!again.ok() || !(*again == *snapshot) ||
      !restore_reader::snapshot_checks::validate_snapshot_manifest(*again).ok())
    std::abort();
  return 0;
}
