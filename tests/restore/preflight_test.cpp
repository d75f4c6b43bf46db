/*
 * These tests run the checks made before a restore writes files: whether the target volumes can
 * hold it, whether legacy whole-file objects match their manifest, and whether each chunk lies in
 * a pack that still exists. The capacity tests replace the free-space and volume-identity probes
 * with lambdas, so their figures don't depend on the machine's disk. The object and chunk tests
 * build a small repository in a scratch folder, open a reader on it and then damage or remove
 * pieces. Chunk locations found by the preview are passed into the later preflight, so those tests
 * compare that path with a direct index lookup, error text included.
 */
#include "restore/preflight.h"

#include <gtest/gtest.h>

#include "hashing/blake3.h"
#include "restore_entries/snapshot_entries.h"
#include "store/object_store.h"
#include "support/repo_writer.h"
#include "support/scratch_dir.h"

namespace qs::restore {
namespace {

// The fixed volume identity puts whatever folders a test asks about on one volume, so their needs
// add up. Tests that want separate volumes or other figures overwrite one of the two members. The
// total is twice the available figure, which agrees with the ratio of 0.5.
restore::preflight::FolderProbes fake_probes(uint64_t available) {
  return {[available](const std::filesystem::path&) {
            return std::optional<destination_kind::destination_probe::FolderFreeSpace>(
                {available * 2, available, 0.5});
          },
          [](const std::filesystem::path&) -> engine_error::Result<std::string> {
            return std::string("one-volume");
          }};
}

// The needs of 600 and 500 bytes share a volume, so together they ask for 1100 and fail against
// 1000, though either alone would fit. The message carries the first requirement's target path as
// given, even though that folder does not exist yet and an existing ancestor has to be probed for
// it.
TEST(RestorePreflight, FreeSpaceIsSummedPerVolume) {
  test::ScratchDir dir;
  std::string first = (dir / "a/new").string();
  std::vector<CapacityRequirement> needs = {{first, 600}, {dir.path().string(), 500}};
  auto short_of = restore::preflight::check_free_space(needs, fake_probes(1000));
  ASSERT_FALSE(short_of.ok());
  EXPECT_EQ(short_of.error().to_string(), "restore preflight: insufficient free space for " + first +
                                              " (requires 1100 bytes, 1000 bytes available)");
  // A need equal to the free space passes; only a larger one is refused.
  auto exact = restore::preflight::check_free_space(needs, fake_probes(1100));
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(exact->empty());

  // A capacity that can't be established gives a note in a successful result, not an error. This
  // relative path has no existing ancestor to probe, so the 0 bytes offered by the fake never
  // count against the 5 needed.
  auto unknown =
      restore::preflight::check_free_space({{"no-such-folder-anywhere/x", 5}}, fake_probes(0));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, std::vector<std::string>{"Restore capacity is unknown for no-such-folder-anywhere/x; no "
                                               "existing target ancestor was found."});
  // An empty reading is not the same as zero free bytes: zero would refuse the 5 bytes, while no
  // reading only yields the note.
  restore::preflight::FolderProbes silent = fake_probes(0);
  silent.free_space = [](const std::filesystem::path&) {
    return std::optional<destination_kind::destination_probe::FolderFreeSpace>();
  };
  EXPECT_EQ(
      restore::preflight::check_free_space({{first, 5}}, silent)->front(),
      "Restore capacity is unknown for " + first + "; the filesystem did not report free space.");
  // Here the free space is known to be 0, yet the need of 5 still gives only a note. Without an
  // identity the need can't be assigned to a volume's sum, so it is not compared.
  restore::preflight::FolderProbes anonymous = fake_probes(0);
  anonymous.volume_identity =
      [](const std::filesystem::path&) -> engine_error::Result<std::string> {
    return engine_error::EngineError::message("no");
  };
  EXPECT_EQ(restore::preflight::check_free_space({{first, 5}}, anonymous)->front(),
            "Restore capacity is unknown for " + first +
                "; the target volume identity could not be established.");
  // The real probes on this machine: a small need passes.
  EXPECT_TRUE(restore::preflight::check_free_space({{first, 1}}).ok());
}

// The files and folders of a restore counted as the preview counts them.
CapacityRequirement requirement(std::string root, std::vector<uint64_t> files, uint64_t folders = 0) {
  CapacityRequirement need{.target_path = std::move(root)};
  // Adding files one by one matters, because block rounding applies to each file's size and can't
  // be recovered from the byte total.
  for (uint64_t size : files) need.add_file(size);
  for (uint64_t i = 0; i < folders; ++i) need.add_folder();
  return need;
}

// A requirement records files before the block size of the target is known, so one object must
// answer for several block sizes afterwards. Sizes of 512 bytes up to 1 MiB are counted, in powers
// of two, and other values fall back to a neighbour or to the plain byte sum.
TEST(RestorePreflight, FilesCountInWholeBlocksOfAnyBlockSize) {
  // 0, 1, 512, 513, 4096 and 1 MiB + 1 bytes.
  CapacityRequirement need = requirement("t", {0, 1, 512, 513, 4096, (1u << 20) + 1});
  const uint64_t bytes = 0 + 1 + 512 + 513 + 4096 + (1u << 20) + 1;
  EXPECT_EQ(need.bytes, bytes);
  // The empty file is counted here although it adds nothing to the bytes.
  EXPECT_EQ(need.inodes(), 6u);
  // In each product the second factor lists the blocks per file in the order of the sizes above.
  // With 512-byte blocks, 513 bytes need 2, 4096 need 8 and 1 MiB + 1 needs 2049. With a block
  // size of 3000 the sum uses 2048, where 4096 bytes take 2 blocks and the last file 513.
  struct Case {
    uint64_t block_size, bytes;
  } cases[] = {
      {0, bytes},                                          // no block size: the files' own bytes
      {256, bytes},                                        // below the counted sizes: the same
      {512, 512 * (0 + 1 + 1 + 2 + 8 + 2049)},             // an empty file fills no block
      {4096, 4096 * (0 + 1 + 1 + 1 + 1 + 257)},            //
      {3000, 2048 * (0 + 1 + 1 + 1 + 2 + 513)},            // no power of two: the one below it
      {1u << 20, (1u << 20) * (0 + 1 + 1 + 1 + 1 + 2)},    //
      {1u << 22, (1u << 20) * (0 + 1 + 1 + 1 + 1 + 2)},    // beyond the counted sizes: the largest
  };
  // The second argument is the bytes one folder takes; it has no effect yet because no folder has
  // been added.
  for (const Case& c : cases) EXPECT_EQ(need.bytes_on_blocks(c.block_size, 0), c.bytes) << c.block_size;
  // A folder takes what the file system gives one.
  need.add_folder();
  // The files take 261 blocks of 4096 and the folder one more, giving 262. In the next check the
  // files take 518 blocks of 2048, while the folder's 3000 bytes are added as given and not
  // rounded to 2048.
  EXPECT_EQ(need.bytes_on_blocks(4096, 4096), 4096u * 262);
  EXPECT_EQ(need.bytes_on_blocks(3000, 3000), 2048u * 518 + 3000);
  EXPECT_EQ(need.bytes_on_blocks(4096, 0), 4096u * 261);
  // A folder uses an inode even where it takes no bytes, as in the check before.
  EXPECT_EQ(need.inodes(), 7u);
}

// The file system's figures come from the probe: its free bytes, its block size and its free
// inodes. What the restore takes is counted in whole blocks and inodes, per volume.
TEST(RestorePreflight, BlocksAndInodesOfTheTargetVolumeMustHoldTheRestore) {
  test::ScratchDir dir;
  const std::string root = dir.path().string();
  // Neither "a" nor "new" exists, so restoring here also creates two folders, and both count
  // towards the need.
  const std::string missing_root = (dir / "a/new").string();
  using Reading = destination_kind::destination_probe::FolderFreeSpace;
  // The defaults describe 4096-byte blocks and a file system that does not say what a folder
  // takes. In that case a folder is counted as one block, as the 86016 bytes for twenty files and
  // one folder show: 21 times 4096.
  auto reading = [](uint64_t free_bytes, std::optional<uint64_t> inodes, uint64_t block = 4096,
                    std::optional<uint64_t> folder = std::nullopt) {
    Reading r{free_bytes * 4, free_bytes, 0.25};
    r.block_size = block;
    r.available_inodes = inodes;
    r.folder_bytes = folder;
    return r;
  };
  const std::vector<uint64_t> twenty_small(20, 100);  // 2,000 bytes in 20 blocks
  // Each row changes one limit around the same small load. Half-block folders give 20 * 4096 + 3 *
  // 2048 = 88064 bytes, just over the 86016 available. The row with summed inodes needs 2 files, 1
  // file and the 2 folders leading to the second root, which makes 5 against 4. An absent inode
  // figure means no inode limit, whereas a figure of 0 bytes still lets empty files through the
  // byte check.
  struct Case {
    const char* what;
    std::vector<CapacityRequirement> needs;
    std::optional<Reading> figures;
    std::string refusal;  // empty: it fits
  } cases[] = {
      {"bytes fit, blocks do not", {requirement(root, twenty_small)}, reading(19 * 4096, 1000),
       "restore preflight: insufficient free space for " + root + " (requires 81920 bytes, 77824 bytes available)"},
      {"blocks fit exactly", {requirement(root, twenty_small)}, reading(20 * 4096, 20), ""},
      {"a folder takes a block", {requirement(root, twenty_small, 1)}, reading(20 * 4096, 1000),
       "restore preflight: insufficient free space for " + root + " (requires 86016 bytes, 81920 bytes available)"},
      {"files and folders fit exactly", {requirement(root, twenty_small, 1)}, reading(21 * 4096, 21), ""},
      // A file system that gives a folder no block (tmpfs): many folders beside files that fit.
      {"folders that take no block", {requirement(root, twenty_small, 2000), requirement(missing_root, {})},
       reading(20 * 4096, 1 << 20, 4096, 0), ""},
      {"folders of half a block", {requirement(root, twenty_small, 3)}, reading(21 * 4096, 1000, 4096, 2048),
       "restore preflight: insufficient free space for " + root + " (requires 88064 bytes, 86016 bytes available)"},
      {"inodes short", {requirement(root, twenty_small, 3)}, reading(1 << 30, 22),
       "restore preflight: insufficient free inodes for " + root + " (requires 23 inodes, 22 inodes available)"},
      {"empty files take inodes, no blocks", {requirement(root, std::vector<uint64_t>(30, 0))}, reading(0, 29),
       "restore preflight: insufficient free inodes for " + root + " (requires 30 inodes, 29 inodes available)"},
      {"inodes summed per volume", {requirement(root, {1, 2}), requirement(missing_root, {3})}, reading(1 << 30, 4),
       // the two folders the restore makes down to its second root count too
       "restore preflight: insufficient free inodes for " + root + " (requires 5 inodes, 4 inodes available)"},
      {"a file system with no fixed number of inodes", {requirement(root, twenty_small, 3)}, reading(1 << 30, {}), ""},
      {"no block size reported: the bytes alone", {requirement(root, twenty_small)}, reading(2000, 1000, 0), ""},
      {"no figures at all: today's note", {requirement(root, twenty_small)}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore::preflight::FolderProbes probes = fake_probes(0);
    // The same figures are returned for any folder asked about, and the identity stays the shared
    // one, so rows with two roots are summed on a single volume.
    probes.free_space = [&c](const std::filesystem::path&) { return c.figures; };
    auto checked = restore::preflight::check_free_space(c.needs, probes);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().to_string(), c.refusal);
      continue;
    }
    ASSERT_TRUE(checked.ok()) << checked.error().to_string();
    // A row without figures also has an empty refusal, so it must be told apart here: it succeeds,
    // but with a note instead of an empty list.
    if (!c.figures) {
      EXPECT_EQ(*checked, std::vector<std::string>{"Restore capacity is unknown for " + root +
                                                   "; the filesystem did not report free space."});
    } else {
      EXPECT_TRUE(checked->empty());
    }
  }
}

// Both volumes are short, and the error must name the one whose requirement comes first in the
// list. Running both orders rules out a choice by volume name, since "one" sorts before "two" and
// would otherwise win twice.
TEST(RestorePreflight, AShortfallOnSeveralVolumesNamesTheFirstMet) {
  test::ScratchDir dir;
  dir.mkdir("one");
  dir.mkdir("two");
  restore::preflight::FolderProbes by_folder = fake_probes(10);
  // The folder's own name serves as its volume. The targets "x" and "y" don't exist, so the folder
  // passed in is the nearest existing one, "one" or "two", and each requirement gets a volume of
  // its own.
  by_folder.volume_identity = [](const std::filesystem::path& folder) -> engine_error::Result<std::string> {
    return folder.filename().string();
  };
  for (const char* first : {"one", "two"}) {
    SCOPED_TRACE(first);
    const std::string later = first == std::string("one") ? "two" : "one";
    const std::string need = (dir / first / "x").string();
    const std::vector<CapacityRequirement> needs = {{need, 100}, {(dir / later / "y").string(), 100}};
    auto short_of = restore::preflight::check_free_space(needs, by_folder);
    ASSERT_FALSE(short_of.ok());
    EXPECT_EQ(short_of.error().to_string(), "restore preflight: insufficient free space for " + need +
                                                " (requires 100 bytes, 10 bytes available)");
  }
}

// The chunk list stays unset, so the job's content is a single object found by its hash, with the
// size the manifest declares.
restore_entries::RestoreFileJob legacy_job(std::string target, std::string hash, uint64_t size) {
  restore_entries::RestoreFileJob j;
  j.target_path = std::move(target);
  j.hash = std::move(hash);
  j.size = size;
  return j;
}

TEST(RestorePreflight, LegacyObjects) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir / "repo");
  restore_reader::RestoreReader reader = *restore_reader::open_repository(dir / "repo");
  store::ObjectStore objects = store::open_object_store(dir / "repo/objects", nullptr);
  // Content is stored under whatever id is given, with no check that they match. That lets a test
  // place bytes under the hash of different bytes.
  auto put = [&](std::string_view id, std::string_view content) {
    auto path = store::object_path(objects, id);
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
  std::string good = hashing::blake3_hex(std::string_view("0123456789"));
  put(good, "0123456789");
  // "original" and "tampered" are both 8 bytes long, so the size check passes and only hashing the
  // stored content can reveal the mismatch.
  std::string corrupt = hashing::blake3_hex(std::string_view("original"));
  put(corrupt, "tampered");
  std::string missing = hashing::blake3_hex(std::string_view("missing"));

  // Two files may share one object as long as they declare the same size for it.
  EXPECT_TRUE(restore::preflight::check_legacy_objects(
                  reader, {legacy_job("/t/a", good, 10), legacy_job("/t/b", good, 10)})
                  .ok());
  // For a size conflict the message names the second target, where the disagreement with the
  // earlier 10 bytes shows up. The missing object has a hash but was never stored, so it fails on
  // lookup, before its declared size of 1 could matter.
  struct Case {
    std::vector<restore_entries::RestoreFileJob> jobs;
    std::string message;
  } cases[] = {
      {{legacy_job("/t/a", good, 10), legacy_job("/t/b", good, 11)},
       "restore preflight rejected legacy object " + good +
           " for /t/b: the manifest declares conflicting file sizes 10 and 11"},
      {{legacy_job("/t/c", corrupt, 8)},
       "restore preflight rejected corrupt legacy object " + corrupt + " for /t/c: expected 8 bytes and hash " +
           corrupt + ", found 8 bytes and hash " + hashing::blake3_hex(std::string_view("tampered"))},
      {{legacy_job("/t/d", missing, 1)}, "restore preflight could not find legacy object " + missing + " for /t/d"},
  };
  for (const auto& c : cases) {
    auto r = restore::preflight::check_legacy_objects(reader, c.jobs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// The length is passed apart from the content so that a test can declare a wrong one: the hash of
// "alpha" with length 6 finds the chunk but contradicts the index.
restore_entries::RestoreFileJob chunk_job(std::string content, uint32_t len) {
  restore_entries::RestoreFileJob j;
  j.target_path = "/t/" + content;
  j.chunks = std::vector<records::repo_records::ChunkRef>{{test::blob_hash(content), len}};
  return j;
}

TEST(RestorePreflight, ChunksResolveToPresentPacksWithTheirLengths) {
  test::ScratchDir dir;
  test::RepoWriter writer(dir / "repo");
  auto pack = writer.add_pack_v1({{"alpha"}, {"beta"}});
  // The pack is only found through the index, so its record has to be added as a shard; both
  // happen before the reader is opened.
  writer.add_shard({test::RepoWriter::record_of(pack)});
  restore_reader::RestoreReader reader = *restore_reader::open_repository(dir / "repo");

  auto map = restore::preflight::resolve_chunks_to_packs(
      reader, {chunk_job("alpha", 5), chunk_job("beta", 4)}, std::nullopt);
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  EXPECT_EQ(map->size(), 2u);
  // No jobs means an empty map and success, not an error.
  EXPECT_TRUE(restore::preflight::resolve_chunks_to_packs(reader, {}, std::nullopt)->empty());

  auto wrong =
      restore::preflight::resolve_chunks_to_packs(reader, {chunk_job("alpha", 6)}, std::nullopt);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "restore preflight rejected chunk " + test::blob_hash("alpha") +
                                           ": manifest length 6 does not match pack-index length 5");
  // One unresolved chunk fails the whole call, although "alpha" is found; no partial map is
  // returned.
  auto unknown = restore::preflight::resolve_chunks_to_packs(
      reader, {chunk_job("alpha", 5), chunk_job("gamma", 5)}, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "restore preflight could not resolve every required chunk to an existing pack");
  // The index still lists "alpha" after its pack file is deleted, so this fails only because the
  // pack's presence is checked as well as the index entry.
  std::filesystem::remove(dir / "repo" / pack.key);
  EXPECT_EQ(restore::preflight::resolve_chunks_to_packs(reader, {chunk_job("alpha", 5)}, std::nullopt)
                .error()
                .to_string(),
            "restore preflight could not resolve every required chunk to an existing pack");
}

// A repository of one indexed pack that holds "alpha", "beta" and "gamma"; answers the pack's key.
std::string write_three_blob_repository(const std::filesystem::path& repo) {
  // The returned key is relative to the repository folder, which is how a caller can delete the
  // pack later.
  test::RepoWriter writer(repo);
  auto pack = writer.add_pack_v1({{"alpha"}, {"beta"}, {"gamma"}});
  writer.add_shard({test::RepoWriter::record_of(pack)});
  return pack.key;
}

// Taken from the preview's locations, the jobs' chunks resolve and are refused as from the index.
TEST(RestorePreflight, ChunksFromThePreviewAnswerAsTheIndexDoes) {
  test::ScratchDir dir;
  const std::string pack_key = write_three_blob_repository(dir / "repo");
  restore_reader::RestoreReader reader = *restore_reader::open_repository(dir / "repo");
  // The preview covers three chunks, more than the job lists below use, so the result has to be
  // narrowed to what the jobs need.
  const pack_index::BlobLocationMap previewed = *restore::preflight::resolve_chunks_to_packs(
      reader, {chunk_job("alpha", 5), chunk_job("beta", 4), chunk_job("gamma", 5)}, std::nullopt);

  // The lists cover a subset, a single chunk, no jobs, a length the index contradicts (6 instead
  // of 5) and a chunk the preview never saw.
  const std::vector<std::vector<restore_entries::RestoreFileJob>> job_lists = {
      {chunk_job("alpha", 5), chunk_job("beta", 4)},
      {chunk_job("beta", 4)},
      {},
      {chunk_job("alpha", 6)},
      {chunk_job("alpha", 5), chunk_job("delta", 5)},
  };
  for (const auto& jobs : job_lists) {
    auto from_index = restore::preflight::resolve_chunks_to_packs(reader, jobs, std::nullopt);
    auto from_preview = restore::preflight::resolve_chunks_from_preview(reader, jobs, previewed);
    ASSERT_EQ(from_preview.ok(), from_index.ok()) << jobs.size();
    if (!from_index.ok()) {
      EXPECT_EQ(from_preview.error().to_string(), from_index.error().to_string());
      continue;
    }
    // Equal sizes show that unused preview locations are dropped: for "beta" alone the result has
    // one entry, not the three that were previewed.
    ASSERT_EQ(from_preview->size(), from_index->size());
    for (const auto& job : jobs) {
      pack_index::FoundLocation a = from_preview->find(job.chunks->front().hash);
      pack_index::FoundLocation b = from_index->find(job.chunks->front().hash);
      ASSERT_TRUE(a != nullptr && b != nullptr);
      EXPECT_EQ(*a->pack_id, *b->pack_id);
      EXPECT_EQ(a->offset, b->offset);
      EXPECT_EQ(a->uncompressed_len, b->uncompressed_len);
    }
  }
  // A pack gone since the preview is still noticed.
  std::filesystem::remove(dir / "repo" / pack_key);
  EXPECT_EQ(
      restore::preflight::resolve_chunks_from_preview(reader, {chunk_job("alpha", 5)}, previewed)
          .error()
          .to_string(),
      "restore preflight could not resolve every required chunk to an existing pack");
}

// The preview's locations read from compact entries answer every lookup the preflight and the
// file jobs make as those read from the loaded snapshot, without a copy of a hash the entries hold.
TEST(RestorePreflight, PreviewChunksOverCompactEntriesAnswerAsOverLoadedOnes) {
  test::ScratchDir dir;
  write_three_blob_repository(dir / "repo");
  restore_reader::RestoreReader reader = *restore_reader::open_repository(dir / "repo");

  using records::repo_records::ChunkRef;
  // A file without chunks gets the hash of empty content but still carries a chunk list, which is
  // merely empty.
  auto file = [](std::string path, std::vector<ChunkRef> chunks) {
    records::repo_records::ManifestEntry e;
    e.path = std::move(path);
    e.hash = chunks.empty() ? test::blob_hash("") : chunks.front().hash;
    e.chunks = std::move(chunks);
    return e;
  };
  const std::string alpha = test::blob_hash("alpha"), beta = test::blob_hash("beta"), gamma = test::blob_hash("gamma");
  records::repo_records::ManifestEntry kept_whole = file("acl", {{beta, 4}, {gamma, 5}});
  kept_whole.ntfs_security_descriptor = "O:BAG:BA";  // the compact form keeps this entry as read
  records::repo_records::Snapshot snapshot;
  snapshot.entries = {
      file("a", {{alpha, 5}}),
      file("two", {{beta, 4}, {alpha, 5}}),  // a chunk shared with another file
      file("wrong", {{gamma, 9}}),           // a length the index does not give
      file("right", {{gamma, 5}}),           // the same chunk with the index's length
      file("empty", {}),
      kept_whole,
  };
  restore_entries::CompactEntries compact;
  // Each entry is copied before it is appended, which leaves the snapshot unchanged for the loaded
  // form and for the jobs built from it below.
  for (records::repo_records::ManifestEntry entry : snapshot.entries) compact.append(entry);
  ASSERT_EQ(compact.entries_kept_whole(), 1u);
  restore_entries::LoadedEntries loaded(snapshot);

  // The selections, each with the keys its map keeps copies of: a chunk whose every selected
  // use expects another length than the index gives, or that only an entry kept whole names.
  const std::vector<std::pair<std::vector<size_t>, size_t>> selections = {
      {{0, 1, 2, 3, 4, 5}, 0}, {{2}, 1}, {{1, 2}, 1}, {{4}, 0}, {{5}, 2}, {{5, 0}, 2}, {{3, 5, 2}, 1}};
  // Take {3, 5, 2}: "right" names gamma with the index's length, so that key needs no copy, but
  // beta is named only by the entry kept whole, which leaves 1. For {5} alone both beta and gamma
  // need copies, giving 2. For {2} gamma is used only with length 9, giving 1. Selecting
  // everything gives 0, because entries 0, 1 and 3 supply usable keys for the three chunks.
  for (const auto& [indices, held] : selections) {
    auto from_loaded = restore::preflight::check_preview_chunks(reader, loaded, indices);
    auto from_compact = restore::preflight::check_preview_chunks(reader, compact, indices);
    ASSERT_TRUE(from_loaded.ok() && from_compact.ok()) << indices.size();
    ASSERT_EQ(from_compact->map.size(), from_loaded->map.size()) << indices.size();
    EXPECT_EQ(from_compact->map.keys_held(), held) << indices.size();
    // "delta" is in no pack, so both maps must answer null for it. A chunk outside the current
    // selection must also be absent from both.
    for (const std::string& hash : {alpha, beta, gamma, test::blob_hash("delta")}) {
      pack_index::FoundLocation a = from_loaded->map.find(hash);
      pack_index::FoundLocation b = from_compact->map.find(hash);
      ASSERT_EQ(a != nullptr, b != nullptr) << hash;
      if (a) { EXPECT_TRUE(*a == *b) << hash; }
    }
    // What the preflight makes of the jobs is the same too.
    std::vector<restore_entries::RestoreFileJob> job_list;
    for (size_t i : indices) {
      restore_entries::RestoreFileJob& job = job_list.emplace_back();
      job.target_path = "/t/" + snapshot.entries[i].path;
      job.chunks = *snapshot.entries[i].chunks;
    }
    const FileJobList jobs(std::move(job_list));
    // The maps are moved into the resolver, so the lookups and size checks on them have to come
    // before this. Selections containing "wrong" are the ones that declare 9 bytes for gamma and
    // exercise the comparison of errors.
    auto resolved_loaded = restore::preflight::resolve_chunks_from_preview(reader, jobs, std::move(from_loaded->map));
    auto resolved_compact = restore::preflight::resolve_chunks_from_preview(reader, jobs, std::move(from_compact->map));
    ASSERT_EQ(resolved_compact.ok(), resolved_loaded.ok()) << indices.size();
    if (!resolved_loaded.ok()) {
      EXPECT_EQ(resolved_compact.error().to_string(), resolved_loaded.error().to_string());
    }
  }
}

}  // namespace
}  // namespace qs::restore
