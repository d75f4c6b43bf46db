// Reads arbitrary bytes as a snapshot manifest and checks it. Oracles: the bytes read through
// windows of a few sizes give the same manifest or the same fault at the same place as the bytes
// read from memory; a manifest that passes has only safe entry paths and a valid id, its metadata
// passes the sidecar checks with totals that did not wrap, and it survives writing and reading
// back to an equal, still valid manifest. Every entry path read is judged alike by the block-wise
// and the byte-wise path checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/repo/snapshot.h"
#include "restore_reader/snapshot_checks.h"
#include "restore_reader/snapshots.h"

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
