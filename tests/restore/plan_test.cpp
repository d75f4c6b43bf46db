/*
 * Checks how a restore preview is turned into file jobs and folders, and how the compact lists
 * behind both keep what was put in them. The planning tests give each snapshot entry its own size,
 * so the sizes of the resulting jobs tell which entry an item was matched to. Items name their
 * entries by key, by index or in the planned form, and go through the same planner. One test
 * counts the distinct chunk hashes of jobs. The last two leave the planner out: they fill a job
 * list and a planned list directly and read them back in order.
 */
#include "restore/plan.h"

#include <gtest/gtest.h>

#include "restore/snapshot_checks.h"
#include "restore_entries/snapshot_entries.h"

namespace qs::restore {
namespace {

using records::repo_records::EntryKind;
using records::repo_records::ManifestEntry;
using A = RestoreItemAction;

// The size doubles as a tag that sizes() reads back later. With hashed false the hash stays unset,
// which makes a file that has no content to restore.
ManifestEntry entry(std::string path, uint64_t size, EntryKind kind = EntryKind::File, bool hashed = true,
                    std::optional<std::string> root = std::nullopt) {
  ManifestEntry e;
  e.path = std::move(path);
  e.size = size;
  e.file_type = kind;
  e.source_root_id = std::move(root);
  if (hashed) e.hash = std::string(64, 'a');
  return e;
}

// Leaves entry_index unset, so the planner has to find the entry by root and path; the indexed
// lambdas below set it afterwards. The path is copied into the item, not moved, because the target
// is built from it on the next line.
PreviewItem item(std::string path, A action, std::optional<std::string> root = std::nullopt) {
  PreviewItem i;
  i.path = path;
  i.target_path = "/t/" + path;
  i.action = action;
  i.source_root_id = std::move(root);
  return i;
}

// Keeps the order of the jobs, so one comparison checks both which entries were matched and where
// their jobs stand.
std::vector<uint64_t> sizes(const FileJobList& jobs) {
  std::vector<uint64_t> out;
  for (const restore_entries::RestoreFileJob j : jobs) out.push_back(j.size);
  return out;
}

TEST(RestorePlan, WritingItemsBecomeJobsMatchedToTheirEntries) {
  records::repo_records::Snapshot s;
  // The two dup entries have the same path and no root, so only their sizes, 6 and 7, tell which
  // one was picked.
  s.entries = {entry("a", 1), entry("dir", 2, EntryKind::Dir), entry("link", 3, EntryKind::Symlink),
               entry("nohash", 4, EntryKind::File, false), entry("r", 5, EntryKind::File, true, "root"),
               entry("dup", 6), entry("dup", 7)};
  const restore_entries::LoadedEntries entries(s);
  RestorePreview p;
  EXPECT_TRUE(restore::plan::plan_file_jobs(entries, p).empty());
  // Both items match an entry by key, but neither action writes file content, so no job comes of
  // them.
  p.items = {item("a", A::skip_existing), item("dir", A::create_directory)};
  EXPECT_TRUE(restore::plan::plan_file_jobs(entries, p).empty());

  p.items = {item("dup", A::create_file)};
  EXPECT_EQ(sizes(restore::plan::plan_file_jobs(entries, p)),
            std::vector<uint64_t>{6});  // one item: the first entry
  // Jobs follow the order of the items, not of the entries: dup comes first although a is entry 0.
  p.items = {item("dup", A::create_file), item("a", A::overwrite_existing)};
  auto jobs = restore::plan::plan_file_jobs(entries, p);
  EXPECT_EQ(sizes(jobs), (std::vector<uint64_t>{7, 1}));  // several: the last entry
  EXPECT_EQ(jobs[1].action, A::overwrite_existing);
  EXPECT_EQ(jobs[1].target_path, "/t/a");

  // The first four items give nothing: a folder, a symlink, a file without a hash, and an r
  // without a source root, which is another key than r under "root". The last two name the same
  // entry and are not merged, hence 5 twice.
  p.items = {item("dir", A::create_file), item("link", A::create_file), item("nohash", A::create_file),
             item("r", A::create_file), item("r", A::create_file, "root"), item("r", A::create_file, "root")};
  EXPECT_EQ(sizes(restore::plan::plan_file_jobs(entries, p)), (std::vector<uint64_t>{5, 5}));

  // From nine writing items on, the hash map gives the same answer.
  p.items = {};
  // These eight match no entry and leave no gap in the result. With the three items below they
  // make eleven writing items, past the limit of nine.
  for (int i = 0; i < 8; ++i) p.items.push_back(item("none" + std::to_string(i), A::create_file));
  p.items.push_back(item("dup", A::create_file));
  p.items.push_back(item("dup", A::create_file));
  p.items.push_back(item("r", A::create_file, "root"));
  EXPECT_EQ(sizes(restore::plan::plan_file_jobs(entries, p)), (std::vector<uint64_t>{7, 7, 5}));
}

// Items of a preview name their entry by index: the plan takes it as it is, and searches by key
// only when an index is missing or names another entry.
TEST(RestorePlan, ItemsTakeTheEntryTheirIndexNames) {
  records::repo_records::Snapshot s;
  s.entries = {entry("a", 1), entry("b", 2), entry("r", 3, EntryKind::File, true, "root"), entry("dir", 4, EntryKind::Dir)};
  const restore_entries::LoadedEntries entries(s);
  auto indexed = [](std::string path, uint64_t index, std::optional<std::string> root = std::nullopt) {
    PreviewItem i = item(std::move(path), A::create_file, std::move(root));
    i.entry_index = index;
    return i;
  };
  // In the second case both items carry index 0, which is entry a. That is not the key of b, so b
  // is searched for and gives 2; taking the index blindly would give 1 twice. Index 9 lies past
  // the four entries and falls back to the search too. Index 3 does name its own entry, but that
  // is a folder and gives no job.
  struct Case {
    std::string name;
    std::vector<PreviewItem> items;
    std::vector<uint64_t> expected;
  } cases[] = {
      {"all indexed", {indexed("b", 1), indexed("a", 0), indexed("r", 2, "root")}, {2, 1, 3}},
      {"index of another key", {indexed("b", 0), indexed("a", 0)}, {2, 1}},
      {"index past the end", {indexed("a", 9), indexed("b", 1)}, {1, 2}},
      {"index of a folder", {indexed("dir", 3), indexed("a", 0)}, {1}},
  };
  for (const auto& c : cases) {
    RestorePreview p;
    p.items = c.items;
    auto jobs = restore::plan::plan_file_jobs(entries, p);
    EXPECT_EQ(sizes(jobs), c.expected) << c.name;
    // The target comes from the item, whichever way its entry was found.
    for (size_t k = 0; k < jobs.size(); ++k) EXPECT_EQ(jobs[k].target_path.make_text().substr(0, 3), "/t/") << c.name;
  }
}

// A preview that keeps only planned items gives the jobs and folders its full items would.
TEST(RestorePlan, PlannedItemsGiveTheJobsAndFoldersOfFullItems) {
  records::repo_records::Snapshot s;
  s.entries = {entry("d", 0, EntryKind::Dir), entry("d/a", 1), entry("nohash", 2, EntryKind::File, false),
               entry("d/b", 3)};
  const restore_entries::LoadedEntries entries(s);
  auto indexed = [](std::string path, A action, uint64_t index) {
    PreviewItem i = item(std::move(path), action);
    i.entry_index = index;
    return i;
  };
  RestorePreview full;
  full.items = {indexed("d", A::create_directory, 0), indexed("d/a", A::create_file, 1),
                indexed("d/b", A::overwrite_existing, 3)};
  RestorePreview planned;
  // Planned items hold their target as an id from this table, so the list must be given the same
  // table that at() fills.
  auto targets = std::make_shared<restore_target::InternedTexts>();
  auto at = [&](std::string_view text) { return targets->intern(text); };
  planned.items = PreviewItems(entries, targets);
  // Entries 2 and 9 have no counterpart in the full preview, so the equal results below also show
  // that dropping them does not disturb the other jobs.
  for (const PlannedItem& item : {PlannedItem{0, A::create_directory, at("/t/d")},
                                  PlannedItem{1, A::create_file, at("/t/d/a")},
                                  // no content to restore: no job
                                  PlannedItem{2, A::create_file, at("/t/nohash")},
                                  PlannedItem{3, A::overwrite_existing, at("/t/d/b")},
                                  // no such entry: no job
                                  PlannedItem{9, A::create_file, at("/t/gone")}}) {
    planned.items.push_back(item);
  }
  for (const RestorePreview* p : {&full, &planned}) {
    auto jobs = restore::plan::plan_file_jobs(entries, *p);
    ASSERT_EQ(sizes(jobs), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(jobs[0].target_path, "/t/d/a");
    EXPECT_EQ(jobs[1].action, A::overwrite_existing);
    EXPECT_EQ(restore::plan::folders_to_create(*p), (std::vector<restore_entries::TargetPath>{"/t/d"}));
  }
}

// A hash counts once, within a job and across jobs: three references to h1 in two jobs give 1. The
// third job has no chunks at first and adds nothing; giving it h2 makes the count 2.
TEST(RestorePlan, RequiredChunksOfJobs) {
  std::string h1(64, '1'), h2(64, '2');
  std::vector<restore_entries::RestoreFileJob> jobs(3);
  jobs[0].chunks = std::vector<records::repo_records::ChunkRef>{{h1, 1}, {h1, 1}};
  jobs[1].chunks = std::vector<records::repo_records::ChunkRef>{{h1, 1}};
  const pack_index::WantedKeys single = restore::snapshot_checks::distinct_job_chunk_hashes(jobs);
  EXPECT_EQ(single.size(), 1u);
  EXPECT_TRUE(single.contains(h1));
  jobs[2].chunks = std::vector<records::repo_records::ChunkRef>{{h2, 1}};
  EXPECT_EQ(restore::snapshot_checks::distinct_job_chunk_hashes(jobs).size(), 2u);
}

// Entries numbered up to far past 32 bits, each telling its number in its size.
class NumberedEntries final : public restore_entries::SnapshotEntries {
 public:
  size_t size() const override { return SIZE_MAX; }
  // Builds the entry in the caller's scratch and returns a reference to it, so the result holds
  // only until that scratch is reused or goes away.
  const ManifestEntry& entry(size_t index, ManifestEntry& scratch) const override {
    scratch = entry_of(index);
    return scratch;
  }
  // Must agree with the path in entry_of: a target held by its folder is joined from this name, so
  // "/t/d" and "n" give "/t/d/n".
  std::string_view last_component(size_t) const override { return "n"; }
  restore_target::SourceRootFolderNames source_root_folder_names() const override { return {}; }

 private:
  static ManifestEntry entry_of(size_t index) {
    // The qualified name is needed: inside the class, plain entry finds the member function, which
    // hides the helper.
    ManifestEntry e = qs::restore::entry("d/n", index);
    e.mtime = static_cast<int64_t>(index);
    return e;
  }
};

TEST(FileJobList, EveryJobKeepsItsEntryActionAndTarget) {
  NumberedEntries entries;
  auto texts = std::make_shared<restore_target::InternedTexts>();
  const uint32_t folder = texts->intern("/t/d");
  const uint32_t whole = texts->intern("/t/elsewhere");
  struct Case {
    uint64_t entry;
    A action;
    bool in_folder;
  };
  // Numbers at and just below powers of two show an index that loses its high bits: 1 << 40 cut to
  // 32 bits would read back as 0. Small numbers also follow large ones, so a large index must not
  // upset the jobs added after it.
  const std::vector<Case> cases = {
      {0, A::create_file, true},           {5, A::overwrite_existing, false},
      {(1u << 30) - 1, A::overwrite_existing, true}, {1u << 30, A::create_file, true},
      {uint64_t{1} << 40, A::overwrite_existing, false}, {7, A::skip_existing, true},
      {UINT32_MAX, A::create_file, false},  {1u << 31, A::overwrite_existing, true},
      {9, A::create_file, false},
  };
  FileJobList jobs(entries, texts);
  for (const Case& c : cases) {
    // The flag marks the id as a folder to which the entry's own name is added; without it the id
    // stands for the whole target text.
    jobs.add(c.entry, c.in_folder ? folder | PlannedItem::k_in_folder : whole, c.action);
  }
  ASSERT_EQ(jobs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // add() was given only an index, so size and mtime have to come from the entries, and both
    // must equal that number.
    const restore_entries::RestoreFileJob job = jobs[i];
    EXPECT_EQ(job.size, cases[i].entry) << i;
    EXPECT_EQ(job.mtime, static_cast<int64_t>(cases[i].entry)) << i;
    EXPECT_EQ(job.action, cases[i].action) << i;
    const std::string target = cases[i].in_folder ? "/t/d/n" : "/t/elsewhere";
    EXPECT_EQ(job.target_path, target) << i;
    EXPECT_EQ(jobs.target(i), target) << i;
  }
}

// Items of usual form are packed, any other kept whole; each reads back as it was put, also once
// the list keeps only some of them.
TEST(PlannedList, ItemsReadBackAsTheyWerePut) {
  const uint32_t in_folder = 7 | PlannedItem::k_in_folder;
  const std::vector<PlannedItem> items = {
      {0, A::create_file, 1},
      {(1u << 29) - 1, A::create_directory, in_folder},
      {1u << 29, A::overwrite_existing, 2},
      {uint64_t{1} << 40, A::create_file, restore_target::InternedTexts::k_none},
      {3, A::skip_existing, in_folder},
      {4, A::missing_object, 9},
      {5, A::overwrite_existing, 0},
  };
  PlannedList list;
  for (const PlannedItem& item : items) list.push_back(item);
  auto same = [](const PlannedItem& a, const PlannedItem& b) {
    return std::tie(a.entry_index, a.action, a.target) == std::tie(b.entry_index, b.action, b.target);
  };
  ASSERT_EQ(list.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(same(list[i], items[i])) << i;

  std::vector<PlannedItem> want = items;
  // Drops the fifth of seven items, so the two after it move up by one; erase_if does the same to
  // the plain vector.
  list.keep_only([](const PlannedItem& item) { return item.action != A::skip_existing; });
  std::erase_if(want, [](const PlannedItem& item) { return item.action == A::skip_existing; });
  ASSERT_EQ(list.size(), want.size());
  size_t k = 0;
  // want[k++] stays in range because the two sizes were asserted equal just above.
  for (const PlannedItem& item : list) EXPECT_TRUE(same(item, want[k++]));
}

}  // namespace
}  // namespace qs::restore
