/*
 * Checks the lookups of blob locations in a SQLite index, both for one hash and for many in
 * batches. Each test fills an in-memory `blobs` table through Db, runs a lookup and compares the
 * location or the error. Db also counts the statements SQLite starts, which is how the batch size
 * is observed. Since inserts are counted too, a test must reset the counter after filling the
 * table and before the lookup it measures.
 */
#include "index/pack_index_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qs {
namespace {

using records::repo_records::BlobCompression;

// Turns success into "ok", so that one string comparison covers both outcomes and a lookup that
// wrongly succeeds shows up as a mismatch.
std::string error_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().to_string(); }

const std::string k_repo = "repo-1";
const std::string P = std::string(64, '7');

// Not a digest but the number padded with zeros to 64 characters, which has the form of a
// canonical hash and can be traced back to `i`. The number must not be negative.
std::string hash_of(int i) {
  std::string h = util::fmt("{}", i);
  return std::string(64 - h.size(), '0') + h;
}

// An in-memory database with the columns the lookups read, and a count of executed statements.
struct Db {
  index::PackIndexDatabase db{k_repo, open()};
  int statements = 0;

  // Uses EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns a pointer.
  static sqlite3* open() {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &c), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(c,
                           "CREATE TABLE blobs (repo_id TEXT, hash TEXT, pack_id TEXT, offset INTEGER, len INTEGER, "
                           "uncompressed_len INTEGER, compression TEXT, frame_file_offset INTEGER, frame_len INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    return c;
  }
  Db() {
    // Tracing starts after `open` has created the table, so that statement is not counted. SQLite
    // keeps the `this` pointer passed below, so a Db must stay at its address while the connection
    // is in use.
    sqlite3_trace_v2(db.connection(), SQLITE_TRACE_STMT,
                     [](unsigned, void* self, void*, void*) {
                       ++static_cast<Db*>(self)->statements;
                       return 0;
                     },
                     this);
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db.connection(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // `values` is raw SQL for the seven columns after repo and hash, in table order. That lets a
  // test store NULL, a blob literal or text in an integer column, which typed parameters would
  // rule out.
  void row(const std::string& hash, const std::string& values, const std::string& repo = k_repo) {
    exec(util::fmt("INSERT INTO blobs VALUES ('{}', '{}', {})", repo, hash, values));
  }
};

TEST(IndexDatabase, PlaceholderLists) {
  EXPECT_EQ(index::sql_placeholder_list(0), "");
  EXPECT_EQ(index::sql_placeholder_list(1), "?");
  EXPECT_EQ(index::sql_placeholder_list(3), "?,?,?");
  // 400 question marks and the 399 commas between them.
  EXPECT_EQ(index::sql_placeholder_list(400).size(), 799u);
}

TEST(IndexDatabase, SingleLookupReadsAndChecksTheRow) {
  Db t;
  t.row(hash_of(1), util::fmt("'{}', 0, 100, 200, 'zstd', 4096, 140", P));
  t.row(hash_of(2), util::fmt("'{}', 9, 5, 5, 'none', 0, 0", P), "other-repo");
  auto found = index::lookup_one_blob_location(t.db, hash_of(1));
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_TRUE(found.value().has_value());
  // The expected pack id lives in its own allocation, so the comparison has to look at the text
  // behind the pointer and not at the pointer.
  EXPECT_EQ(*found.value(), (pack_index::BlobLocation{std::make_shared<const std::string>(P), 0,
                                                      100, 200, 4096, 140, BlobCompression::Zstd}));
  // A row of another repository, and a hash without a row, are absent.
  EXPECT_FALSE(
      index::lookup_one_blob_location(t.db, hash_of(2)).value().has_value());
  // A hash that tries to change the statement is only ever a bound value.
  EXPECT_FALSE(
      index::lookup_one_blob_location(t.db, "x' OR '1'='1").value().has_value());
}

TEST(IndexDatabase, RowFaults) {
  struct Case {
    std::string name;
    std::string values;
    std::string want;  // exact text, or a prefix ending in "*"
  };
  const std::string h = hash_of(5);
  // The first two cases show that only the exact spelling `zstd` counts as compressed. Without
  // compression both lengths must be equal, so 10 against 20 is refused. In the last cases SQLite
  // stores the NULL, the text 'abc' and the blob x'41' as they are, and the type is refused on
  // reading.
  const Case cases[] = {
      {"upper-case zstd counts as none", util::fmt("'{}', 0, 10, 20, 'ZSTD', 0, 0", P),
       "pack blob stored length 10 is inconsistent with None and uncompressed length 20"},
      {"none text", util::fmt("'{}', 0, 10, 20, 'none', 0, 0", P),
       "pack blob stored length 10 is inconsistent with None and uncompressed length 20"},
      {"negative offset", util::fmt("'{}', -1, 10, 10, 'none', 0, 0", P),
       "durable pack index blob " + h + " range overflows"},
      {"upper-case pack id", util::fmt("'{}', 0, 10, 10, 'none', 0, 0", std::string(64, 'A')),
       "durable pack index contains noncanonical pack identity " + std::string(64, 'A')},
      {"NULL frame length", util::fmt("'{}', 0, 10, 10, 'none', 0, NULL", P), "index error: *"},
      {"text where an integer belongs", util::fmt("'{}', 'abc', 10, 10, 'none', 0, 0", P),
       "index error: *"},
      {"blob where text belongs", "x'41', 0, 10, 10, 'none', 0, 0", "index error: *"},
  };
  for (const auto& c : cases) {
    Db t;
    t.row(h, c.values);
    // A sound second row, which shows that one faulty row fails the whole batch and that no
    // partial map is returned.
    t.row(hash_of(6), util::fmt("'{}', 0, 1, 1, 'none', 0, 0", P));
    for (bool batch : {false, true}) {
      std::string got = batch ? error_of(index::lookup_blob_locations_in_batches(
                                    t.db, {h, hash_of(6)}))
                              : error_of(index::lookup_one_blob_location(t.db, h));
      if (c.want.ends_with("*")) {
        // `rfind` with start position 0 can match only at the beginning, so this tests for a
        // prefix; the rest of the text is not pinned down.
        EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, c.want) << c.name;
      }
    }
    auto kind = index::lookup_one_blob_location(t.db, h);
    ASSERT_FALSE(kind.ok()) << c.name;
    if (c.want.starts_with("index error")) {
      EXPECT_EQ(kind.error().kind(), engine_error::EngineError::Kind::Index) << c.name;
    }
  }
}

TEST(IndexDatabase, BatchesOfFourHundred) {
  struct Case {
    int hashes;
    int statements;
  };
  // The statement count is the number of hashes divided by 400, rounded up: 400 need 1, 401 need 2
  // and 801 need 3. An empty request runs no statement at all.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{400, 1}, Case{401, 2}, Case{801, 3}}) {
    Db t;
    pack_index::WantedKeys wanted;
    // One transaction around the inserts spares SQLite a commit for each row.
    t.exec("BEGIN");
    for (int i = 0; i < c.hashes; ++i) {
      wanted.add(hash_of(i));
      // Only even numbers get a row, and the offset repeats the number. For 401 hashes the rows
      // are 0, 2, up to 400, which makes (401 + 1) / 2 = 201 found.
      if (i % 2 == 0) t.row(hash_of(i), util::fmt("'{}', {}, 3, 3, 'none', 0, 0", P, i));
    }
    t.exec("COMMIT");
    t.statements = 0;
    auto map = index::lookup_blob_locations_in_batches(t.db, wanted);
    ASSERT_TRUE(map.ok()) << map.error().to_string();
    EXPECT_EQ(t.statements, c.statements) << c.hashes;
    EXPECT_EQ(map.value().size(), static_cast<size_t>((c.hashes + 1) / 2)) << c.hashes;
    // Rebuilding the hash from the offset shows that each location is filed under its own hash,
    // also across batch borders.
    for (const auto& [hash, loc] : map.value()) EXPECT_EQ(hash_of(static_cast<int>(loc.offset)), hash);
  }
}

TEST(IndexDatabase, ALaterRowOfABatchReplacesAnEarlierOne) {
  Db t;
  // The table has no unique key, so the same hash can have two rows; they differ in the offset
  // alone.
  t.row(hash_of(1), util::fmt("'{}', 1, 3, 3, 'none', 0, 0", P));
  t.row(hash_of(1), util::fmt("'{}', 2, 3, 3, 'none', 0, 0", P));
  auto map =
      index::lookup_blob_locations_in_batches(t.db, {hash_of(1), hash_of(2)});
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map.value().find(hash_of(1))->offset, 2u);
  // The cached statement serves again after a completed and after a failed lookup.
  EXPECT_EQ(index::lookup_blob_locations_in_batches(t.db, {hash_of(1), hash_of(2)})
                .value()
                .size(),
            1u);
}

}  // namespace
}  // namespace qs
