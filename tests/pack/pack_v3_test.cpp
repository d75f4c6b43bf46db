/*
 * Builds version 3 packs in a scratch encrypted repository, damages chosen parts, and compares the
 * exact error sentence that opening or reading returns. A pack here is a run of sealed frames, a
 * sealed index describing them, and a 44-byte footer locating the index. V3Repo builds one good
 * pack; tests then replace its footer, index plaintext or frames, store the bytes and open them by
 * id. Damage to footer, index or layout shows at opening, while a frame in the wrong position or
 * under a wrong hash shows at the read. One test checks nonce read planning without a pack.
 */
#include "pack/pack_v3.h"

#include <gtest/gtest.h>

#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "pack/pack.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using pack::pack_v3_layout::SegmentIndexEntry;
using records::repo_records::BlobCompression;
using test::PackBlob;

std::string error_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().to_string(); }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The builder and the re-sealing helpers must share this value: it goes into both the subkey and
// the associated data, so a different one makes decryption fail.
const pack::pack_v3::PackIdentifier k_pid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Members initialise in declaration order, which matters here: the writer needs the directory, and
// the built pack needs the writer's keys and the blobs.
struct V3Repo {
  test::ScratchDir dir;
  test::RepoWriter repo{dir.path(), {.encrypted = true, .pack_format = 3}};
  const std::vector<PackBlob> blobs = {{"alpha", BlobCompression::None},
                                       {std::string(900, 'b'), BlobCompression::Zstd},
                                       {"gamma!", BlobCompression::None}};
  test::PackV3Bytes built = test::build_pack_v3(*repo.keys(), blobs, k_pid);

  std::string store_bytes(std::vector<uint8_t> bytes) { return repo.add_pack_bytes(std::move(bytes)).id; }
  std::string open_error(std::vector<uint8_t> bytes) {
    return error_of(pack::pack_v3::open_v3_pack(repo.store(), store_bytes(std::move(bytes))));
  }
  // The frames region of the built pack.
  std::vector<uint8_t> frames() const {
    return {built.bytes.begin(), built.bytes.begin() + static_cast<ptrdiff_t>(built.segment_index_offset)};
  }
  // A pack whose index plaintext is exactly `plaintext`, sealed properly, with a footer count.
  std::vector<uint8_t> with_index_plaintext(std::vector<uint8_t> body, const std::vector<uint8_t>& plaintext,
                                            uint32_t count) {
    // The same count goes into the associated data and the footer, so the index decrypts and a
    // refusal comes from what its plaintext says.
    auto subkey = crypto::derive_pack_v3_subkey(*repo.keys(), k_pid);
    auto sealed =
        crypto::sealed_file::seal_segment(
            subkey.view(), pack::pack_v3::segment_index_data(repo.keys()->repo_id(), k_pid, count),
            plaintext)
            .value();
    // Taken before the append, while the body's size is still where the index will begin.
    uint64_t offset = body.size();
    body.insert(body.end(), sealed.begin(), sealed.end());
    auto footer = test::pack_v3_footer(k_pid, count, offset, sealed.size());
    body.insert(body.end(), footer.begin(), footer.end());
    return body;
  }
};

TEST(PackV3, OpensAndReadsEveryBlobByHashAndByLocator) {
  V3Repo t;
  std::string id = t.store_bytes(t.built.bytes);
  auto reader = pack::pack_v3::open_v3_pack(t.repo.store(), id);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  ASSERT_EQ(reader.value().entries(), t.built.entries);
  for (size_t i = 0; i < t.blobs.size(); ++i) {
    const auto& e = t.built.entries[i];
    EXPECT_EQ(text_of(pack::pack_v3::read_v3_blob_by_hash(reader.value(), e.hash).value()),
              t.blobs[i].content);
    // A locator length of 0 claims no length; the true length, tried next, must read the same
    // content.
    EXPECT_EQ(
        text_of(pack::pack_v3::read_v3_blob_by_locator(reader.value(), {e.frame_offset, 0}, e.hash)
                    .value()),
        t.blobs[i].content);
    EXPECT_EQ(text_of(pack::pack_v3::read_v3_blob_by_locator(reader.value(),
                                                             {e.frame_offset, e.frame_len}, e.hash)
                          .value()),
              t.blobs[i].content);
  }
  const std::string key = *pack::pack_storage_key(id);
  const auto& e0 = t.built.entries[0];
  const auto& e1 = t.built.entries[1];
  EXPECT_EQ(error_of(pack::pack_v3::read_v3_blob_by_hash(reader.value(), std::string(64, 'f'))),
            "blob " + std::string(64, 'f') + " not in v3 pack");
  EXPECT_EQ(error_of(pack::pack_v3::read_v3_blob_by_locator(reader.value(), {e1.frame_offset, 0},
                                                            e0.hash)),
            "v3 frame locator hash mismatch in pack " + key + ": locator points at " + e1.hash +
                ", expected " + e0.hash);
  EXPECT_EQ(error_of(pack::pack_v3::read_v3_blob_by_locator(reader.value(), {e0.frame_offset, 7},
                                                            e0.hash)),
            util::fmt("v3 frame locator length mismatch in pack {}: locator 7 vs index {}", key,
                      e0.frame_len));
  // Offset 3 falls inside frame 0; a locator has to name a frame's first byte.
  EXPECT_EQ(error_of(pack::pack_v3::read_v3_blob_by_locator(reader.value(), {3, 0}, e0.hash)),
            "v3 frame locator offset 3 not in pack " + key);
}

TEST(PackV3, RefusesFootersAndBoundsWithTheirSentences) {
  V3Repo t;
  const auto& b = t.built;
  const uint64_t idx_len = b.bytes.size() - 44 - b.segment_index_offset;
  // Keeps the frames and sealed index and replaces the last 44 bytes, so a refusal follows from
  // the footer alone.
  auto with_footer = [&](std::vector<uint8_t> footer) {
    std::vector<uint8_t> bytes(b.bytes.begin(), b.bytes.end() - 44);
    bytes.insert(bytes.end(), footer.begin(), footer.end());
    return bytes;
  };
  const uint32_t n = static_cast<uint32_t>(b.entries.size());
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // The sealed index is dropped but the footer still claims idx_len bytes at the old offset, so
  // the claimed range runs past the body.
  std::vector<uint8_t> cut(b.bytes.begin(), b.bytes.begin() + static_cast<ptrdiff_t>(b.segment_index_offset));
  auto cut_footer = test::pack_v3_footer(k_pid, n, b.segment_index_offset, idx_len);
  cut.insert(cut.end(), cut_footer.begin(), cut_footer.end());
  // The sentences also pin the order of checks. An index length of 536870913 fails the size limit,
  // while 536870912 (2^29) passes it and fails the bounds. UINT64_MAX + 2 would wrap to 1 in plain
  // 64-bit addition, yet must still count as out of bounds. A zero-length index fits a pack that
  // is just a footer, and is refused when unsealed. A changed count or identifier leaves the
  // bounds valid but alters the decryption inputs, hence the AEAD error.
  const Case cases[] = {
      {"43 bytes", std::vector<uint8_t>(43, 0), "v3 pack too small"},
      {"empty index", test::pack_v3_footer(k_pid, 0, 0, 0), "sealed segment too short"},
      {"magic", [&] { auto f = test::pack_v3_footer(k_pid, n, b.segment_index_offset, idx_len); f[0] = 'X'; return with_footer(f); }(),
       "bad pack magic (v3)"},
      {"version 1", with_footer(test::pack_v3_footer(k_pid, n, b.segment_index_offset, idx_len, 1)),
       "not a v3 pack (version 1)"},
      {"index too large", with_footer(test::pack_v3_footer(k_pid, n, 0, 536870913)), "v3 segment index implausibly large"},
      {"largest index passes the size rule", with_footer(test::pack_v3_footer(k_pid, n, 0, 536870912)),
       "corrupt v3 segidx bounds"},
      {"offset overflows", with_footer(test::pack_v3_footer(k_pid, n, UINT64_MAX, 2)), "corrupt v3 segidx bounds"},
      {"cut short after the last frame", cut, "corrupt v3 segidx bounds"},
      {"count differs from the footer", with_footer(test::pack_v3_footer(k_pid, n + 1, b.segment_index_offset, idx_len)),
       "aead decrypt failed (wrong key, tampered, or wrong aad)"},
      {"another pack identifier",
       [&] { auto other = k_pid; other[0] ^= 1; return with_footer(test::pack_v3_footer(other, n, b.segment_index_offset, idx_len)); }(),
       "aead decrypt failed (wrong key, tampered, or wrong aad)"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.open_error(c.bytes), c.want) << c.name;
}

TEST(PackV3, RequiresAnEncryptedRepository) {
  test::ScratchDir dir;
  test::RepoWriter plain(dir.path());
  // The id is well formed but no such pack was added, so the encryption check has to come before
  // the pack is fetched.
  EXPECT_EQ(error_of(pack::pack_v3::open_v3_pack(plain.store(), std::string(64, 'a'))),
            "v3 pack requires an encrypted repo");
  V3Repo t;
  EXPECT_EQ(error_of(pack::pack_v3::open_v3_pack(t.repo.store(), "nope")), "invalid pack id: nope");
}

TEST(PackV3, RefusesIndexEncodingsAndEntries) {
  V3Repo t;
  const auto frames = t.frames();
  // Digest of the untouched layout, reused for the altered entries: their cases must be refused by
  // an earlier check, before a digest mismatch could be reported.
  const auto digest = test::layout_digest_of(frames, t.built.entries);
  auto encode = [&](std::vector<SegmentIndexEntry> entries) { return test::encode_segment_index(digest, entries); };
  auto entries = t.built.entries;
  const uint32_t n = static_cast<uint32_t>(entries.size());
  struct Case {
    std::string name;
    std::vector<uint8_t> plaintext;
    uint32_t footer_count;
    std::string want;
  };
  std::vector<Case> cases;
  // The count starts at byte 32, after the digest, so 35 bytes leave just three for it.
  cases.push_back({"35 bytes", std::vector<uint8_t>(35), 0, "corrupt v3 segment index encoding"});
  {
    auto p = encode(entries);
    p[32] = 0xff;  // a count larger than the bytes can hold
    cases.push_back({"count too large", p, n, "corrupt v3 segment index encoding"});
  }
  {
    auto p = encode(entries);
    p.push_back(0);
    cases.push_back({"bytes left over", p, n, "corrupt v3 segment index encoding"});
  }
  {
    auto e = entries;
    e[1].compression = 2;
    cases.push_back({"compression byte 2", encode(e), n, "corrupt v3 segment index encoding"});
  }
  {
    auto e = entries;
    e[0].hash[5] = 'A';
    cases.push_back({"upper-case hash", encode(e), n, "corrupt v3 segment index encoding"});
  }
  {
    auto e = entries;
    e[0].hash += "0";
    cases.push_back({"65-character hash", encode(e), n, "corrupt v3 segment index encoding"});
  }
  {
    auto p = encode(entries);
    p.resize(p.size() - 1);
    cases.push_back({"entry runs past the end", p, n, "corrupt v3 segment index encoding"});
  }
  {
    auto e = entries;
    // The plaintext is well formed with two entries while the footer says three, so decryption
    // succeeds and the comparison of counts refuses it.
    e.pop_back();
    cases.push_back({"count differs", encode(e), n, "v3 segment index length mismatch"});
  }
  {
    auto e = entries;
    e[0].uncompressed_len = 0;
    cases.push_back({"entry rule", encode(e), n, "pack blob declares invalid uncompressed length 0; expected 1..=4194304"});
  }
  {
    auto e = entries;
    // "gamma!" is 6 bytes stored plus 40 bytes of sealing, so 47 instead of 46 breaks the sum.
    e[2].frame_len += 1;
    cases.push_back({"frame length", encode(e), n, "v3 segment frame length does not match its stored payload"});
  }
  {
    auto e = entries;
    e[1].frame_offset += 1;
    cases.push_back({"gap between frames", encode(e), n, "v3 frame layout: non-contiguous or out-of-order frames"});
  }
  {
    auto e = entries;
    // The footer count drops to n - 1 too, so the counts agree and the two frames touch; what
    // fails is that they end before the index begins.
    e.pop_back();
    cases.push_back({"index covers less than the frames", encode(e), n - 1, "v3 frame layout does not tile the pack body"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(t.open_error(t.with_index_plaintext(frames, c.plaintext, c.footer_count)), c.want) << c.name;
  }
}

// Frames swapped, substituted or rearranged are caught by the layout digest at opening; frames
// moved consistently with a recomputed digest still fail, at the read, by their associated data.
TEST(PackV3, DetectsTamperedFrames) {
  V3Repo t;
  const std::string digest_text = "v3 segment index layout digest mismatch (substituted/reordered/truncated frames)";
  auto frames = t.frames();
  const auto& e = t.built.entries;
  // Frames 0 and 2 have different lengths; swap 0 with a same-size re-seal of another blob.
  {
    // Sealed with the right subkey for position 0 of 3, so the frame's own associated data is
    // correct and the layout digest has to catch the change.
    auto subkey = crypto::derive_pack_v3_subkey(*t.repo.keys(), k_pid);
    std::string other = "ALPHA";  // same stored length as "alpha"
    auto resealed =
        crypto::sealed_file::seal_segment(
            subkey.view(), pack::pack_v3::segment_frame_data(t.repo.keys()->repo_id(), k_pid, 0, 3),
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size()))
            .value();
    auto substituted = t.built.bytes;
    // Frame 0 begins at byte 0 and the replacement is just as long, so frame 1 is not overwritten.
    std::copy(resealed.begin(), resealed.end(), substituted.begin());
    EXPECT_EQ(t.open_error(substituted), digest_text) << "substituted";
  }
  {
    // Two frames of equal size swapped on disk, the sealed index unchanged.
    test::PackV3Bytes same = test::build_pack_v3(*t.repo.keys(), {{"one!", BlobCompression::None}, {"two!", BlobCompression::None}}, k_pid);
    auto swapped = same.bytes;
    const uint64_t flen = same.entries[0].frame_len;
    // Equal lengths keep the index's offsets and lengths true, so the layout rules still hold.
    std::swap_ranges(swapped.begin(), swapped.begin() + static_cast<ptrdiff_t>(flen), swapped.begin() + static_cast<ptrdiff_t>(flen));
    EXPECT_EQ(t.open_error(swapped), digest_text) << "swapped";
  }
  {
    // Frames reordered with a consistent index: the layout holds, the frame's position does not.
    std::vector<uint8_t> moved(frames.begin() + static_cast<ptrdiff_t>(e[2].frame_offset), frames.end());
    moved.insert(moved.end(), frames.begin(), frames.begin() + static_cast<ptrdiff_t>(e[2].frame_offset));
    auto entries = std::vector<SegmentIndexEntry>{e[2], e[0], e[1]};
    uint64_t pos = 0;
    // Offsets are renumbered in the new disk order: 0 for "gamma!", 46 for "alpha", 91 for the
    // compressed blob.
    for (auto& x : entries) { x.frame_offset = pos; pos += x.frame_len; }
    auto id = t.store_bytes(test::finish_pack_v3(*t.repo.keys(), k_pid, moved, entries));
    auto reader = pack::pack_v3::open_v3_pack(t.repo.store(), id);
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    // This frame was sealed as position 0 and now sits at position 1, so its associated data no
    // longer matches.
    EXPECT_EQ(error_of(pack::pack_v3::read_v3_blob_by_hash(reader.value(), e[0].hash)),
              "aead decrypt failed (wrong key, tampered, or wrong aad)");
  }
  {
    // An index that names another content for a frame fails only that read.
    auto entries = e;
    // A frame's associated data is built from repository, pack, position and count, not the
    // content hash, so the frame still decrypts and the mismatch appears once its content is
    // hashed.
    entries[0].hash = std::string(64, 'd');
    auto id = t.store_bytes(test::finish_pack_v3(*t.repo.keys(), k_pid, frames, entries));
    auto reader = pack::pack_v3::open_v3_pack(t.repo.store(), id);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(error_of(pack::pack_v3::read_v3_blob_by_hash(reader.value(), entries[0].hash)),
              util::fmt("v3 blob hash mismatch in pack {}: expected {}, got {}",
                        *pack::pack_storage_key(id), entries[0].hash, e[0].hash));
    EXPECT_EQ(text_of(pack::pack_v3::read_v3_blob_by_hash(reader.value(), e[2].hash).value()),
              "gamma!");
  }
}

TEST(PackV3, EmptyPackHasTheDigestOfNoBytes) {
  V3Repo t;
  // Zero frames still come with a sealed index, unlike the footer-only pack above, whose index has
  // no bytes to unseal.
  auto id = t.store_bytes(test::finish_pack_v3(*t.repo.keys(), k_pid, {}, {}));
  auto reader = pack::pack_v3::open_v3_pack(t.repo.store(), id);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_TRUE(reader.value().entries().empty());
}

TEST(PackV3Layout, CoalescesNonceReadsWithinSpanAndAmplificationLimits) {
  struct Case {
    uint64_t frame_len;
    size_t first_run;
  };
  // The expected counts fit two limits: a span of at most 65536 bytes, and at most 16 bytes read
  // per nonce byte. With 100-byte frames, 656 nonces span 655 * 100 + 24 = 65524, and one more
  // would exceed 65536. With 400, 23 nonces span 8824 against 23 * 24 * 16 = 8832, while 24 span
  // 9224 against 9216. With 744, two span exactly their limit of 768; 745 gives 769.
  const Case cases[] = {{100, 656}, {400, 23}, {744, 2}, {745, 1}, {100000, 1}};
  for (const auto& c : cases) {
    std::vector<SegmentIndexEntry> entries(1000);
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].frame_offset = i * c.frame_len;
      entries[i].frame_len = c.frame_len;
    }
    auto runs = pack::pack_v3_layout::plan_nonce_runs(entries);
    ASSERT_TRUE(runs.ok());
    ASSERT_FALSE(runs.value().empty());
    const auto& r = runs.value().front();
    EXPECT_EQ(r.count, c.first_run) << c.frame_len;
    // A run ends after the last frame's 24-byte nonce, not at the end of that frame.
    EXPECT_EQ(r.end - r.start, (c.first_run - 1) * c.frame_len + 24) << c.frame_len;
    size_t total = 0;
    for (const auto& run : runs.value()) total += run.count;
    EXPECT_EQ(total, entries.size());
  }
  std::vector<SegmentIndexEntry> overflow(1);
  // Adding the 24 nonce bytes to this offset would wrap around to 13.
  overflow[0].frame_offset = UINT64_MAX - 10;
  EXPECT_EQ(error_of(pack::pack_v3_layout::plan_nonce_runs(overflow)), "v3 nonce range overflow");
}

TEST(PackV3, ManyFramesAcrossSeveralNonceRuns) {
  V3Repo t;
  std::vector<PackBlob> blobs;
  // The trailing number keeps contents distinct, since the letters repeat after 26. Frames come to
  // 401 or 402 bytes, so by the limits above the first run stops at 21 frames.
  for (int i = 0; i < 40; ++i) blobs.push_back({std::string(360, static_cast<char>('a' + i % 26)) + std::to_string(i), BlobCompression::None});
  auto built = test::build_pack_v3(*t.repo.keys(), blobs, k_pid);
  auto id = t.store_bytes(built.bytes);
  auto reader = pack::pack_v3::open_v3_pack(t.repo.store(), id);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(
      text_of(pack::pack_v3::read_v3_blob_by_hash(reader.value(), built.entries[39].hash).value()),
      blobs[39].content);
  // A nonce changed in a later run is still seen.
  auto damaged = built.bytes;
  // Byte 3 lies in the nonce that opens the frame. Frame 30 belongs to the second run, so a digest
  // over the first run alone would miss it.
  damaged[built.entries[30].frame_offset + 3] ^= 0x40;
  EXPECT_EQ(t.open_error(damaged), "v3 segment index layout digest mismatch (substituted/reordered/truncated frames)");
}

}  // namespace
}  // namespace qs
