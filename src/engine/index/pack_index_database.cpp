/*
 * Answers blob hashes with pack locations read from the `blobs` table, through prepared statements
 * kept for reuse. A lookup takes its statement from the cache, binds the repository id and then
 * the hashes, steps it, and turns each row into a checked location. A guard then resets the
 * statement. The batched lookup chooses between a fixed query for a single hash and IN queries for
 * more. Statements are shared by their text, so one use must end before the same text is requested
 * again.
 */
#include "index/pack_index_database.h"

#include <sqlite3.h>

#include <algorithm>

#include "pack/pack.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::index {
namespace {

namespace msg {
constexpr const char* column_type = "column {} is NULL or not {}";
constexpr const char* column_not_utf8 = "column {} holds text that is not UTF-8";
}  // namespace msg

// SQLite keeps only the latest error of a connection, so this must run before another call on `db`
// can replace it.
engine_error::EngineError db_error(sqlite3* db) {
  int code = db ? sqlite3_extended_errcode(db) : SQLITE_MISUSE;
  return engine_error::EngineError::index(
      engine_error::IndexError{code, db ? sqlite3_errmsg(db) : "no database connection"});
}

// SQLite reports no failure of its own for a column of an unexpected type, so the mismatch code is
// supplied here.
engine_error::EngineError column_error(int column, std::string_view expected) {
  return engine_error::EngineError::index(engine_error::IndexError{
      SQLITE_MISMATCH, util::fmt(msg::column_type, column, expected)});
}

engine_error::Result<std::string> column_text(sqlite3_stmt* st, int column) {
  // The type is asked first because sqlite3_column_text would convert a number to text and hide
  // the mismatch.
  if (sqlite3_column_type(st, column) != SQLITE_TEXT) return column_error(column, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  int n = sqlite3_column_bytes(st, column);
  std::string_view text = p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
  if (!util::text::is_valid_utf8(text)) {
    return engine_error::EngineError::index(engine_error::IndexError{
        SQLITE_MISMATCH, util::fmt(msg::column_not_utf8, column)});
  }
  // The copy is needed because SQLite's text pointer dies at the next step or reset of the
  // statement.
  return std::string(text);
}

engine_error::Result<uint64_t> column_u64(sqlite3_stmt* st, int column) {
  // A stored -1 passes this test and comes out as 18446744073709551615.
  if (sqlite3_column_type(st, column) != SQLITE_INTEGER) return column_error(column, "an integer");
  // Taken bit for bit as an unsigned number.
  return static_cast<uint64_t>(sqlite3_column_int64(st, column));
}

engine_error::Result<void> bind_text(sqlite3* db, sqlite3_stmt* st, int index,
                                     std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view need not outlive this call.
  // Parameter indexes start at 1, unlike column numbers.
  if (sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return db_error(db);
  }
  return engine_error::success();
}

// Reads the seven location columns from `first` on, checked against `hash`.
engine_error::Result<pack_index::BlobLocation> read_location(sqlite3_stmt* st, int first,
                                                             std::string_view hash) {
  // The reads follow the order of the SELECT lists: with `first` 1, pack_id is column 1 and
  // frame_len is column 7.
  std::string pack_id = QS_TRY(column_text(st, first));
  uint64_t offset = QS_TRY(column_u64(st, first + 1));
  uint64_t len = QS_TRY(column_u64(st, first + 2));
  uint64_t uncompressed_len = QS_TRY(column_u64(st, first + 3));
  std::string compression_text = QS_TRY(column_text(st, first + 4));
  uint64_t frame_file_offset = QS_TRY(column_u64(st, first + 5));
  uint64_t frame_len = QS_TRY(column_u64(st, first + 6));
  auto compression = compression_text == "zstd" ? records::repo_records::BlobCompression::Zstd
                                                : records::repo_records::BlobCompression::None;
  // Both checks come before the location is built, so a refused row ends the lookup with an error
  // instead of being skipped.
  QS_CHECK(pack_index::check_pack_id(pack_id));
  QS_CHECK(pack_index::check_blob_location(hash, offset, len, uncompressed_len, compression, frame_file_offset,
                                           frame_len));
  return pack_index::BlobLocation{std::make_shared<const std::string>(std::move(pack_id)),
                                  offset,
                                  len,
                                  uncompressed_len,
                                  frame_file_offset,
                                  frame_len,
                                  compression};
}

}  // namespace

PackIndexDatabase::~PackIndexDatabase() {
  // Statements go before the connection, because sqlite3_close refuses to close while any of them
  // is unfinalised.
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  if (db_ != nullptr) sqlite3_close(db_);
}

PackIndexDatabase::PackIndexDatabase(PackIndexDatabase&& other) noexcept
    : repo_id_(std::move(other.repo_id_)), db_(other.db_), statements_(std::move(other.statements_)) {
  // The moved-from object must hold neither connection nor statements, or its destructor would
  // release what this one now owns.
  other.db_ = nullptr;
  other.statements_.clear();
}

// The cache keeps ownership: callers must not finalise the result, and it stays valid until this
// object is destroyed.
engine_error::Result<sqlite3_stmt*> PackIndexDatabase::prepare_cached(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    // The error is captured before sqlite3_finalize, a further SQLite call, is made.
    engine_error::EngineError e = db_error(db_);
    sqlite3_finalize(st);
    return e;
  }
  statements_.emplace(sql, st);
  return st;
}

namespace {

// Leaves a cached statement ready for its next use, on every path.
struct ResetOnExit {
  sqlite3_stmt* st;
  // Without the reset, a statement abandoned after a row would keep its read transaction open
  // until its next use.
  ~ResetOnExit() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

std::string sql_placeholder_list(size_t n) {
  std::string out;
  // Zero must leave early, since 2 * n - 1 would wrap around to a huge size. For n = 3 the result
  // is "?,?,?", 5 characters.
  if (n == 0) return out;
  out.reserve(2 * n - 1);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

engine_error::Result<std::optional<pack_index::BlobLocation>> lookup_one_blob_location(
    PackIndexDatabase& db, std::string_view hash) {
  static const std::string k_sql =
      "SELECT pack_id, offset, len, uncompressed_len, compression, frame_file_offset, frame_len FROM blobs "
      "WHERE repo_id=?1 AND hash=?2";
  sqlite3_stmt* st = QS_TRY(db.prepare_cached(k_sql));
  ResetOnExit reset{st};
  QS_CHECK(bind_text(db.connection(), st, 1, db.repo_id()));
  QS_CHECK(bind_text(db.connection(), st, 2, hash));
  int rc = sqlite3_step(st);
  // No row is a normal answer, an empty optional, and not an error.
  if (rc == SQLITE_DONE) return std::optional<pack_index::BlobLocation>{};
  if (rc != SQLITE_ROW) return db_error(db.connection());
  return std::optional<pack_index::BlobLocation>(QS_TRY(read_location(st, 0, hash)));
}

// Each batch size gives a different text and thus its own cached statement; full batches all share
// one. If a row fails, the rows before it stay in `map`.
engine_error::Result<void> lookup_blob_locations(PackIndexDatabase& db,
                                                 const std::vector<std::string_view>& batch,
                                                 pack_index::BlobLocationMap& map) {
  // Only the count of placeholders enters the text; the hashes are bound.
  std::string sql =
      "SELECT hash, pack_id, offset, len, uncompressed_len, compression, frame_file_offset, frame_len\n"
      "         FROM blobs WHERE repo_id=? AND hash IN (" +
      sql_placeholder_list(batch.size()) + ")";
  sqlite3_stmt* st = QS_TRY(db.prepare_cached(sql));
  ResetOnExit reset{st};
  QS_CHECK(bind_text(db.connection(), st, 1, db.repo_id()));
  // Parameter 1 is the repository id, so batch[0] binds to 2 and batch[399] to 401.
  for (size_t i = 0; i < batch.size(); ++i) QS_CHECK(bind_text(db.connection(), st, static_cast<int>(i) + 2, batch[i]));
  for (;;) {
    int rc = sqlite3_step(st);
    // A hash without a row is simply left out of the map.
    if (rc == SQLITE_DONE) return engine_error::success();
    if (rc != SQLITE_ROW) return db_error(db.connection());
    std::string hash = QS_TRY(column_text(st, 0));
    pack_index::BlobLocation location = QS_TRY(read_location(st, 1, hash));
    map.insert_or_replace(hash, std::move(location));
  }
}

// With 1000 hashes this runs three queries, of 400, 400 and 200.
engine_error::Result<pack_index::BlobLocationMap> lookup_blob_locations_in_batches(
    PackIndexDatabase& db, const pack_index::WantedKeys& hashes) {
  pack_index::BlobLocationMap map;
  if (hashes.empty()) return map;
  // The set hands out texts for the moment of the call: a batch keeps copies.
  std::vector<std::string> texts;
  texts.reserve(std::min(hashes.size(), k_lookup_batch_size));
  if (hashes.size() == 1) {
    hashes.for_each_text([&](std::string_view hash) { texts.emplace_back(hash); });
    auto found = QS_TRY(lookup_one_blob_location(db, texts[0]));
    if (found) map.insert_if_absent(texts[0], std::move(*found));
    return map;
  }
  map.reserve_more(hashes.size());
  std::vector<std::string_view> batch;
  batch.reserve(k_lookup_batch_size);
  auto lookup_batch = [&]() -> engine_error::Result<void> {
    // The views point into `texts`, so `texts` may be cleared only after the lookup has used them.
    batch.assign(texts.begin(), texts.end());
    QS_CHECK(lookup_blob_locations(db, batch, map));
    texts.clear();
    return engine_error::success();
  };
  engine_error::Result<void> looked_up = engine_error::success();
  hashes.for_each_text([&](std::string_view hash) {
    // The callback cannot stop the walk, so after a failed batch the remaining hashes are ignored
    // and the first error is kept.
    if (!looked_up.ok()) return;
    texts.emplace_back(hash);
    if (texts.size() == k_lookup_batch_size) looked_up = lookup_batch();
  });
  // The kept error is returned before the remainder is looked up, as `texts` still holds the
  // failed batch.
  QS_CHECK(std::move(looked_up));
  // Nothing is left over when the count is a multiple of 400, which avoids a query with an empty
  // list.
  if (!texts.empty()) QS_CHECK(lookup_batch());
  return map;
}

}  // namespace qs::index
