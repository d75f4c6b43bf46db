/*
 * Checks version 1 packs from the raw footer up to blobs read out of a store. A pack is a body of
 * blobs, a JSON trailer listing them and a 24-byte footer that locates the trailer. Packs are
 * opened from a local file, from bytes in memory, from a backend without local paths and from
 * sealed files, and the same reads are repeated on them. Parsing checks the footer and the
 * declared entries; read_pack_blob then checks the requested range and lengths before it returns
 * content. Expected errors are compared as text, so a change of wording in the reader shows up
 * here.
 */
#include "pack/reader.h"

#include <gtest/gtest.h>

#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "pack/pack.h"
#include "support/memory_backend.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

using records::repo_records::BlobCompression;
using test::PackBlob;

// Has the form of an identity, 64 lower-case hex digits, but is not the digest of the packs parsed
// under it. parse_pack_bytes accepts that, since it uses the label without hashing the bytes.
const std::string k_id = std::string(64, 'a');

// Folds success and failure into one string, so that a table can hold "ok" beside the error
// sentences.
std::string error_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().to_string(); }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Writes the values as given, with no check that they agree, so the tables can declare entries the
// reader must refuse. Just the {} pairs are replaced; the outer braces stay as the JSON object.
std::string entry_json(std::string_view hash, uint64_t offset, uint64_t len, uint64_t ulen, std::string_view comp) {
  return util::fmt(R"({"hash":"{}","offset":{},"len":{},"uncompressed_len":{},"compression":"{}"})",
                   hash, offset, len, ulen, comp);
}

TEST(PackFooter, RefusesEveryFaultWithItsSentence) {
  struct Case {
    std::string name;
    std::vector<uint8_t> footer;
    uint64_t size;
    std::string want;
  };
  const uint64_t size = 100;  // body ends at 76
  // The trailer must end at or before 76: 70 + 6 = 76 passes and 70 + 7 = 77 does not. An offset
  // of 77 fails even with length 0. In the overflow case 10 + (UINT64_MAX - 5) wraps to 4, so a
  // plain sum would look in bounds. A 24-byte pack is all footer, with an empty body and trailer.
  const Case cases[] = {
      {"magic", test::pack_v1_footer(0, 10, 1, "PCPX"), size, "bad pack magic: L"},
      {"version 3", test::pack_v1_footer(0, 10, 3), size, "unsupported pack version 3 in L"},
      {"ends one byte into the footer", test::pack_v1_footer(70, 7), size, "corrupt pack trailer bounds: L"},
      {"offset past the body", test::pack_v1_footer(77, 0), size, "corrupt pack trailer bounds: L"},
      {"length overflows", test::pack_v1_footer(10, UINT64_MAX - 5), size, "corrupt pack trailer bounds: L"},
      {"ends exactly at the footer", test::pack_v1_footer(70, 6), size, "ok"},
      {"empty pack footer", test::pack_v1_footer(0, 0), 24, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(pack::reader::parse_pack_footer(c.footer, c.size, "L")), c.want) << c.name;
  }
}

TEST(PackBytes, AppliesTheEntryRulesToEveryEntry) {
  const std::string h = std::string(64, 'b');
  struct Case {
    std::string name;
    std::string entries;
    std::string want;
  };
  // The limit is 4 MiB, 4 * 1024 * 1024 = 4194304, and the smallest blob is one byte. Stored
  // length must be strictly smaller than the uncompressed length with zstd, and equal to it with
  // none.
  const Case cases[] = {
      {"largest blob", entry_json(h, 0, 4194304, 4194304, "none"), "ok"},
      {"blob too large", entry_json(h, 0, 4194305, 4194305, "none"),
       "pack blob declares invalid uncompressed length 4194305; expected 1..=4194304"},
      {"empty blob", entry_json(h, 0, 0, 0, "none"),
       "pack blob declares invalid uncompressed length 0; expected 1..=4194304"},
      {"zstd not smaller", entry_json(h, 0, 10, 10, "zstd"),
       "pack blob stored length 10 is inconsistent with Zstd and uncompressed length 10"},
      {"none shorter", entry_json(h, 0, 10, 11, "none"),
       "pack blob stored length 10 is inconsistent with None and uncompressed length 11"},
      {"upper-case hash", entry_json(std::string(63, 'b') + "B", 0, 1, 1, "none"),
       "pack " + k_id + " contains a noncanonical blob identity " + std::string(63, 'b') + "B"},
      // Every identity is checked before any length.
      {"identities first", entry_json(h, 0, 0, 0, "none") + "," + entry_json("x", 0, 1, 1, "none"),
       "pack " + k_id + " contains a noncanonical blob identity x"},
  };
  for (const auto& c : cases) {
    // The body is empty although the entries declare up to 4 MiB, and "largest blob" still parses.
    // Entries are therefore not compared with the body here; read_pack_blob does that when a blob
    // is asked for.
    auto pack = test::assemble_pack_v1("", R"({"entries":[)" + c.entries + "]}");
    EXPECT_EQ(error_of(pack::reader::parse_pack_bytes(pack, k_id)), c.want) << c.name;
  }
}

TEST(PackBytes, RefusesShortPacksBadTrailersAndLabelsWithoutAnIdentity) {
  // One byte less than the 24-byte footer, so there is no footer to look at.
  EXPECT_EQ(error_of(pack::reader::parse_pack_bytes(std::vector<uint8_t>(23), k_id)),
            "pack too small: " + k_id);
  // A trailer of length 0 passes the footer's bounds check, but empty text is not a JSON document,
  // so the failure comes from the parser and is told apart by its kind.
  auto empty_trailer = pack::reader::parse_pack_bytes(test::pack_v1_footer(0, 0), k_id);
  ASSERT_FALSE(empty_trailer.ok());
  EXPECT_EQ(empty_trailer.error().kind(), engine_error::EngineError::Kind::Json);
  auto ok = test::assemble_pack_v1("", R"({"entries":[]})");
  // The label may be a whole storage path; its last part has to be the identity.
  EXPECT_EQ(error_of(pack::reader::parse_pack_bytes(ok, "packs/aa/aa/" + k_id)), "ok");
  EXPECT_EQ(error_of(pack::reader::parse_pack_bytes(ok, "packs/aa/aa/short")),
            "pack path does not end in a canonical BLAKE3 identity: packs/aa/aa/short");
}

TEST(PackStorageKey, NamesTwoFolderLevels) {
  EXPECT_EQ(pack::pack_storage_key(k_id), "packs/aa/aa/" + k_id);
  // A wrong identity gives no key at all: the first has the right length but one upper-case digit,
  // the second is all lower case but one digit too long.
  EXPECT_FALSE(pack::pack_storage_key(std::string(63, 'a') + "A").has_value());
  EXPECT_FALSE(pack::pack_storage_key(std::string(65, 'a')).has_value());
}

// Every blob is read on both roads (in memory and from the local file), with and without zstd,
// and a range ending exactly at the trailer is in bounds while one byte more is not.
TEST(PackBlobRead, ReadsEveryBlobOnBothRoadsWithinTheBody) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  // The middle blob is long and repetitive, so its compressed form is far shorter than its
  // content, while the other two are stored as they are. This puts both kinds of read into one
  // pack.
  const std::vector<PackBlob> blobs = {{"first blob", BlobCompression::None},
                                       {std::string(5000, 'z') + "tail", BlobCompression::Zstd},
                                       {"last blob ends at the trailer", BlobCompression::None}};
  auto written = repo.add_pack_v1(blobs);
  auto store = repo.store();
  auto in_place = pack::reader::open_stored_pack(store, written.id);
  ASSERT_TRUE(in_place.ok()) << in_place.error().to_string();
  // A local unsealed pack is held as an open file and not as bytes, which is what makes this a
  // different road from the one below.
  EXPECT_TRUE(std::holds_alternative<platform::Fd>(in_place.value().content));
  auto in_memory = pack::reader::parse_pack_bytes(written.stored, written.id);
  ASSERT_TRUE(in_memory.ok());
  for (const pack::reader::OpenedPack* pack : {&in_place.value(), &in_memory.value()}) {
    ASSERT_EQ(pack->entries.size(), 3u);
    for (size_t i = 0; i < blobs.size(); ++i) {
      const auto& e = pack->entries[i];
      auto got = pack::reader::read_pack_blob(*pack, e.offset, e.len, e.uncompressed_len,
                                              pack::compression_code(e.compression));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(text_of(got.value()), blobs[i].content);
    }
    const auto& last = pack->entries.back();
    // The last blob touches the end of the body, so the same length moved on by one byte is the
    // smallest possible overrun.
    EXPECT_EQ(last.offset + last.len, pack->body_end);
    EXPECT_EQ(error_of(pack::reader::read_pack_blob(*pack, last.offset + 1, last.len,
                                                    last.uncompressed_len, 0)),
              "blob entry out of bounds in pack " + written.id);
    // UINT64_MAX + 1 wraps to 0, so a check that adds offset and length without care for overflow
    // would let this range through.
    EXPECT_EQ(error_of(pack::reader::read_pack_blob(*pack, UINT64_MAX, 1, 1, 0)),
              "blob entry out of bounds in pack " + written.id);
    // The range lies inside the body, but code 1 is zstd, which must be shorter stored than
    // unpacked; 5 and 5 are refused before decompression is tried.
    EXPECT_EQ(error_of(pack::reader::read_pack_blob(*pack, 0, 5, 5, 1)),
              "pack blob stored length 5 is inconsistent with Zstd and uncompressed length 5");
  }
}

TEST(PackBlobRead, ReportsDecompressionFaultsOnBothRoads) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  // The stored bytes claim zstd but hold plain text.
  std::string body = "not a zstd frame at all";
  // The text is 23 bytes long and declares 100 uncompressed. Since 23 is less than 100, the entry
  // passes the length rule and the fault is left for the decompressor to find.
  std::string trailer = R"({"entries":[)" + entry_json(std::string(64, 'c'), 0, body.size(), 100, "zstd") + "]}";
  auto written = repo.add_pack_bytes(test::assemble_pack_v1(body, trailer));
  auto in_place = pack::reader::open_stored_pack(repo.store(), written.id);
  auto in_memory = pack::reader::parse_pack_bytes(written.stored, written.id);
  ASSERT_TRUE(in_place.ok() && in_memory.ok());
  for (const auto* pack : {&in_place.value(), &in_memory.value()}) {
    auto got = pack::reader::read_pack_blob(*pack, 0, body.size(), 100, 1);
    ASSERT_FALSE(got.ok());
    // Searching backwards from position 0 can match just at the start, so this asks whether the
    // error begins with the prefix. The rest is left open because the two roads may word it
    // differently.
    EXPECT_EQ(got.error().to_string().rfind("zstd decompress failed: ", 0), 0u) << got.error().to_string();
  }
  // Content one byte longer than declared: the one-shot form cannot fit it, the streamed form
  // stops at the first step past the declared length.
  auto frame = test::zstd_compress(std::string(300, 'x'));
  std::string longer(frame.begin(), frame.end());
  auto over = repo.add_pack_bytes(test::assemble_pack_v1(
      longer, R"({"entries":[)" + entry_json(std::string(64, 'c'), 0, longer.size(), 299, "zstd") + "]}"));
  auto over_in_place = pack::reader::open_stored_pack(repo.store(), over.id);
  auto over_in_memory = pack::reader::parse_pack_bytes(over.stored, over.id);
  ASSERT_TRUE(over_in_place.ok() && over_in_memory.ok());
  // The pack opened in place is read in steps and can name the declared length; the one in memory
  // goes through the one-shot form below and reports under the general prefix.
  EXPECT_EQ(error_of(pack::reader::read_pack_blob(over_in_place.value(), 0, longer.size(), 299, 1)),
            "zstd decompressed length exceeds expected 299");
  EXPECT_EQ(error_of(pack::reader::read_pack_blob(over_in_memory.value(), 0, longer.size(), 299, 1))
                .rfind("zstd decompress failed: ", 0),
            0u);
}

// A local pack that shrinks under its reader fails with an Io error, whichever read meets the end.
TEST(PackBlobRead, APackFileCutShortUnderTheReaderIsAnIoError) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  auto written = repo.add_pack_v1({{std::string(100, 'p'), BlobCompression::None}, {std::string(4000, 'q'), BlobCompression::Zstd}});
  const auto path = dir.path() / written.key;
  auto opened = pack::reader::open_stored_pack(repo.store(), written.id);
  ASSERT_TRUE(opened.ok());
  // The first blob alone needs 100 bytes, so 50 cuts it in half and removes the second entirely.
  // Entries and body end were taken at the open and still describe the whole file, so the bounds
  // check passes and the read itself meets the end.
  std::filesystem::resize_file(path, 50);
  const auto& none = opened.value().entries[0];
  auto cut =
      pack::reader::read_pack_blob(opened.value(), none.offset, none.len, none.uncompressed_len, 0);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(), "io error: failed to fill whole buffer");
  const auto& zstd = opened.value().entries[1];
  auto cut_zstd =
      pack::reader::read_pack_blob(opened.value(), zstd.offset, zstd.len, zstd.uncompressed_len, 1);
  ASSERT_FALSE(cut_zstd.ok());
  // The compressed road wraps the same Io error in its own prefix, because the file is read while
  // the frame is being unpacked.
  EXPECT_EQ(cut_zstd.error().to_string(), "zstd decompress failed: io error: failed to fill whole buffer");

  // The trailer read (the second read of an open) meets the end.
  repo.put(written.key, written.stored);
  // The whole file is put back first, so the open gets an intact footer. Cutting to 10 bytes at
  // the second read then leaves the trailer's range past the end. The fault supplies no error of
  // its own; the message has to come from the short read.
  platform::ScopedFault fault({.op = platform::FaultOp::read, .nth = 2, .error = 0, .times = 1,
                               .action = [&] { std::filesystem::resize_file(path, 10); }});
  EXPECT_EQ(error_of(pack::reader::open_stored_pack(repo.store(), written.id)),
            "io error: failed to fill whole buffer");
}

TEST(StoredPack, OpensLocalPacksInPlaceAndProvesEveryOtherRoad) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path());
  auto written = repo.add_pack_v1({{"payload", BlobCompression::None}});
  // A local unkeyed pack is trusted in place; the identity check tells the mismatch.
  auto swapped = test::build_pack_v1({{"other payload", BlobCompression::None}}).bytes;
  // The replacement is a well-formed pack under another pack's key, so parsing finds nothing wrong
  // with it and a hash of the bytes is what reveals the swap.
  repo.put(written.key, swapped);
  EXPECT_EQ(error_of(pack::reader::open_stored_pack(repo.store(), written.id)), "ok");
  std::string digest = hashing::blake3_hex(swapped);
  EXPECT_EQ(error_of(pack::verify_stored_pack_identity(repo.store(), written.id)),
            "stored pack identity mismatch: key declares " + written.id + ", stored bytes hash to " + digest);
  EXPECT_EQ(error_of(pack::verify_stored_pack_identity(repo.store(), "README")), "invalid stored pack identity README");
  // The id has the right length of 64, so the upper-case letter is what gets it refused.
  EXPECT_EQ(error_of(pack::reader::open_stored_pack(repo.store(), util::fmt("A{}", std::string(63, 'a')))),
            "invalid pack id: A" + std::string(63, 'a'));

  // Without local paths the stored bytes are hashed before they are parsed.
  store::RepositoryStore memory;
  // Holds the same swapped bytes under the same key as the folder did, so the different outcome
  // comes from the kind of store alone.
  auto backend = std::make_shared<test::MemoryBackend>();
  backend->set(written.key, text_of(swapped));
  memory.backend = backend;
  EXPECT_EQ(error_of(pack::reader::open_stored_pack(memory, written.id)),
            "stored pack identity mismatch: key declares " + written.id +
                ", stored bytes hash to " + digest);
  EXPECT_EQ(error_of(pack::verify_stored_pack_identity(memory, written.id)),
            "stored pack identity mismatch: key declares " + written.id + ", stored bytes hash to " + digest);
}

TEST(StoredPack, UnsealsEncryptedPacksWithThePackLabel) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path(), {.encrypted = true});
  const std::string content(300, 's');
  auto written = repo.add_pack_v1({{content, BlobCompression::Zstd}});
  auto opened = pack::reader::open_stored_pack(repo.store(), written.id);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const auto& e = opened.value().entries.at(0);
  // Offsets and lengths in the entry refer to the unsealed pack, and code 1 then unpacks the zstd
  // blob: opening removes the seal, reading removes the compression.
  auto got = pack::reader::read_pack_blob(opened.value(), e.offset, e.len, e.uncompressed_len, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text_of(got.value()), content);

  // The right key, the wrong label.
  auto plain = test::build_pack_v1({{"x", BlobCompression::None}}).bytes;
  // Sealed with the repository's own key but the label of an index. The pack is stored under the
  // identity of these sealed bytes, so the identity check passes and the label, bound in as
  // associated data, is what makes the unsealing fail.
  auto sealed = crypto::sealed_file::seal_buffer(
      repo.keys()->encryption_subkey(), repo.keys()->label(crypto::ArtifactKind::index), plain);
  auto wrong = repo.add_pack_bytes(sealed.value());
  EXPECT_EQ(error_of(pack::reader::open_stored_pack(repo.store(), wrong.id)),
            "aead decrypt failed (wrong key, tampered, or wrong aad)");
}

// Sealed packs are read into pooled buffers: a small pack that gets the block a larger one used
// must see only its own bytes, in its blobs, its trailer and the identity of damaged bytes alike.
TEST(PackBlobRead, SealedPacksOfAlternatingSizesReadOnlyTheirOwnBytes) {
  test::ScratchDir dir;
  test::RepoWriter repo(dir.path(), {.encrypted = true});
  std::string noise(3 << 20, '\0');
  uint32_t x = 7;
  // A fixed seed gives the same noise on each run. The unsigned product wraps modulo 2^32, and the
  // top eight bits are taken because the low bits of such a generator repeat quickly. From x = 7
  // the first step gives 3429651764, whose top byte is 204.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // The 3 MiB of noise is split into two blobs of 1572864 bytes, each under the 4 MiB limit for
  // one blob.
  const std::vector<PackBlob> large = {{noise.substr(0, noise.size() / 2)}, {noise.substr(noise.size() / 2)}};
  const std::vector<PackBlob> small = {{"small one"}, {std::string(900, 'q'), BlobCompression::Zstd}};
  auto big = repo.add_pack_v1(large);
  auto little = repo.add_pack_v1(small);
  auto damaged = repo.add_pack_v1({{"to be cut short"}});
  // Cuts three bytes off the file, while the copy below makes the same cut in memory. The expected
  // digest is thus worked out apart from the buffers that the reader uses.
  std::filesystem::resize_file(dir / damaged.key, damaged.stored.size() - 3);
  const std::string cut(damaged.stored.begin(), damaged.stored.end() - 3);
  auto store = repo.store();
  // Within a round the order is large, small, damaged, and the next round begins with the large
  // pack again, so smaller packs repeatedly follow a larger one and can be given its block.
  for (int round = 0; round < 3; ++round) {
    for (const auto* which : {&big, &little}) {
      const auto& blobs = which == &big ? large : small;
      auto opened = pack::reader::open_stored_pack(store, which->id);
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      // A sealed pack is unsealed into memory even when it lies in a local folder, unlike the
      // unsealed pack that stays an open file.
      ASSERT_TRUE(pack::reader::bytes_in_memory(opened.value()).has_value());
      ASSERT_EQ(opened.value().entries.size(), blobs.size());
      for (size_t i = 0; i < blobs.size(); ++i) {
        const auto& e = opened.value().entries[i];
        auto got = pack::reader::read_pack_blob(opened.value(), e.offset, e.len, e.uncompressed_len,
                                                pack::compression_code(e.compression));
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(text_of(got.value()), blobs[i].content);
      }
      const auto& last = opened.value().entries.back();
      // In a block left over from a larger pack the byte after the body may well exist, so the
      // limit has to be the end of this pack's body and not the size of the block.
      EXPECT_EQ(error_of(pack::reader::read_pack_blob(opened.value(), last.offset + 1, last.len,
                                                      last.uncompressed_len, pack::compression_code(last.compression))),
                "blob entry out of bounds in pack " + which->id);
    }
    // The digest must cover exactly the shortened bytes. Hashing the block to its full size, or to
    // the old length, would take in leftovers and give a different value.
    EXPECT_EQ(error_of(pack::reader::open_stored_pack(store, damaged.id)),
              "stored pack identity mismatch: key declares " + damaged.id + ", stored bytes hash to " +
                  hashing::blake3_hex(cut));
  }
}

}  // namespace
}  // namespace qs
