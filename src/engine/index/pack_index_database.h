// Blob locations answered by an optional pack-index database (SQLite, table `blobs`, one row per
// blob and repository). Every row is checked with the same rules as the durable index before it
// becomes a location. The database's schema, creation and filling lie outside this program.
//
// A PackIndexDatabase owns its connection and a cache of prepared statements (one per distinct
// statement text). It serves one lookup at a time on one thread; callers that share it between
// threads must serialise the lookups. Statement texts never carry caller data: hashes and the
// repository id are always bound as parameters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "pack_index/blob_location.h"
#include "pack_index/shard.h"
#include "pack_index/wanted_keys.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qs::index {

class PackIndexDatabase {
 public:
  // Takes ownership of an open connection.
  PackIndexDatabase(std::string repo_id, sqlite3* connection) : repo_id_(std::move(repo_id)), db_(connection) {}
  ~PackIndexDatabase();
  PackIndexDatabase(PackIndexDatabase&& other) noexcept;
  PackIndexDatabase& operator=(PackIndexDatabase&&) = delete;
  PackIndexDatabase(const PackIndexDatabase&) = delete;
  PackIndexDatabase& operator=(const PackIndexDatabase&) = delete;

  const std::string& repo_id() const { return repo_id_; }
  sqlite3* connection() const { return db_; }
  // The cached statement of `sql`, prepared on first use; reset and unbound before it is handed out.
  engine_error::Result<sqlite3_stmt*> prepare_cached(const std::string& sql);

 private:
  std::string repo_id_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// The most hashes one lookup statement asks for.
inline constexpr size_t k_lookup_batch_size = 400;

engine_error::Result<std::optional<pack_index::BlobLocation>> lookup_one_blob_location(
    PackIndexDatabase& db, std::string_view hash);
engine_error::Result<pack_index::BlobLocationMap> lookup_blob_locations_in_batches(
    PackIndexDatabase& db, const pack_index::WantedKeys& hashes);
// One batch of 1 to 400 hashes into `map` (a later row for a hash replaces an earlier one).
engine_error::Result<void> lookup_blob_locations(PackIndexDatabase& db,
                                                 const std::vector<std::string_view>& batch,
                                                 pack_index::BlobLocationMap& map);
// n question marks separated by commas.
std::string sql_placeholder_list(size_t n);

}  // namespace qs::index
