// Snapshot manifests under `snapshots/`: which listed keys are manifests, the id a key names,
// reading a manifest (opened with the store's key set when it has one) and proving it is the
// one its key names, and the snapshot metadata list of `list`, which prefers the small sidecars
// and falls back to the full manifest whenever a sidecar is missing, too large or not
// trustworthy. Every manifest handed out has passed snapshot_checks. Stateless; the stores
// passed in may be shared between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "records/repo/snapshot.h"
#include "restore_reader/restore_reader.h"
#include "store/repo_store/repository_store.h"

namespace qs::restore_reader {

// The largest sidecar read (plaintext).
inline constexpr uint64_t k_sidecar_limit = 1024 * 1024;

bool classify_snapshot_key(std::string_view key);
std::optional<std::string> snapshot_id_from_key(std::string_view key);
engine_error::Result<std::string> canonical_snapshot_key(const store::RepositoryStore& store,
                                                         std::string_view key, std::string_view id);
engine_error::Result<records::repo_records::Snapshot> read_snapshot_manifest(
    const store::RepositoryStore& store, std::string_view key, std::string_view expected_id);
engine_error::Result<records::repo_records::Snapshot> load_snapshot_manifest_by_key(
    const store::RepositoryStore& store, std::string_view key);
// As read_snapshot_manifest, handing each entry to `on_entry` as it is read instead of keeping
// them: the result holds every field but the entries. Entries are handed out before the checks
// have judged the whole manifest, so a caller keeps what it gathered only on success. Plain
// manifests are read from the store in ranges as the parser consumes them; a sealed manifest is
// authenticated as a whole, so it is opened whole and read from memory.
engine_error::Result<records::repo_records::Snapshot> stream_snapshot_manifest(
    const store::RepositoryStore& store, std::string_view key, std::string_view expected_id,
    const records::repo_records::ManifestEntrySink& on_entry);
engine_error::Result<records::repo_records::Snapshot> stream_snapshot_manifest_by_key(
    const store::RepositoryStore& store, std::string_view key,
    const records::repo_records::ManifestEntrySink& on_entry);
// Snapshot metadata by manifest key, taken from manifests read for another purpose, so that
// `list` reads each manifest once.
using ManifestMetas =
    std::map<std::string, engine_error::Result<records::repo_records::SnapshotMeta>, std::less<>>;

// Only reads the manifest under `key` (no identity proof, no checks): a read failure and a JSON
// fault are returned as they are. With `metas`, a manifest whose snapshot has no usable sidecar
// is also checked and counted in the same read, and what load_snapshot_metas would make of it
// (its metadata or its failure) is kept there under `key`.
engine_error::Result<records::repo_records::Snapshot> parse_stored_snapshot_manifest(
    const store::RepositoryStore& store, std::string_view key,
    const records::repo_records::ManifestEntrySink& on_entry, ManifestMetas* metas = nullptr);
engine_error::Result<records::repo_records::Snapshot> load_snapshot(const RestoreReader& reader,
                                                                    std::string_view id);
// `known`: metadata already taken from manifests (parse_stored_snapshot_manifest), used in place
// of reading their sidecars and manifests again.
engine_error::Result<std::vector<records::repo_records::SnapshotMeta>> load_snapshot_metas(
    const RestoreReader& reader, ManifestMetas* known = nullptr);
records::repo_records::SnapshotMeta snapshot_meta_from_manifest(
    const records::repo_records::Snapshot& snapshot);

}  // namespace qs::restore_reader
