// Blob verification of a repository whose durable pack index holds no entry: every stored pack
// is opened and authenticated, the referenced blobs its own trailer or segment index names are
// read and checked, and the locations of the referenced blobs are rebuilt in memory for the
// file-content check. The run counts as incomplete.
//
// The per-pack scan runs on the worker pool and never fails; the merge runs on the calling
// thread in the order the pass returns the results.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "pack_index/blob_location.h"
#include "pack/reader.h"
#include "store/repo_store/repository_store.h"
#include "verify_blobs/pack_checks.h"

namespace qs::verify_blobs::indexless {

using verify_report::CorruptItem;
using verify_report::UnreadableItem;

struct IndexlessPackResult {
  std::string pack;
  std::vector<std::string> referenced;
  std::vector<std::string> verified;
  std::vector<CorruptItem> corrupt;
  std::vector<std::pair<std::string, pack_index::BlobLocation>> locations;
  std::optional<UnreadableItem> unreadable;
};

namespace msg {
inline constexpr std::string_view not_opened = "stored pack could not be opened: {}";
inline constexpr std::string_view not_opened_or_authenticated =
    "stored pack could not be opened or authenticated: {}; compatibility open failed: {}";
inline constexpr std::string_view index_unavailable =
    "The durable pack index was unavailable. This scan reconstructed it only in memory; run repair to persist the "
    "index before relying on restore.";
inline constexpr std::string_view full_note =
    "Full verification read referenced pack contents and checked stored packs for readability.";
}  // namespace msg

IndexlessPackResult unreadable_pack_result(std::string_view name, std::string text);
IndexlessPackResult verify_v1_pack_without_index(const pack::reader::OpenedPack& pack,
                                                 std::string_view name,
                                                 const verify_blobs::IdSet& referenced);
IndexlessPackResult verify_stored_pack_without_index(const store::RepositoryStore& store,
                                                     std::string_view name,
                                                     const verify_blobs::IdSet& referenced,
                                                     bool version3);

// The pass over `stored_names` and the merge into an outcome; `requested_workers` as for
// verify_blobs::verify_worker_count.
verify_blobs::BlobVerificationOutcome verify_blobs_without_index(
    const store::RepositoryStore& store, const std::vector<std::string>& stored_names,
    const verify_blobs::IdSet& referenced, size_t worker_cap,
    std::optional<uint64_t> requested_workers);

}  // namespace qs::verify_blobs::indexless
