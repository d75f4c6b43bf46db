#include "restore_entries/snapshot_entries.h"

#include <gtest/gtest.h>

#include <tuple>

#include "restore/plan.h"
#include "restore/restore_preview.h"
#include "util/format.h"

namespace qs::restore {
namespace {

using records::repo_records::ChunkRef;
using records::repo_records::CloudPlaceholderEntry;
using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;

std::string digest(char c) { return std::string(64, c); }

struct Case {
  const char* name;
  ManifestEntry entry;
  bool kept_whole;
};

ManifestEntry file(std::string path, std::optional<std::string> hash, std::optional<std::vector<ChunkRef>> chunks) {
  ManifestEntry e;
  e.path = std::move(path);
  e.size = 4096;
  e.mtime = 1780000000;
  e.mode = 0644;
  e.hash = std::move(hash);
  e.chunks = std::move(chunks);
  return e;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"one chunk that is the file", file("home/a b/ä.txt", digest('1'), {{{digest('1'), 4096}}}), false});
  out.push_back({"two chunks and a hash of its own",
                 file("home/a b/big.bin", digest('2'), {{{digest('3'), 10}, {digest('4'), 20}}}), false});
  out.push_back({"one chunk unlike the hash", file("home/x", digest('5'), {{{digest('6'), 1}}}), false});
  out.push_back({"empty chunk list", file("home/empty", digest('7'), std::vector<ChunkRef>{}), false});
  out.push_back({"legacy object: a hash, no chunks", file("legacy", digest('8'), std::nullopt), false});
  out.push_back({"no hash, no chunks", file("home/nothing", std::nullopt, std::nullopt), false});
  out.push_back({"no folder in the path", file("top.txt", digest('1'), {{{digest('1'), 4096}}}), false});
  out.push_back({"leading slash: an empty folder text", file("/rooted", digest('1'), {{{digest('1'), 4096}}}), false});
  out.push_back({"trailing slash: an empty name", file("home/a b/", std::nullopt, std::nullopt), false});
  out.push_back({"empty path", file("", std::nullopt, std::nullopt), false});
  {
    ManifestEntry dir = file("home/a b", std::nullopt, std::nullopt);
    dir.file_type = EntryKind::Dir;
    dir.size = 0;
    dir.mtime = -5;
    dir.created_at = -1;
    dir.mode = 0755;
    out.push_back({"folder with a creation time", dir, false});
  }
  {
    ManifestEntry link = file("home/link", std::nullopt, std::nullopt);
    link.file_type = EntryKind::Symlink;
    link.size = UINT64_MAX;
    link.mtime = INT64_MIN;
    out.push_back({"symbolic link, extreme numbers", link, false});
  }
  {
    ManifestEntry rooted = file("docs/r.txt", digest('9'), {{{digest('9'), 4096}}});
    rooted.source_root_id = "root-1";
    rooted.source_root_label = "Documents";
    rooted.source_root_path = "/home/ada/Documents";
    out.push_back({"every source-root field", rooted, false});
    rooted.source_root_label.reset();
    rooted.source_root_path = "";
    out.push_back({"source-root id and an empty path", rooted, false});
    rooted.source_root_id.reset();
    rooted.source_root_label = "root-1";
    rooted.source_root_path.reset();
    out.push_back({"a label alone, equal to another root's id", rooted, false});
  }
  out.push_back({"upper-case hash", file("home/u", std::string(64, 'A'), std::nullopt), true});
  out.push_back({"short chunk hash", file("home/s", digest('1'), {{{"abc", 3}}}), true});
  out.push_back({"chunk hash with a non-hex letter", file("home/g", digest('1'), {{{std::string(64, 'g'), 3}}}), true});
  {
    ManifestEntry ntfs = file("home/n", digest('1'), {{{digest('1'), 4096}}});
    ntfs.ntfs_security_descriptor = "O:BAG:BA";
    out.push_back({"security descriptor", ntfs, true});
  }
  {
    ManifestEntry cloud = file("home/c.icloud", digest('1'), {{{digest('1'), 4096}}});
    cloud.cloud_placeholder = CloudPlaceholderEntry{"home/c", "iCloud Drive", "placeholder"};
    out.push_back({"cloud placeholder", cloud, true});
  }
  return out;
}

// Every entry comes back exactly as it was appended, whichever entry the scratch held before, and
// only those the flat form cannot hold exactly are kept as they were read.
TEST(CompactEntries, GiveBackEveryEntryExactly) {
  std::vector<Case> all = cases();
  restore_entries::CompactEntries compact;
  size_t whole = 0;
  for (const Case& c : all) {
    ManifestEntry copy = c.entry;
    compact.append(copy);
    whole += c.kept_whole ? 1 : 0;
    EXPECT_EQ(compact.entries_kept_whole(), whole) << c.name;
  }
  ASSERT_EQ(compact.size(), all.size());
  ManifestEntry scratch;
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(compact.entry(i, scratch), all[i].entry) << all[i].name;
  for (size_t i = all.size(); i-- > 0;) EXPECT_EQ(compact.entry(i, scratch), all[i].entry) << all[i].name;
}

// The entries' own names, handed out as views into the blocks they are kept in: names that end
// anywhere in a block, start the next one, fill one exactly, are empty, or are too long for one
// (that entry is kept whole) come back exactly, as the loaded snapshot gives them.
TEST(CompactEntries, LastComponentsAsTheLoadedSnapshot) {
  records::repo_records::Snapshot snapshot;
  size_t whole = 0;
  for (const Case& c : cases()) {
    snapshot.entries.push_back(c.entry);
    whole += c.kept_whole ? 1 : 0;
  }
  for (size_t i = 0; i < 4000; ++i) {
    snapshot.entries.push_back(file(util::fmt("d{}/{}", i % 7, std::string(i % 97 + 1, static_cast<char>('a' + i % 26))),
                                    digest('1'), std::nullopt));
  }
  snapshot.entries.push_back(file("block/" + std::string(64 * 1024, 'x'), digest('1'), std::nullopt));
  snapshot.entries.push_back(file("after/", std::nullopt, std::nullopt));
  snapshot.entries.push_back(file("after/z", digest('1'), std::nullopt));
  snapshot.entries.push_back(file("past/" + std::string(64 * 1024 + 1, 'y'), digest('1'), std::nullopt));
  snapshot.entries.push_back(file("last", digest('1'), std::nullopt));
  restore_entries::CompactEntries compact;
  for (ManifestEntry e : snapshot.entries) compact.append(e);
  EXPECT_EQ(compact.entries_kept_whole(), whole + 1);
  restore_entries::LoadedEntries loaded(snapshot);
  ManifestEntry scratch;
  for (size_t i = 0; i < snapshot.entries.size(); ++i) {
    std::string_view path = snapshot.entries[i].path;
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    ASSERT_EQ(loaded.last_component(i), name) << i;
    ASSERT_EQ(compact.last_component(i), name) << i;
    ASSERT_EQ(compact.entry(i, scratch), snapshot.entries[i]) << i;
  }
}

// What the restore reads of the entries does not depend on how they are held.
TEST(CompactEntries, SelectAndNameAsTheLoadedSnapshot) {
  records::repo_records::Snapshot snapshot;
  for (const Case& c : cases()) snapshot.entries.push_back(c.entry);
  // Out of path order, so that the selection sorts.
  std::swap(snapshot.entries.front(), snapshot.entries.back());
  restore_entries::CompactEntries compact;
  for (ManifestEntry entry : snapshot.entries) compact.append(entry);
  restore_entries::LoadedEntries loaded(snapshot);

  struct Selection {
    std::vector<RestoreSelectionItem> items;
  };
  const Selection selections[] = {
      {{{"", std::nullopt}}},
      {{{"home", std::nullopt}}},
      {{{"docs", std::string("root-1")}}},
      {{{"home/a b", std::nullopt}, {"legacy", std::nullopt}}},
  };
  for (const Selection& s : selections) {
    const restore_entries::EntryIndices want = paths::select_entry_indices(loaded, s.items);
    EXPECT_EQ(paths::select_entry_indices(compact, s.items), want) << s.items.front().path;
    std::vector<const ManifestEntry*> pointers = paths::select_entries(snapshot, s.items);
    ASSERT_EQ(pointers.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(pointers[i], &snapshot.entries[want[i]]);
  }
  EXPECT_EQ(compact.source_root_folder_names().names, loaded.source_root_folder_names().names);
  EXPECT_EQ(compact.source_root_folder_names().enabled, loaded.source_root_folder_names().enabled);
  EXPECT_EQ(restore_entries::snapshot_entries::rebuild(snapshot, compact), snapshot);

  // Jobs and folders planned from either are the same.
  RestorePreview preview;
  auto targets = std::make_shared<restore_target::InternedTexts>();
  preview.items = PreviewItems(compact, targets);
  for (size_t i = 0; i < snapshot.entries.size(); ++i) {
    const ManifestEntry& e = snapshot.entries[i];
    RestoreItemAction action = e.file_type == EntryKind::Dir ? RestoreItemAction::create_directory
                                                             : RestoreItemAction::create_file;
    preview.items.push_back(PlannedItem{i, action, targets->intern("/t/" + std::to_string(i))});
  }
  FileJobList from_loaded = plan::plan_file_jobs(loaded, preview);
  FileJobList from_compact = plan::plan_file_jobs(compact, preview);
  ASSERT_EQ(from_compact.size(), from_loaded.size());
  for (size_t i = 0; i < from_loaded.size(); ++i) {
    EXPECT_EQ(from_compact[i].target_path, from_loaded[i].target_path);
    EXPECT_EQ(from_compact[i].hash, from_loaded[i].hash);
    EXPECT_EQ(from_compact[i].chunks, from_loaded[i].chunks);
    EXPECT_EQ(from_compact[i].size, from_loaded[i].size);
  }
  EXPECT_FALSE(plan::folders_to_create(preview).empty());

  // The list that refers to the compact entries makes each job whole as the loaded plan holds it,
  // entries kept whole included; the preview's targets outlive the preview.
  FileJobList listed = plan::plan_file_jobs(compact, preview);
  preview = RestorePreview();
  ASSERT_EQ(listed.size(), from_loaded.size());
  for (size_t i = 0; i < from_loaded.size(); ++i) {
    const restore_entries::RestoreFileJob job = listed[i];
    const restore_entries::RestoreFileJob& want = from_loaded[i];
    EXPECT_EQ(job.target_path, want.target_path.make_text()) << i;
    EXPECT_EQ(listed.target(i), want.target_path.make_text()) << i;
    EXPECT_EQ(job.hash, want.hash) << i;
    EXPECT_EQ(job.hash.key() != nullptr, want.hash.key() != nullptr) << i;
    EXPECT_EQ(job.chunks, want.chunks) << i;
    EXPECT_EQ(std::tie(job.size, job.mtime, job.mode, job.action), std::tie(want.size, want.mtime, want.mode, want.action))
        << i;
  }
}

// A distinct digest text for each number.
std::string numbered_digest(size_t n, char fill) {
  std::string out(64, fill);
  const std::string number = std::to_string(n);
  std::copy(number.begin(), number.end(), out.end() - static_cast<ptrdiff_t>(number.size()));
  return out;
}

// The compact entries agree with the loaded snapshot entry by entry, read forwards and backwards:
// each entry, its name, and what a job restoring it restores.
void expect_as_loaded(const records::repo_records::Snapshot& snapshot, const restore_entries::CompactEntries& compact) {
  ASSERT_EQ(compact.size(), snapshot.entries.size());
  restore_entries::LoadedEntries loaded(snapshot);
  ManifestEntry scratch;
  for (size_t i = 0; i < snapshot.entries.size(); ++i) ASSERT_EQ(compact.entry(i, scratch), snapshot.entries[i]) << i;
  for (size_t i = snapshot.entries.size(); i-- > 0;) {
    ASSERT_EQ(compact.entry(i, scratch), snapshot.entries[i]) << i;
    ASSERT_EQ(compact.last_component(i), loaded.last_component(i)) << i;
    restore_entries::RestoreFileJob got;
    restore_entries::RestoreFileJob want;
    compact.job_content(i, got);
    loaded.job_content(i, want);
    ASSERT_EQ(got.hash, want.hash) << i;
    ASSERT_EQ(got.chunks, want.chunks) << i;
    ASSERT_EQ(std::tie(got.size, got.mtime, got.mode), std::tie(want.size, want.mtime, want.mode)) << i;
  }
}

restore_entries::CompactEntries compact_of(const records::repo_records::Snapshot& snapshot) {
  restore_entries::CompactEntries compact;
  for (ManifestEntry entry : snapshot.entries) compact.append(entry);
  return compact;
}

// A record holds a mode as a number into the snapshot's distinct modes: an entry with a mode past
// the last number is kept whole, and entries with modes already numbered stay flat after it.
TEST(CompactEntries, ModesPastTheNumberedOnesAreKeptWhole) {
  records::repo_records::Snapshot snapshot;
  size_t past = 0;
  for (uint32_t i = 0; i < 300; ++i) {
    ManifestEntry common = file(util::fmt("home/c{}", i), digest('1'), {{{digest('1'), 4096}}});
    snapshot.entries.push_back(common);
    ManifestEntry unusual = file(util::fmt("home/u{}", i), numbered_digest(i, 'e'), std::vector<ChunkRef>{});
    unusual.mode = 0100000 + i;
    unusual.file_type = i % 3 == 0 ? EntryKind::Dir : EntryKind::File;
    snapshot.entries.push_back(unusual);
    past += i >= 255 ? 1 : 0;  // 0644 and the first 255 of these are numbered
    if (i % 50 == 0) {
      ManifestEntry again = file(util::fmt("home/a{}", i), std::nullopt, std::nullopt);
      again.mode = 0100000 + i / 2;
      snapshot.entries.push_back(again);
    }
  }
  ManifestEntry largest = file("home/max", std::nullopt, std::nullopt);
  largest.mode = UINT32_MAX;
  snapshot.entries.push_back(largest);
  restore_entries::CompactEntries compact = compact_of(snapshot);
  EXPECT_EQ(compact.entries_kept_whole(), past + 1);
  expect_as_loaded(snapshot, compact);
}

// Sizes and times at and past the edges of what a record holds itself (a size below 4 GiB, a time
// from 1970 to 2106): the others are looked up by entry, first and last entries included, between
// entries that hold theirs.
TEST(CompactEntries, SizesAndTimesPastTheRecordsRange) {
  const std::pair<uint64_t, int64_t> numbers[] = {
      {uint64_t{UINT32_MAX} + 1, 0},
      {0, 0},
      {UINT32_MAX, int64_t{UINT32_MAX}},
      {0, -1},
      {4096, int64_t{UINT32_MAX} + 1},
      {UINT64_MAX, INT64_MAX},
      {1, INT64_MIN},
      {uint64_t{5} << 40, 1780000000},
  };
  records::repo_records::Snapshot snapshot;
  size_t n = 0;
  for (const auto& [size, mtime] : numbers) {
    for (bool dir : {false, true}) {
      ManifestEntry e = dir ? file(util::fmt("d{}", n), std::nullopt, std::nullopt)
                            : file(util::fmt("d/f{}", n), numbered_digest(n, '3'), {{{numbered_digest(n, '3'), 7}}});
      e.file_type = dir ? EntryKind::Dir : EntryKind::File;
      e.size = size;
      e.mtime = mtime;
      snapshot.entries.push_back(e);
      snapshot.entries.push_back(file(util::fmt("d/g{}", n++), digest('1'), {{{digest('1'), 4096}}}));
    }
  }
  snapshot.entries.push_back(snapshot.entries.front());
  restore_entries::CompactEntries compact = compact_of(snapshot);
  EXPECT_EQ(compact.entries_kept_whole(), 0u);
  expect_as_loaded(snapshot, compact);
}

// Whole-file digests of entries without chunks (empty files) are held once per distinct digest,
// however they interleave with each other and with entries whose hash is their one chunk's or
// their own; entries with chunks keep their own digests. The first and the last entry have a
// digest of their own, so that its lookup is tried at both ends.
TEST(CompactEntries, ChunklessEntriesShareTheirDigests) {
  const std::string empty = digest('a');
  const std::string other_empty = digest('b');
  records::repo_records::Snapshot snapshot;
  size_t own_digests = 0;
  for (size_t i = 0; i < 1000; ++i) {
    const std::string path = util::fmt("home/d{}/f{}", i % 13, i);
    switch (i % 6) {
      case 0:
        snapshot.entries.push_back(file(path, empty, std::vector<ChunkRef>{}));
        snapshot.entries.back().size = 0;
        break;
      case 1:
        snapshot.entries.push_back(file(path, numbered_digest(i, 'c'), {{{numbered_digest(i, 'c'), 4096}}}));
        break;
      case 2:
        snapshot.entries.push_back(file(path, i % 4 == 0 ? other_empty : empty, std::nullopt));
        break;
      case 3:
        // Two files with equal content and two chunks each: their digests are not shared.
        snapshot.entries.push_back(file(path, digest('d'), {{{digest('e'), 10}, {digest('f'), 20}}}));
        ++own_digests;
        break;
      case 4:
        snapshot.entries.push_back(file(path, std::nullopt, std::nullopt));
        snapshot.entries.back().file_type = EntryKind::Dir;
        break;
      case 5:
        snapshot.entries.push_back(file(path, numbered_digest(i, '0'), std::nullopt));
        ++own_digests;
        break;
    }
  }
  snapshot.entries.push_back(file("home/last", numbered_digest(1, '7'), {{{numbered_digest(2, '7'), 1}}}));
  ++own_digests;
  restore_entries::CompactEntries compact = compact_of(snapshot);
  EXPECT_EQ(compact.entries_kept_whole(), 0u);
  EXPECT_EQ(compact.digests_held(), own_digests + 2);
  expect_as_loaded(snapshot, compact);

  // Many distinct digests of chunkless entries, each followed by an empty file: the digests kept
  // for sharing stay few, and the empty files' digest is still held far less than once a file.
  records::repo_records::Snapshot legacy;
  for (size_t i = 0; i < 2000; ++i) {
    legacy.entries.push_back(file(util::fmt("l{}", i), numbered_digest(i, '5'), std::nullopt));
    legacy.entries.push_back(file(util::fmt("e{}", i), empty, std::vector<ChunkRef>{}));
  }
  restore_entries::CompactEntries many = compact_of(legacy);
  EXPECT_LE(many.digests_held(), 2000u + 2000u / 100u);
  expect_as_loaded(legacy, many);
}

}  // namespace
}  // namespace qs::restore
