// The repository records: configuration, key file, snapshot manifests and sidecars, pack
// trailers and pack-index records, lock owner records, each in keyed and positional form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/repo/key_file.h"
#include "records/repo/lock_records.h"
#include "records/repo/pack_records.h"
#include "records/repo/repo_config.h"
#include "records/repo/snapshot.h"
#include "support/json_sources.h"

namespace qs::records::repo_records {
namespace {

// The reader's message without its position; positions are covered by the reading-rule tables.
template <class T>
std::string message(const engine_error::Result<T>& r) {
  // Gives success and failure one text form, so a table can hold both in a single column. The
  // error is dereferenced as a JSON error, so a failure of another kind must not be passed in.
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

// An open file handing out a few bytes per read, which records whether it was closed.
class FakeFile : public json::InputStream {
 public:
  // The flag belongs to the caller and must outlive this object, since the destructor writes to
  // it.
  FakeFile(std::string bytes, bool* closed) : bytes_(std::move(bytes)), closed_(closed) {}
  // Destruction counts as closing, so the flag shows whether the parser has let go of the stream
  // it was given.
  ~FakeFile() override { *closed_ = true; }
  engine_error::Result<size_t> read(uint8_t* buf, size_t n) override {
    // Short reads split tokens across refills. With a large buffer, 12 bytes arrive as 5, 5 and 2,
    // and the next call returns 0, which marks the end of input.
    size_t k = std::min({n, size_t{5}, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool* closed_;
};

// ---------------------------------------------------------------- config.json

constexpr const char* kPlainConfig = R"({
  "version": 2,
  "machine_name": "DESKTOP-1",
  "hash_algo": "blake3",
  "created": "2026-06-07T07:50:09.315478+00:00",
  "compression": {
    "algorithm": "zstd",
    "level": "standard"
  }
})";

// Reads a full configuration first, then shorter ones that show which values are filled in when a
// field is absent.
TEST(RepoConfigRecord, ReadsFixtureAndDefaults) {
  auto r = parse_repo_config_bytes(kPlainConfig);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->version, 2u);
  EXPECT_EQ(r->created, "2026-06-07T07:50:09.315478+00:00");
  EXPECT_FALSE(r->lineage_id);
  EXPECT_TRUE(r->legacy_repo_ids.empty());
  EXPECT_FALSE(r->encryption);
  EXPECT_EQ(r->compression.algorithm, "zstd");

  // Without `compression` the record gets the pair none and standard. The text "no time" is
  // accepted, so `created` is kept as a string and not checked as a timestamp here.
  auto minimal = parse_repo_config_bytes(
      R"({"version":1,"machine_name":"","hash_algo":"md5","created":"no time"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->compression, (CompressionConfig{"none", "standard"}));
  // For `encryption`, null means the same as absent. This does not hold for `compression`, where
  // null is refused in the table of the next test.
  auto with_null = parse_repo_config_bytes(
      R"({"version":1,"machine_name":"","hash_algo":"md5","created":"no time","encryption":null})");
  EXPECT_EQ(*with_null, *minimal);

  auto enc = parse_repo_config_bytes(R"({"version":2,"machine_name":"m","hash_algo":"blake3",
      "created":"c","encryption":{"enabled":true,"aead":"x","kdf":"k","format":1,"repo_id":"r"}})");
  ASSERT_TRUE(enc.ok());
  // `pack_format` was left out and becomes 2 even though `format` is 1, so the default is not
  // copied from the neighbouring field.
  EXPECT_EQ(enc->encryption->pack_format, 2u);
}

TEST(RepoConfigRecord, Refusals) {
  // The object is left open on purpose: a row either adds members and closes it, or closes it at
  // once.
  const std::string head = R"({"version":1,"machine_name":"m","hash_algo":"b","created":"c")";
  // Rows fix the order of checks as well as the texts. A bad `version` is reported as soon as its
  // value is read, although other required fields are still missing. `["a"]` for `encryption`
  // fails on the type of its first element, not on its length. Four elements are enough for the
  // whole record because the other four have defaults, and a ninth counts as trailing characters.
  struct Case {
    std::string doc;
    const char* expected;
  } cases[] = {
      {head + R"(,"legacy_repo_ids":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"legacy_repo_ids":[]})", "ok"},
      {head + R"(,"compression":null})", "invalid type: null, expected struct CompressionConfig"},
      {head + R"(,"compression":{"algorithm":"zstd"}})", "missing field `level`"},
      {head + R"(,"compression":{"algorithm":"zstd","Level":"x"}})",
       "unknown field `Level`, expected `algorithm` or `level`"},
      {head + R"(,"encryption":{"enabled":true,"aead":"a","kdf":"k","format":1,"repo_id":"r","x":1}})",
       "unknown field `x`, expected one of `enabled`, `aead`, `kdf`, `format`, `repo_id`, `pack_format`"},
      {head + R"(,"encryption":"yes"})", "invalid type: string \"yes\", expected struct EncryptionConfig"},
      {head + R"(,"encryption":["a"]})", "invalid type: string \"a\", expected a boolean"},
      {head + R"(,"encryption":[true,"a","k",1]})",
       "invalid length 4, expected struct EncryptionConfig with 6 elements"},
      {head + R"(,"lineage_id":null,"lineage_id":null})", "duplicate field `lineage_id`"},
      {R"({"version":4294967295,"machine_name":"m","hash_algo":"b","created":"c"})", "ok"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":"2"})", "invalid type: string \"2\", expected u32"},
      {R"({"hash_algo":"b"})", "missing field `version`"},
      {R"([1,"m","b","c"])", "ok"},
      {R"([1,"m"])", "invalid length 2, expected struct RepoConfig with 8 elements"},
      {R"([1,"m","b","c",null,[],null,["none","standard"],9])", "trailing characters"},
      {head + "}\n{}", "trailing characters"},
      {head + "}\r\n\t ", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(parse_repo_config_bytes(c.doc)), c.expected) << c.doc;
  }
}

// The file and in-memory entry points must give the same outcome, and the file must be released on
// success and on failure alike.
TEST(RepoConfigRecord, FileAndBytesAgreeAndTheFileIsClosedOnEveryPath) {
  // In order: a valid document, an object without its required fields, an array cut short, text
  // after the value, and empty input.
  const char* docs[] = {kPlainConfig, R"({"version":1,"oops":2})", "[1,\"m\"", "{} x", ""};
  for (const char* doc : docs) {
    bool closed = false;
    // Ownership moves into the parser, so the stream has to be destroyed by the time the call
    // returns for the next check to hold.
    auto from_file = parse_repo_config_file(std::make_unique<FakeFile>(doc, &closed));
    EXPECT_TRUE(closed) << doc;
    auto from_bytes = parse_repo_config_bytes(doc);
    EXPECT_EQ(test_support::outcome(from_file), test_support::outcome(from_bytes)) << doc;
    // The records can be compared only on success, as a failed result has no value to dereference.
    // The outcome check above has already shown that both sides agree.
    if (from_file.ok()) {
      EXPECT_EQ(*from_file, *from_bytes);
    }
  }
}

// ---------------------------------------------------------------- keys.json

constexpr const char* kPassphraseSlot =
    R"({"type":"passphrase","salt":"00ff","m_cost":65536,"t_cost":3,"p_cost":1,"wrapped_mk":"ab"})";

// The `type` member chooses which slot form is read. The test places it first, last, and as the
// leading array element, and expects equal records for equal contents.
TEST(KeyFileRecord, ReadsBothSlotFormsInAnyMemberOrder) {
  std::string doc = std::string(R"({"slots":[)") + kPassphraseSlot +
                    R"(,{"salt":"11","wrapped_mk":"cd","type":"recovery_key"}]})";
  auto r = parse_key_file_json(doc);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->slots.size(), 2u);
  // std::get throws if the variant holds the other alternative, so these lines also check that the
  // tag picked the right slot type.
  const auto& p = std::get<KeySlotPassphrase>(r->slots[0].value);
  EXPECT_EQ(p.m_cost, 65536u);
  EXPECT_EQ(p.wrapped_mk, "ab");
  EXPECT_EQ(std::get<KeySlotRecoveryKey>(r->slots[1].value).salt, "11");

  // With the tag at the end, the earlier members have to be held until the slot type is known. The
  // result must equal the slot whose tag came first.
  auto type_last = parse_key_file_json(
      R"({"slots":[{"salt":"00ff","m_cost":65536,"t_cost":3,"p_cost":1,"wrapped_mk":"ab","type":"passphrase"}]})");
  ASSERT_TRUE(type_last.ok());
  EXPECT_EQ(type_last->slots[0], r->slots[0]);

  // The three brackets are the file record, its list of slots, and one slot. Inside the slot the
  // tag comes first, then the salt and the wrapped key.
  auto positional = parse_key_file_json(R"([[["recovery_key","11","cd"]]])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->slots[0], r->slots[1]);

  bool closed = false;
  // The same text delivered at most five bytes at a time must give an equal record.
  auto from_file = parse_key_file_file(std::make_unique<FakeFile>(doc, &closed));
  EXPECT_TRUE(closed);
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(*from_file, *r);
}

// Expected texts include positions here, because a slot is read in two stages and the column shows
// which stage refused it.
TEST(KeyFileRecord, SlotRefusals) {
  // The wrapper `{"slots":[` adds 10 columns. Tag problems are reported where they are met: the
  // first slot is 29 characters long, so its missing tag is reported at column 39, on its closing
  // brace. Problems with the other fields surface after the whole slot has been taken in: the slot
  // without `salt` has 60 characters and ends at column 70, and the error stands at 71. In array
  // form the tag is not counted, so `["recovery_key","1"]` has length 1.
  struct Case {
    const char* slot;
    const char* expected;
  } cases[] = {
      {R"({"salt":"1","wrapped_mk":"2"})", "missing field `type` at line 1 column 39"},
      {R"({"type":"recovery_key","type":"recovery_key","salt":"1"})",
       "duplicate field `type` at line 1 column 39"},
      {R"({"type":"Passphrase"})",
       "unknown variant `Passphrase`, expected `passphrase` or `recovery_key` at line 1 column 30"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 19"},
      {R"({"Type":"recovery_key","salt":"1","wrapped_mk":"2"})", "missing field `type` at line 1 column 61"},
      {R"({"type":"recovery_key","Type":"x","salt":"1","wrapped_mk":"2"})",
       "unknown field `Type`, expected `salt` or `wrapped_mk` at line 1 column 73"},
      {R"({"type":"recovery_key","salt":"1","m_cost":1,"wrapped_mk":"2"})",
       "unknown field `m_cost`, expected `salt` or `wrapped_mk` at line 1 column 73"},
      {R"({"type":"passphrase","salt":"1","m_cost":1,"t_cost":1,"wrapped_mk":"2"})",
       "missing field `p_cost` at line 1 column 82"},
      {R"({"type":"passphrase","m_cost":1,"t_cost":1,"wrapped_mk":"2"})",
       "missing field `salt` at line 1 column 71"},
      {R"({"type":"passphrase","salt":"1","m_cost":4294967296,"t_cost":1,"p_cost":1,"wrapped_mk":"2"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 102"},
      {R"({"type":"passphrase","salt":"1","m_cost":4294967295,"t_cost":1,"p_cost":1,"wrapped_mk":"2"})",
       "ok"},
      {R"({"type":"passphrase","salt":2,"m_cost":1,"t_cost":1,"p_cost":1,"wrapped_mk":"2"})",
       "invalid type: integer `2`, expected a string at line 1 column 91"},
      // A misspelt tag is met before any missing field; malformed JSON before any field.
      {R"({"type":"nope"})", "unknown variant `nope`, expected `passphrase` or `recovery_key` at line 1 column 24"},
      {R"({"type":"passphrase","salt":tru})", "expected ident at line 1 column 42"},
      {R"(["recovery_key","1","2"])", "ok"},
      {R"(["recovery_key","1"])",
       "invalid length 1, expected struct variant KeySlot::RecoveryKey with 2 elements at line 1 column 31"},
      {R"(["recovery_key","1","2","3","4"])",
       "invalid length 4, expected 2 elements in sequence at line 1 column 43"},
      {R"(["passphrase","1",1,1])",
       "invalid length 3, expected struct variant KeySlot::Passphrase with 5 elements at line 1 column 33"},
      {"[]", "missing field `type` at line 1 column 12"},
      {R"("slot")", "invalid type: string \"slot\", expected internally tagged enum KeySlot at line 1 column 16"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string(R"({"slots":[)") + c.slot + "]}";
    // Each outcome returned must match the same text, position included, so the way the bytes are
    // supplied may not shift a column.
    for (const auto& o : test_support::outcomes_all_sources<KeyFile>(doc)) {
      EXPECT_EQ(o, c.expected) << doc;
    }
  }
}

// At the top level an unknown field is refused. An empty slot list is accepted, while null or a
// missing list is not.
TEST(KeyFileRecord, FileLevelRefusals) {
  EXPECT_EQ(message(parse_key_file_json(R"({"slots":[],"other":1})")),
            "unknown field `other`, expected `slots`");
  EXPECT_EQ(message(parse_key_file_json(R"({"slots":[],"slots":[]})")), "duplicate field `slots`");
  EXPECT_EQ(message(parse_key_file_json("{}")), "missing field `slots`");
  EXPECT_EQ(message(parse_key_file_json(R"({"slots":null})")), "invalid type: null, expected a sequence");
  // A bare `[]` is the array form of the record with no elements, not an empty list of slots; that
  // would be `[[]]`.
  EXPECT_EQ(message(parse_key_file_json("[]")), "invalid length 0, expected struct KeyFile with 1 element");
  EXPECT_EQ(message(parse_key_file_json(R"("keys")")), "invalid type: string \"keys\", expected struct KeyFile");
  EXPECT_EQ(message(parse_key_file_json(R"({"slots":[]})")), "ok");
}

// ---------------------------------------------------------------- snapshots

constexpr const char* kFixtureManifest = R"({
  "id": "20260607-075009.320",
  "timestamp": "2026-06-07T07:50:09.361343+00:00",
  "source_path": "C:\\Users\\me\\Documents",
  "definition_id": "def-1",
  "definition_name": "Documents",
  "backup_kind": "full",
  "backup_set_id": "20260607-075009.320",
  "base_full_snapshot_id": "20260607-075009.320",
  "entries": [
    {"path": "docs", "file_type": "dir", "size": 96, "mtime": 1780818609, "created_at": null,
     "mode": 16877, "hash": null},
    {"path": "docs/a.txt", "file_type": "file", "size": 20, "mtime": -5, "created_at": -7,
     "mode": 33188, "hash": "aa", "chunks": [{"hash": "aa", "len": 20}]},
    {"path": "docs/b.txt", "file_type": "File", "size": 21, "mtime": 1, "mode": 33188,
     "hash": "bb", "chunks": [["bb", 21]], "future": {"x": [1, 2]}}
  ]
})";

// The three entries differ on purpose: a directory with null and absent fields, a file with
// negative times, and a file with the capitalised kind, array-form chunks and an unknown member to
// skip.
TEST(SnapshotRecord, ReadsFixtureManifest) {
  auto r = parse_snapshot_json(kFixtureManifest);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->source_path, "C:\\Users\\me\\Documents");
  EXPECT_EQ(r->backup_kind, BackupKind::Full);
  EXPECT_FALSE(r->parent_snapshot_id);
  ASSERT_EQ(r->entries.size(), 3u);
  const ManifestEntry& dir = r->entries[0];
  EXPECT_EQ(dir.file_type, EntryKind::Dir);
  // `hash` is null in the text and `chunks` is not there at all; both must end up empty.
  EXPECT_FALSE(dir.hash);
  EXPECT_FALSE(dir.chunks);
  EXPECT_FALSE(dir.source_root_id);
  EXPECT_FALSE(dir.ntfs_security_descriptor);
  EXPECT_FALSE(dir.cloud_placeholder);
  // Times are signed, so values below zero must survive unchanged.
  EXPECT_EQ(r->entries[1].mtime, -5);
  EXPECT_EQ(r->entries[1].created_at, -7);
  // The text says "File" with a capital, which is read as the same kind as "file".
  EXPECT_EQ(r->entries[2].file_type, EntryKind::File);
  // `chunks` is itself optional, so its presence is asserted before the next line dereferences it.
  ASSERT_TRUE(r->entries[2].chunks);
  EXPECT_EQ((*r->entries[2].chunks)[0], (ChunkRef{"bb", 21}));
}

TEST(SnapshotRecord, Refusals) {
  // Stops inside the open `entries` array, so a row supplies one entry and then closes the array
  // and the object.
  const std::string head = R"({"id":"i","timestamp":"t","source_path":"p","entries":[)";
  // Holds the required members of an entry except `file_type` and ends in a comma, so a row must
  // continue with another member.
  const std::string entry_head = R"({"path":"p","size":1,"mtime":1,"mode":1,)";
  // Keyed and array forms differ for `hash`: a keyed entry may leave it out, but an array must
  // reach its position, so nine elements fail and ten pass. The reported length is the index of
  // the first position that could not be filled: `[]` gives 3 because three optional fields
  // precede `path`, and the five-element snapshot gives 9 because `entries` comes last. A null
  // `backup_kind` is refused although an absent one is fine.
  struct Case {
    std::string doc;
    const char* expected;
  } cases[] = {
      {R"({"id":"i","timestamp":"t","source_path":"p","entries":[]})", "ok"},
      {R"({"id":"i","timestamp":"t","source_path":"p","entries":[],"backup_kind":null})", "expected value"},
      {R"({"id":"i","timestamp":"t","source_path":"p","entries":[],"backup_kind":"Full"})",
       "unknown variant `Full`, expected one of `full`, `differential`, `incremental`"},
      {R"({"id":"i","timestamp":"t","source_path":"p","entries":null})", "invalid type: null, expected a sequence"},
      {R"({"timestamp":"t"})", "missing field `id`"},
      {R"({"id":"i","id":null})", "duplicate field `id`"},
      {R"(["i","t","p",null,null])", "invalid length 9, expected struct Snapshot with 10 elements"},
      {head + entry_head + R"("file_type":"FILE"}]})",
       "unknown variant `FILE`, expected one of `File`, `file`, `Dir`, `dir`, `Symlink`, `symlink`"},
      {head + entry_head + R"("file_type":{"dir":null}}]})", "ok"},
      {head + entry_head + R"("file_type":{"file":1}}]})", "invalid type: integer `1`, expected unit"},
      {head + R"({"Path":"p","file_type":"dir","size":1,"mtime":1,"mode":1}]})", "missing field `path`"},
      {head + R"({"file_type":"dir","size":1,"mtime":1}]})", "missing field `path`"},
      {head + R"({"path":"p","file_type":"dir","size":-1,"mtime":1,"mode":1}]})",
       "invalid value: integer `-1`, expected u64"},
      {head + R"({"path":"p","file_type":"dir","size":1,"mtime":1.5,"mode":1}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {head + entry_head + R"("file_type":"file","chunks":null}]})", "ok"},
      {head + entry_head + R"("file_type":"file","chunks":[{"hash":"h","len":4294967296}]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + entry_head + R"("file_type":"file","chunks":[["h"]]}]})",
       "invalid length 1, expected struct ChunkRef with 2 elements"},
      {head + entry_head + R"("file_type":"file","chunks":[["h",1,2]]}]})", "trailing characters"},
      {head + entry_head + R"("file_type":"file","cloud_placeholder":["p","OneDrive"]}]})",
       "invalid length 2, expected struct CloudPlaceholderEntry with 3 elements"},
      {head + entry_head + R"("file_type":"file","cloud_placeholder":5}]})",
       "invalid type: integer `5`, expected struct CloudPlaceholderEntry"},
      {head + R"([null,null,null,"p","file",1,2,null,3,"h"]]})", "ok"},
      {head + R"([null,null,null,"p","file",1,2,null,3]]})",
       "invalid length 9, expected struct ManifestEntry with 13 elements"},
      {head + R"([]]})", "invalid length 3, expected struct ManifestEntry with 13 elements"},
      {head + R"(7]})", "invalid type: integer `7`, expected struct ManifestEntry"},
  };
  for (const Case& c : cases) {
    auto whole = parse_snapshot_json(c.doc);
    EXPECT_EQ(message(whole), c.expected) << c.doc;
    // Read from a stream in 3-byte refills, entry by entry: the same outcome at the same place.
    json::MemoryStream stream(c.doc);
    // Hides the outer string `head` for the rest of the loop body. It receives the snapshot's own
    // fields, while the entries go to the callback, which is why its list must stay empty.
    Snapshot head;
    size_t entries = 0;
    // The callback may already have run for earlier entries when a later one fails, so the count
    // is compared only after success.
    auto streamed = parse_snapshot_json(stream, head, [&](ManifestEntry&) { ++entries; }, 3);
    // This check has to stop the test on a mismatch, because the branches below take the value or
    // the error of both results.
    ASSERT_EQ(streamed.ok(), whole.ok()) << c.doc;
    if (whole.ok()) {
      EXPECT_EQ(entries, whole->entries.size()) << c.doc;
      EXPECT_TRUE(head.entries.empty());
    } else {
      // Compares the full error text instead of the bare message, so the position has to agree
      // too.
      EXPECT_EQ(streamed.error().to_string(), whole.error().to_string()) << c.doc;
    }
  }
}

// The sidecar carries the snapshot's fields with two totals in place of the entries. It is read,
// printed, and read again.
TEST(SnapshotMetaRecord, ReadsAndWritesTheSidecar) {
  EXPECT_EQ(message(parse_snapshot_meta_json("{}")), "missing field `id`");
  // Ten elements fill positions 0 to 9, so the last required one, `total_bytes`, is missing and
  // the length is given as 10.
  EXPECT_EQ(message(parse_snapshot_meta_json(R"(["i","t","p",null,null,"full",null,null,null,3])")),
            "invalid length 10, expected struct SnapshotMeta with 11 elements");
  // `backup_kind` is absent and becomes incremental. `extra` is unknown and is dropped, so it must
  // not reappear in the printed text.
  auto r = parse_snapshot_meta_json(
      R"({"id":"i","timestamp":"t","source_path":"p","file_count":2,"total_bytes":41,"extra":[{}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->backup_kind, BackupKind::Incremental);
  // Printed results leave absent identities out and write the kind as its word.
  EXPECT_EQ(json::to_pretty_document(*r),
            "{\n  \"id\": \"i\",\n  \"timestamp\": \"t\",\n  \"source_path\": \"p\",\n"
            "  \"backup_kind\": \"incremental\",\n  \"file_count\": 2,\n  \"total_bytes\": 41\n}\n");
  // Uses `to_json` instead of the pretty document writer. The record must come back equal, with
  // the defaulted kind now written out.
  auto again = parse_snapshot_meta_json(json::to_json(*r));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
}

// ---------------------------------------------------------------- packs and pack index

TEST(PackRecords, BlobRefDefaultsAndRequiredBlobRefAgree) {
  // Leaves out the compression and both frame fields, so the checks below show their defaults: no
  // compression, and zero for the two numbers.
  const char* doc = R"({"hash":"aa","offset":0,"len":20,"uncompressed_len":20})";
  auto blob = json::parse_document<BlobRef>(doc);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->compression, BlobCompression::None);
  EXPECT_EQ(blob->frame_file_offset, 0u);
  EXPECT_EQ(blob->frame_len, 0u);

  // The text is held in a named string because the hash read below points into it. The buffer must
  // outlive `req` and stay unmodified while the hash is in use.
  std::string buffer = doc;
  json::Reader r(buffer);
  auto req = deserialize_required_blob_ref(r);
  ASSERT_TRUE(req.ok());
  // Both readers must fill in the same defaults; converting to the plain record lets them be
  // compared directly.
  EXPECT_EQ(req->to_blob_ref(), *blob);
  // Without escapes, the hash of a buffer in memory refers into the buffer.
  EXPECT_TRUE(req->hash.is_borrowed());
  // The hash text starts right after `{"hash":"`, which is 9 characters long, so an equal pointer
  // proves that nothing was copied.
  EXPECT_EQ(req->hash.view().data(), buffer.data() + 9);

  std::string escaped = R"({"hash":"a\u0061","offset":0,"len":1,"uncompressed_len":1})";
  json::Reader re(escaped);
  auto copy = deserialize_required_blob_ref(re);
  ASSERT_TRUE(copy.ok());
  EXPECT_FALSE(copy->hash.is_borrowed());
  EXPECT_EQ(copy->hash.view(), "aa");

  json::MemoryStream stream(doc);
  // With a 4-byte refill size the earlier input does not stay in place, so the hash must own its
  // text even though it has no escapes.
  json::Reader rs(stream, 4);
  auto streamed = deserialize_required_blob_ref(rs);
  ASSERT_TRUE(streamed.ok());
  EXPECT_FALSE(streamed->hash.is_borrowed());
  EXPECT_EQ(streamed->to_blob_ref(), *blob);
}

// Number limits, defaults and unknown keys of a blob record, followed by the records that contain
// blobs.
TEST(PackRecords, Refusals) {
  // 18446744073709551615 is the largest u64. One more no longer fits an integer and is read as
  // floating point, which explains that error text. The repeated unknown key `x` passes, so the
  // duplicate check concerns known fields such as `hash`. In array form four elements are enough,
  // as the last three have defaults, and an eighth counts as trailing characters.
  struct Case {
    const char* doc;
    const char* expected;
  } cases[] = {
      {R"({"hash":"h","offset":1,"len":1,"uncompressed_len":1,"compression":"Zstd"})",
       "unknown variant `Zstd`, expected `none` or `zstd`"},
      {R"({"hash":"h","offset":1,"len":1,"uncompressed_len":1,"compression":null})", "expected value"},
      {R"({"hash":"h","offset":1,"len":1,"uncompressed_len":1,"compression":{"zstd":null}})", "ok"},
      {R"({"hash":"h","offset":18446744073709551615,"len":1,"uncompressed_len":1})", "ok"},
      {R"({"hash":"h","offset":18446744073709551616,"len":1,"uncompressed_len":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"hash":"h","offset":-1,"len":1,"uncompressed_len":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"hash":"h","offset":1,"len":20.5,"uncompressed_len":1})",
       "invalid type: floating point `20.5`, expected u64"},
      {R"({"hash":"h","offset":1,"len":"20","uncompressed_len":1})",
       "invalid type: string \"20\", expected u64"},
      {R"({"hash":"h","hash":"h"})", "duplicate field `hash`"},
      {R"({"len":1})", "missing field `hash`"},
      {R"({"x":null,"x":[1],"hash":"h","offset":1,"len":1,"uncompressed_len":1,"frame_len":0})", "ok"},
      {R"(["h",1,2,3])", "ok"},
      {R"(["h",1,2,3,"zstd"])", "ok"},
      {R"(["h",1,2])", "invalid length 3, expected struct BlobRef with 7 elements"},
      {R"(["h",1,2,3,"none",0,0,9])", "trailing characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(json::parse_document<BlobRef>(c.doc)), c.expected) << c.doc;
  }
  // `[]` is the array form of the trailer with its one element missing, whereas an object with an
  // empty `entries` list is valid.
  EXPECT_EQ(message(parse_pack_trailer_json("[]")),
            "invalid length 0, expected struct PackTrailer with 1 element");
  EXPECT_EQ(message(parse_pack_trailer_json(R"({"entries":[]})")), "ok");
  EXPECT_EQ(message(parse_pack_trailer_json(R"({})")), "missing field `entries`");
  EXPECT_EQ(message(json::parse_document<PackIndexRecord>(R"({"pack_id":"p","blobs":null})")),
            "invalid type: null, expected a sequence");
}

TEST(PackRecords, TrailerAndShardDocuments) {
  // The two adjacent literals join into one document. The second entry omits the frame fields that
  // the first one sets.
  auto trailer = parse_pack_trailer_json(
      R"({"entries":[{"hash":"a","offset":0,"len":20,"uncompressed_len":20,"compression":"none","frame_file_offset":3,"frame_len":4},)"
      R"({"hash":"b","offset":20,"len":21,"uncompressed_len":21,"compression":"none"}]})");
  ASSERT_TRUE(trailer.ok());
  ASSERT_EQ(trailer->entries.size(), 2u);
  EXPECT_EQ(trailer->entries[1].offset, 20u);

  // A shard is a bare list with no enclosing record. Its second element uses the array form,
  // `["q",[]]`, so forms may change from one element to the next.
  auto shard = parse_pack_index_shard_json(
      R"([{"pack_id":"p","blobs":[{"hash":"a","offset":0,"len":20,"uncompressed_len":20,"compression":"none"}]},["q",[]]])");
  ASSERT_TRUE(shard.ok());
  ASSERT_EQ(shard->size(), 2u);
  EXPECT_EQ((*shard)[0].blobs[0].len, 20u);
  EXPECT_EQ((*shard)[1].pack_id, "q");
  // An empty list is a valid shard, unlike the trailer above, where the same text is refused.
  auto empty = parse_pack_index_shard_json("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Element by element, as the index loaders walk a shard.
  json::Reader r(R"([{"pack_id":"p","blobs":[]} , {"pack_id":"q","blobs":[]}])");
  // The bracket is checked before it is consumed; `eat` below steps past it once `enter` has
  // succeeded.
  ASSERT_EQ(r.skip_ws(), '[');
  ASSERT_TRUE(r.enter());
  r.eat();
  // Starts true so that no comma is expected before the first element. `next_element` is handed
  // both flags, and the loop relies on them from one round to the next.
  bool first = true;
  bool has = false;
  std::vector<std::string> ids;
  // The loop ends either when the call fails or when `has` is false. A normal finish is therefore
  // confirmed afterwards, by the closing checks and by the collected ids.
  while (r.next_element(first, has) && has) {
    // Must consume exactly one element, leaving the reader at the comma or bracket that the next
    // round looks for.
    auto rec = deserialize_pack_index_record(r);
    ASSERT_TRUE(rec.ok());
    ids.push_back(rec->pack_id);
  }
  // Balances the earlier `enter`, and is called before the closing bracket is taken.
  r.leave();
  EXPECT_TRUE(r.end_array());
  EXPECT_TRUE(r.end_document());
  EXPECT_EQ(ids, (std::vector<std::string>{"p", "q"}));
}

TEST(PackRecords, BlobCompressionAlone) {
  // The plain word and the one-key object with a null value are two spellings of the same variant.
  for (const char* doc : {R"("zstd")", R"({"zstd":null})"}) {
    json::Reader r(doc);
    auto c = deserialize_blob_compression(r);
    ASSERT_TRUE(c.ok()) << doc;
    EXPECT_EQ(*c, BlobCompression::Zstd);
  }
  // These names are capitalised, while the JSON words are lowercase. They cannot stand in for each
  // other: the blob table above refuses "Zstd" as input.
  EXPECT_EQ(blob_compression_name(BlobCompression::Zstd), "Zstd");
  EXPECT_EQ(blob_compression_name(BlobCompression::None), "None");
}

// ---------------------------------------------------------------- lock owner records

TEST(LockRecords, Reading) {
  // `released` may be left out but may not be null. In array form this makes six of the seven
  // elements enough, and five too few. When several fields are missing the first in field order is
  // named, here `owner`.
  struct Case {
    const char* doc;
    const char* expected;
  } lease_cases[] = {
      {R"({"owner":"t","host":"h","pid":1,"operation":"restore","mode":"shared","acquired_epoch":5})", "ok"},
      {R"({"owner":"t","host":"h","pid":1,"operation":"o","mode":"m","acquired_epoch":5,"released":null})",
       "invalid type: null, expected a boolean"},
      {R"(["t","h",1,"o","m",5])", "ok"},
      {R"(["t","h",1,"o","m"])", "invalid length 5, expected struct LeaseInfo with 7 elements"},
      {R"({"host":"h","operation":"o"})", "missing field `owner`"},
  };
  for (const Case& c : lease_cases) {
    EXPECT_EQ(message(parse_lease_info_json(c.doc)), c.expected) << c.doc;
  }
  // `mode` and `created` are plain text to the reader, so "weird" and "not a time" pass. `pid`
  // must be written as an integer within u32: 12.0 is refused although its value is whole.
  // Whitespace after the object is accepted, a semicolon is not.
  Case lock_cases[] = {
      {R"({"pid":4294967295,"host":"","operation":"o","mode":"weird","created":"not a time","x":{"y":[]}})", "ok"},
      {R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"pid":12.0})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"operation":"o"})", "missing field `pid`"},
      {R"({"pid":1,"pid":1})", "duplicate field `pid`"},
      {R"([1,"h","o","m"])", "invalid length 4, expected struct LockInfo with 5 elements"},
      {"{\"pid\":1,\"host\":\"h\",\"operation\":\"o\",\"mode\":\"m\",\"created\":\"c\"}\n ", "ok"},
      {R"({"pid":1,"host":"h","operation":"o","mode":"m","created":"c"};)", "trailing characters"},
  };
  for (const Case& c : lock_cases) {
    EXPECT_EQ(message(parse_lock_info_json(c.doc)), c.expected) << c.doc;
  }
}

// Pins the exact stored text of both records, including indentation, member order and the absence
// of a final newline, then reads each one back.
TEST(LockRecords, StoredFormRoundTrips) {
  LockInfo info{4242, "h\xc3\xb6st \"x\"\t\x01", "restore", "shared",
                "2026-06-07T07:50:09.315478+00:00"};
  std::string text = encode_lock_info(info);
  EXPECT_EQ(text,
            "{\n  \"pid\": 4242,\n  \"host\": \"h\xc3\xb6st \\\"x\\\"\\t\\u0001\",\n"
            "  \"operation\": \"restore\",\n  \"mode\": \"shared\",\n"
            "  \"created\": \"2026-06-07T07:50:09.315478+00:00\"\n}");
  // Reading must undo those escapes exactly, or the host would differ from the original.
  auto back = parse_lock_info_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, info);

  // The last two values are the zero `acquired_epoch` and the set `released` flag. The zero must
  // appear in the text, since reading requires that field.
  LeaseInfo lease{"tok", "host", 7, "restore", "exclusive", 0, true};
  auto encoded = records::encode_lease_info(lease);
  // Unlike `encode_lock_info`, which gives the text directly, this returns a result that has to be
  // checked before it is dereferenced.
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded,
            "{\n  \"owner\": \"tok\",\n  \"host\": \"host\",\n  \"pid\": 7,\n"
            "  \"operation\": \"restore\",\n  \"mode\": \"exclusive\",\n"
            "  \"acquired_epoch\": 0,\n  \"released\": true\n}");
  auto lease_back = parse_lease_info_json(*encoded);
  ASSERT_TRUE(lease_back.ok());
  EXPECT_EQ(*lease_back, lease);
}

}  // namespace
}  // namespace qs::records::repo_records
