// Plan normalisation: ids, names, the legacy destination text against the primary destination,
// replica filtering, task chains, the order of the steps, and source-set normalisation with its
// slugs, hashed ids and labels.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_history/plan_normalize.h"

namespace qs::file_history {
namespace {

using destination_kind::Destination;

FileHistoryDefinition plan(std::string id, std::string name = "n") {
  FileHistoryDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

// A gtest ASSERT cannot be used in a function that returns a value, so a bad document is reported
// by EXPECT and a default destination is returned to let the test finish.
Destination parsed(std::string_view json_text) {
  auto r = json::parse_document<Destination>(json_text);
  EXPECT_TRUE(r.ok()) << json_text;
  return r.ok() ? std::move(r).value() : Destination{};
}

// Works on its own copy and runs the normaliser twice, so each test that goes through this helper
// also proves that a normalised list is a fixed point. The result is that of the first pass.
std::vector<FileHistoryDefinition> normalized(std::vector<FileHistoryDefinition> list) {
  normalize_definition_list(list);
  auto again = list;
  normalize_definition_list(again);
  EXPECT_EQ(again, list) << "a second pass changed the plans";
  return list;
}

TEST(PlanIds, Derivation) {
  struct Case {
    const char* text;
    uint64_t ordinal;
    const char* id;
  };
  // The ordinal counts just when no usable character is left: `Daily Backup` gives the same id for
  // 0 and 7, while an empty text gives `file-history-3` for 3 and the default id for 0. Letters
  // are lowered, underscores stay, and a run of other characters becomes one hyphen, with none at
  // the ends. Bytes outside ASCII belong to such runs, so the six bytes between `x` and `y` make a
  // single hyphen.
  const Case cases[] = {
      {"Daily Backup", 0, "daily-backup"},
      {"Daily Backup", 7, "daily-backup"},
      {"  My--Plan__2 ", 0, "my-plan__2"},
      {"a.b/c", 0, "a-b-c"},
      {"\xC3\x89t\xC3\xA9 2024!", 0, "t-2024"},
      {"File-History-Default", 5, "file-history-default"},
      {"---", 0, "file-history-default"},
      {"", 3, "file-history-3"},
      {"\xC3\xA9\xC3\xA9x", 0, "x"},
      {"x\xE2\x82\xAC\xE2\x82\xACy", 0, "x-y"},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_definition_id(c.text, c.ordinal), c.id) << c.text;
  EXPECT_EQ(normalize_definition_name("  Nightly  "), "Nightly");
  EXPECT_EQ(normalize_definition_name(" \t"), "File History");
  EXPECT_EQ(file_history::normalize_optional_text(std::string("  a ")), "a");
  // Blank text becomes absent instead of an empty string, so later steps have one form of "not
  // set" to test for.
  EXPECT_FALSE(file_history::normalize_optional_text(std::string("  ")));
}

TEST(PlanList, IdsAreUniqueByPosition) {
  // Both texts reduce to `daily-backup`. The first plan keeps it, and the second falls back to an
  // id made from its index in the list, here 1.
  auto list = normalized({plan("Daily Backup"), plan("daily backup")});
  EXPECT_EQ(list[0].id, "daily-backup");
  EXPECT_EQ(list[1].id, "file-history-1");
  list = normalized({plan(""), plan(" "), plan("!!")});
  EXPECT_EQ(list[0].id, "file-history-default");
  EXPECT_EQ(list[1].id, "file-history-1");
  EXPECT_EQ(list[2].id, "file-history-2");
  // The first plan has no id and takes the default one, so the second plan loses that id even
  // though it was spelled out in its own record.
  list = normalized({plan(""), plan("file-history-default")});
  EXPECT_EQ(list[1].id, "file-history-1");
  // The fallback held already by an earlier plan's own id: the later plan still gets its own.
  list = normalized({plan("file-history-1"), plan("file-history-1")});
  EXPECT_EQ(list[0].id, "file-history-1");
  // The position id is what clashed here, so the test demands a distinct id and leaves its exact
  // text open.
  EXPECT_NE(list[1].id, "file-history-1");
  // An empty list stays empty; no default plan is put in.
  std::vector<FileHistoryDefinition> empty;
  normalize_definition_list(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(PlanList, LegacyDestinationAndPrimaryDestination) {
  auto d = plan("p");
  // With the old text alone, the trimmed path is kept and a local primary destination is built
  // from it.
  d.dest = " D:\\Backups ";
  auto out = normalized({d})[0];
  EXPECT_EQ(out.dest, "D:\\Backups");
  ASSERT_TRUE(out.primary_destination);
  EXPECT_EQ(*out.primary_destination, destination_kind::local_destination("D:\\Backups"));

  d = plan("p");
  // With the primary alone, the copying runs the other way: the trimmed path fills `dest`, and the
  // filesystem id is preserved.
  d.primary_destination = parsed(R"({"kind":"local","path":" E:\\Data ","filesystem_id":"fs1"})");
  out = normalized({d})[0];
  EXPECT_EQ(out.dest, "E:\\Data");
  EXPECT_EQ(*out.primary_destination,
            (destination_kind::Destination{destination_kind::LocalDestination{"E:\\Data", "fs1"}}));

  // `d` still holds the unnormalised primary for `E:\Data`. When the two disagree, the old text
  // wins and the primary is rebuilt from it, so `fs1`, which belonged to the other path, is not
  // carried over.
  d.dest = "F:\\Other";
  out = normalized({d})[0];
  EXPECT_EQ(*out.primary_destination, destination_kind::local_destination("F:\\Other"));
  EXPECT_EQ(out.dest, "F:\\Other");

  d = plan("p");
  // A local primary with a blank path counts as no destination, so both fields end up absent.
  d.primary_destination = destination_kind::local_destination("  ");
  out = normalized({d})[0];
  EXPECT_FALSE(out.primary_destination || out.dest);

  d = plan("p");
  // The old text can express just a local path. Beside a cloud primary it is dropped, and the
  // primary passes through unchanged.
  d.dest = "D:\\Old";
  d.primary_destination = Destination{destination_kind::CloudDestination{.bucket = "b", .credentials_ref = "c"}};
  out = normalized({d})[0];
  EXPECT_FALSE(out.dest);
  EXPECT_EQ(out.primary_destination, d.primary_destination);
}

TEST(PlanList, ReplicasWithoutAnAddressAreDropped) {
  auto d = plan("p");
  // A blank local path, a blank share address and an empty ssh endpoint remove the replica. A
  // cloud record stays even when it is empty, and the three survivors keep their order.
  d.replica_destinations = {
      destination_kind::local_destination("  "),
      Destination{destination_kind::CloudDestination{}},
      Destination{destination_kind::NetworkShareDestination{.url = " "}},
      Destination{destination_kind::RemoteSshDestination{}},
      Destination{destination_kind::DiskImageDestination{.image_path = "x.img"}},
      destination_kind::local_destination("G:\\Copy"),
  };
  auto out = normalized({d})[0];
  ASSERT_EQ(out.replica_destinations.size(), 3u);
  EXPECT_EQ(destination_kind::kind_name(out.replica_destinations[0]), "cloud");
  EXPECT_EQ(destination_kind::kind_name(out.replica_destinations[1]), "disk_image");
  EXPECT_EQ(out.replica_destinations[2], destination_kind::local_destination("G:\\Copy"));
}

TEST(PlanList, TaskChainsLoseBlanksRepeatsAndSelfReferences) {
  auto d = plan("nightly");
  // Entries are trimmed before they are compared, so ` weekly ` and `weekly` are one entry. The
  // comparison respects case, which is why `Weekly` stays, and `nightly` goes because it is the
  // plan's own id.
  d.task_chain.run_before_definition_ids = {" weekly ", "weekly", "", "nightly", "Weekly"};
  d.task_chain.run_after_definition_ids = d.task_chain.run_before_definition_ids;
  d.task_chain.run_after_on_failure = true;
  auto out = normalized({d})[0];
  const std::vector<std::string> want{"weekly", "Weekly"};
  EXPECT_EQ(out.task_chain.run_before_definition_ids, want);
  EXPECT_EQ(out.task_chain.run_after_definition_ids, want);
  EXPECT_TRUE(out.task_chain.run_after_on_failure);

  // A plan renamed by the uniqueness step: its provisional id seeds the set and leaves the chain.
  auto first = plan("backup");
  auto second = plan("Backup");
  second.source_set.id = " ";
  // Both the provisional id `backup` and the final id `file-history-1` count as references to the
  // plan itself. `other` stays although no plan in the list bears that id.
  second.task_chain.run_before_definition_ids = {"backup", "file-history-1", "other"};
  auto list = normalized({first, second});
  EXPECT_EQ(list[1].id, "file-history-1");
  // The set was named before the plan was renamed. Moving the uniqueness step ahead of source-set
  // normalisation would change this to an id built from `file-history-1`.
  EXPECT_EQ(list[1].source_set.id, "source-set-backup");
  EXPECT_EQ(list[1].task_chain.run_before_definition_ids, std::vector<std::string>{"other"});
}

TEST(PlanList, SourceFromTheFirstRootAndMemberNormalizers) {
  auto d = plan("p", "  Nightly  ");
  // The plan has no `source` of its own, so the path of its first root is copied there.
  d.source_set.roots.push_back(file_history::source_root_from_path("C:\\Users\\Ann"));
  d.schedule_policy.template_ = records::schedule_records::ScheduleTemplate::gfs;
  // From here on, one value per member record lies outside its limits or needs trimming. The test
  // shows that the list normaliser reaches these records; the limits themselves are covered by the
  // policy tests.
  d.retention_policy.keep_all_within_hours = 0;
  d.backup_hooks.post_backup.timeout_seconds = 0;
  d.setup_profile.proof_report_path = "  ";
  d.storage_budget.warning_threshold_percent = 0;
  d.network_policy.blocked_wifi_ssids = {" x ", "x"};
  d.laptop_policy.quiet_hours_start = "7:5";
  d.performance_overrides.concurrency_limit = 99;
  auto out = normalized({d})[0];
  EXPECT_EQ(out.name, "Nightly");
  EXPECT_EQ(out.source, "C:\\Users\\Ann");
  // The plan-level interval follows the incremental tier of the chosen template, which is one day,
  // or 1440 minutes.
  EXPECT_EQ(out.schedule_policy.interval_minutes, 1440u);
  EXPECT_EQ(out.retention_policy.keep_all_within_hours, 1u);
  EXPECT_EQ(out.backup_hooks.post_backup.timeout_seconds, 300u);
  EXPECT_FALSE(out.setup_profile.proof_report_path);
  EXPECT_EQ(out.storage_budget.warning_threshold_percent, 1);
  EXPECT_EQ(out.network_policy.blocked_wifi_ssids, std::vector<std::string>{"x"});
  EXPECT_EQ(out.laptop_policy.quiet_hours_start, "07:05");
  EXPECT_EQ(out.performance_overrides.concurrency_limit, 32u);

  auto bare = normalized({plan("p")})[0];
  // With no roots there is nothing to copy, so `source` stays absent instead of becoming empty
  // text.
  EXPECT_FALSE(bare.source);
}

TEST(PlanList, TheLoadedPlanOfTheOverview) {
  auto d = plan("Nightly Copy", "Nightly Copy");
  d.dest = "  D:\\Backups  ";
  d.schedule_policy.template_ = records::schedule_records::ScheduleTemplate::gfs;
  d.source_set.id = "";
  auto out = normalized({d})[0];
  EXPECT_EQ(out.id, "nightly-copy");
  EXPECT_EQ(out.dest, "D:\\Backups");
  EXPECT_EQ(*out.primary_destination, destination_kind::local_destination("D:\\Backups"));
  // The three tiers are 30 days, 7 days and 1 day in minutes: 30 × 1440 = 43200 and 7 × 1440 =
  // 10080.
  EXPECT_EQ(out.schedule_policy.full_interval_minutes, 43200u);
  EXPECT_EQ(out.schedule_policy.differential_interval_minutes, 10080u);
  EXPECT_EQ(out.schedule_policy.incremental_interval_minutes, 1440u);
  EXPECT_EQ(out.source_set.id, "source-set-nightly-copy");
}

// ---------------------------------------------------------------- source sets

TEST(SourceSets, SlugsHashesAndLabels) {
  struct Slug {
    const char* in;
    const char* out;
  };
  // These slugs differ from plan ids. Underscores and dots turn into hyphens here, and a colon or
  // slash vanishes without leaving one, so `C:/Data` gives `cdata`. A text with nothing usable
  // gives the fallback.
  for (Slug s : {Slug{"  Photos_2024.Backup ", "photos-2024-backup"}, Slug{"a - b", "a-b"},
                 Slug{"C:/Data", "cdata"}, Slug{"---", "fb"}, Slug{"\xC3\x89t\xC3\xA9", "t"}}) {
    EXPECT_EQ(slugify_with_fallback(s.in, "fb"), s.out) << s.in;
  }
  // The expected values are spelled out because root ids are kept once assigned: a changed hash
  // would give the same folder a different id.
  EXPECT_EQ(hashed_source_root_id("C:\\Data\\", 0), "source-root-4509ae4d3b1a46fa");
  EXPECT_EQ(hashed_source_root_id("D:\\Photos-1", 1), "source-root-c19a1b0a0e780137");
  struct Label {
    const char* path;
    const char* label;
  };
  // The label is the last non-blank segment, with both kinds of slash as separators and those at
  // the end ignored. A bare drive keeps its colon, and a path with no segment falls back to
  // `Source`.
  for (Label l : {Label{"C:\\Users\\ann\\Documents\\", "Documents"}, Label{"C:\\", "C:"},
                  Label{"\\\\server\\share", "share"}, Label{"/", "Source"},
                  Label{"sftp://host/data/sub", "sub"}, Label{"  ", "Source"},
                  Label{"a/ b /", "b"}}) {
    EXPECT_EQ(derive_source_root_label(l.path), l.label) << l.path;
  }
  EXPECT_EQ(clean_identity_value(std::string(" vol-1 ")), "vol-1");
  // A value with an `@` is discarded whole, not cut short.
  EXPECT_FALSE(clean_identity_value(std::string("a@b")));
  EXPECT_FALSE(clean_identity_value(std::string("  ")));
  EXPECT_FALSE(clean_identity_value(std::nullopt));
}

TEST(SourceSets, SetIdsFromTheSeed) {
  struct Case {
    const char* seed;
    const char* id;
  };
  // The seed is slugged again, so an underscore that a plan id may hold becomes a hyphen, and
  // `my_plan` and `My Plan` lead to the same set id. A seed with nothing usable gives `default`.
  for (Case c : {Case{"my_plan", "source-set-my-plan"}, Case{"My Plan", "source-set-my-plan"},
                 Case{"file-history-default", "source-set-file-history-default"},
                 Case{"", "source-set-default"}, Case{"!?", "source-set-default"}}) {
    BackupSourceSet s;
    s.id = "  ";
    EXPECT_EQ(normalize_source_set(s, std::nullopt, c.seed).id, c.id) << c.seed;
  }
  BackupSourceSet s;
  // An id that is already present is trimmed and kept, and the seed plays no part.
  s.id = " kept ";
  EXPECT_EQ(normalize_source_set(s, std::nullopt, "x").id, "kept");
}

TEST(SourceSets, RootsGetPathsLabelsAndDistinctIds) {
  BackupSourceRoot a;
  a.root_path = " C:\\Data\\ ";
  BackupSourceSet s;
  s.id = "s";
  s.roots = {a};
  auto out = normalize_source_set(s, std::nullopt, "seed");
  ASSERT_EQ(out.roots.size(), 1u);
  // Blanks around the path go but the closing backslash stays. The hash is taken from this trimmed
  // text at position 0, so the id matches the value pinned in the slug test.
  EXPECT_EQ(out.roots[0].root_path, "C:\\Data\\");
  EXPECT_EQ(out.roots[0].display_label, "Data");
  EXPECT_EQ(out.roots[0].id, "source-root-4509ae4d3b1a46fa");

  BackupSourceRoot docs;
  // `Docs` is slugged to `docs`, which makes the second root a duplicate. Its replacement is a
  // hash of the path with a hyphen and the position added, `D:\Photos-1`, and not of the bare
  // path.
  docs.id = "Docs";
  docs.root_path = "D:\\Photos";
  BackupSourceRoot docs2 = docs;
  docs2.id = "docs";
  s.roots = {docs, docs2};
  out = normalize_source_set(s, std::nullopt, "seed");
  EXPECT_EQ(out.roots[0].id, "docs");
  EXPECT_EQ(out.roots[1].id, "source-root-c19a1b0a0e780137");

  // A dropped root keeps its position: the next root hashes with position 1.
  BackupSourceRoot blank;
  blank.root_path = "  ";
  BackupSourceRoot plain;
  plain.root_path = "E:\\x";
  // The position goes into the hash, so the same path listed twice gets two different ids.
  s.roots = {blank, plain, plain};
  out = normalize_source_set(s, std::nullopt, "seed");
  ASSERT_EQ(out.roots.size(), 2u);
  EXPECT_EQ(out.roots[0].id, hashed_source_root_id("E:\\x", 1));
  EXPECT_EQ(out.roots[1].id, hashed_source_root_id("E:\\x", 2));
  // The roots now sit at positions 0 and 1, yet their ids must not move: a present id is kept, and
  // hashing is for blank or clashing ones.
  EXPECT_EQ(normalize_source_set(out, std::nullopt, "seed"), out);

  // The last fallback already taken by an earlier root's own id: ids stay distinct.
  BackupSourceRoot x;
  x.root_path = "p";
  x.id = "x";
  BackupSourceRoot taken = x;
  taken.id = "source-root-2";
  BackupSourceRoot h1 = x;
  h1.id = hashed_source_root_id("p-2", 2);
  s.roots = {x, taken, h1};
  s.roots.push_back(x);  // position 3: "x" taken, its hash free
  out = normalize_source_set(s, std::nullopt, "seed");
  std::vector<std::string> ids;
  for (const auto& r : out.roots) ids.push_back(r.id);
  // Compares the ids pair by pair, because the rule is that they differ, not which fallback the
  // last root receives.
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

TEST(SourceSets, LegacyPathRemoteRootsAndIdentities) {
  BackupSourceSet s = file_history::plan_records::default_source_set();
  // A set without roots takes one from the old path, under a fixed id instead of a hashed one.
  auto out = normalize_source_set(s, std::string(" C:\\Legacy "), "file-history-default");
  ASSERT_EQ(out.roots.size(), 1u);
  EXPECT_EQ(out.roots[0].id, "source-root-default");
  EXPECT_EQ(out.roots[0].root_path, "C:\\Legacy");
  EXPECT_EQ(out.roots[0].display_label, "Legacy");
  EXPECT_TRUE(normalize_source_set(s, std::string("   "), "x").roots.empty());
  BackupSourceRoot dropped;
  dropped.root_path = " ";
  s.roots = {dropped};
  // The old path is used when the given list is empty, not when it becomes empty: a set whose sole
  // root was dropped stays without roots.
  EXPECT_TRUE(normalize_source_set(s, std::string("C:\\Legacy"), "x").roots.empty());

  BackupSourceRoot remote;
  remote.root_path = "ignored";
  remote.remote_ssh_source = destination_kind::remote_ssh::RemoteSshSource{};
  // The root path is rebuilt from the remote record, so `ignored` is overwritten. Both schemes in
  // front of the host are stripped for that path, while the stored endpoint is just trimmed. The
  // slashes at the end of the remote folder are removed in both places.
  remote.remote_ssh_source->endpoint = " ssh://sftp://host:22 ";
  remote.remote_ssh_source->root = "/data/sub//";
  remote.remote_ssh_source->user = "  ";
  remote.platform_identity = file_history::plan_records::BackupSourcePlatformIdentity{};
  remote.platform_identity->volume_uuid = " u ";
  remote.platform_identity->device_id = "me@host";
  remote.missing_policy = records::plan_records::SourceMissingPolicy::warn;
  // With a blank endpoint and a blank path there is nothing to address, so the root is dropped.
  BackupSourceRoot lost_remote;
  lost_remote.root_path = "";
  lost_remote.remote_ssh_source = destination_kind::remote_ssh::RemoteSshSource{};
  lost_remote.remote_ssh_source->endpoint = "  ";
  s.roots = {remote, lost_remote};
  s.capture_ntfs_permissions = true;
  out = normalize_source_set(s, std::nullopt, "x");
  ASSERT_EQ(out.roots.size(), 1u);
  const auto& r = out.roots[0];
  EXPECT_EQ(r.root_path, "sftp://host:22/data/sub");
  EXPECT_EQ(r.display_label, "sub");
  EXPECT_EQ(r.remote_ssh_source->endpoint, "ssh://sftp://host:22");
  EXPECT_EQ(r.remote_ssh_source->root, "/data/sub");
  EXPECT_FALSE(r.remote_ssh_source->user);
  EXPECT_EQ(r.platform_identity->volume_uuid, "u");
  // One unusable identity value is cleared on its own; the volume id beside it survives.
  EXPECT_FALSE(r.platform_identity->device_id);
  EXPECT_EQ(r.missing_policy, records::plan_records::SourceMissingPolicy::warn);
  EXPECT_TRUE(out.capture_ntfs_permissions);
  EXPECT_EQ(normalize_source_set(out, std::nullopt, "x"), out);
  // Absent identity fields are left out of the JSON, not written as null.
  EXPECT_EQ(json::to_json(file_history::plan_records::BackupSourcePlatformIdentity{}), "{}");
}

}  // namespace
}  // namespace qs::file_history
