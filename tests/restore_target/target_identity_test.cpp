#include "restore_target/target_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "destination_kind/destination_probe.h"

#include "platform/platform.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore_target {
namespace {

// Every open fails, so no probe file can be created: the folder counts as case-insensitive.
platform::FaultPlan no_opens() { return {platform::FaultOp::open, 1, EACCES, 1000000, {}}; }

TEST(TargetIdentity, ShortNameShapes) {
  struct Case {
    std::string component;
    bool shaped;
  } cases[] = {
      {"PROGRA~1", true}, {"docume~1.txt", true}, {"AB~12", true}, {"A~000001", true},
      {"~1", false},      {"ABCDEFG~1", false},   {"AB~0", false}, {"AB~1X", false},
      {"AB~1.ABCD", false}, {"AB~1.", false},     {"plain.txt", false}, {"A~1234567", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore_target::target_identity::is_short_name_shaped(c.component), c.shaped) << c.component;
}

TEST(TargetIdentity, ProbeFindsThisFolderCaseSensitiveAndLeavesNothing) {
  test::ScratchDir dir;
  auto folder = platform::open_path(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(restore_target::target_identity::probe_case_sensitive(*folder));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  platform::ScopedFault fault(no_opens());
  EXPECT_FALSE(restore_target::target_identity::probe_case_sensitive(*folder));
}

TEST(TargetIdentity, TheProbeWritesOnlyBeneathTheTargetRootAndNeverThroughALink) {
  test::ScratchDir dir;
  dir.mkdir("target/sub");
  dir.mkdir("outside");
  dir.symlink("target/link", dir / "outside");
  // Where probe files stand at the moment each is removed.
  std::vector<std::filesystem::path> seen;
  auto look = [&] {
    for (const char* folder : {"", "target", "target/sub", "outside"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir / folder)) {
        if (e.path().filename().string().starts_with(".quorrelstone-case-probe-")) seen.push_back(e.path().parent_path());
      }
    }
  };
  TargetIdentityRegistry registry;
  registry.probe_roots = {dir / "target"};
  {
    platform::ScopedFault watch({platform::FaultOp::unlink, 1, 0, 1000000, look});
    EXPECT_EQ(restore_target::target_identity::register_target(registry, dir / "target/sub/f", ClaimKind::file, "f"),
              std::nullopt);
    EXPECT_EQ(
        restore_target::target_identity::register_target(registry, dir / "target/link/g", ClaimKind::file, "g"),
        std::nullopt);
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& folder : seen) {
    EXPECT_TRUE(folder == dir / "target" || folder == dir / "target/sub") << folder;
  }
  // A root still to be created is probed in the folder it will be created in, and only there; a
  // folder outside every root is judged, without writing, by looking up its name in the other
  // case.
  seen.clear();
  TargetIdentityRegistry fresh;
  fresh.probe_roots = {dir / "target/new/deeper"};
  {
    platform::ScopedFault watch({platform::FaultOp::unlink, 1, 0, 1000000, look});
    EXPECT_TRUE(restore_target::target_identity::identify_target(fresh, dir / "target/new/deeper/f")
                    .case_sensitive);
    EXPECT_TRUE(
        restore_target::target_identity::identify_target(fresh, dir / "outside/f").case_sensitive);
  }
  EXPECT_EQ(seen, std::vector<std::filesystem::path>{dir / "target"});
}

TEST(TargetIdentity, CaseCollisionsDependOnTheProbedBehaviour) {
  test::ScratchDir dir;
  std::vector<std::filesystem::path> planned = {dir / "new/Docs/A.txt", dir / "new/docs/a.txt"};
  EXPECT_TRUE(restore_target::target_identity::check_planned_targets(planned, {dir / "new"}).ok());

  // Where neither a probe file nor a look at a folder's name can answer, names compare folded.
  platform::ScopedFault fault({platform::FaultOp::stat, 1, EACCES, 1000000, {}});
  auto refused = restore_target::target_identity::check_planned_targets(planned, {dir / "new"});
  ASSERT_FALSE(refused.ok());
  std::string first = planned[0].string();
  std::string second = planned[1].string();
  EXPECT_EQ(refused.error().to_string(),
            "Restore target collision: planned file " + first + " and planned file " + second +
                " resolve to the same file or incompatible parent at " + second +
                ". Choose a different selection or destination. No files were started.");
  auto short_name =
      restore_target::target_identity::check_planned_targets({dir / "PROGRA~1/x"}, {dir.path()});
  ASSERT_FALSE(short_name.ok());
  EXPECT_EQ(short_name.error().to_string(),
            "Restore target " + (dir / "PROGRA~1/x").string() +
                " contains a DOS short-name-shaped component that is ambiguous on this case-insensitive target "
                "volume. Choose a different destination. No files were started.");
}

TEST(TargetIdentity, FileCannotBeParentOfAnotherTarget) {
  test::ScratchDir dir;
  struct Case {
    std::vector<std::filesystem::path> planned;
    std::string earlier;
  } cases[] = {
      {{dir / "a", dir / "a/b"}, "planned file " + (dir / "a").string()},
      {{dir / "a/b", dir / "a"}, "planned file " + (dir / "a/b").string()},
      {{dir / "x", dir / "x"}, "planned file " + (dir / "x").string()},
  };
  for (const auto& c : cases) {
    auto r = restore_target::target_identity::check_planned_targets(c.planned, {dir.path()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("Restore target collision: " + c.earlier + " and planned file " +
                                              c.planned[1].string(), 0),
              0u);
  }
  TargetIdentityRegistry registry;
  EXPECT_EQ(restore_target::target_identity::register_target(registry, dir / "d", ClaimKind::folder, "folder d"),
            std::nullopt);
  EXPECT_EQ(restore_target::target_identity::register_target(registry, dir / "d/f", ClaimKind::file, "file f"),
            std::nullopt);
}

TEST(TargetIdentity, AFolderAlreadyWalkedStillRefusesAFileAboveOrAtIt) {
  test::ScratchDir dir;
  const std::filesystem::path top = dir / "top";
  struct Case {
    std::vector<std::filesystem::path> planned;
    size_t refused;  // the index of the first refused claim
  } cases[] = {
      {{top / "a/b/c/f1", top / "a/b/c/f2", top / "a/b"}, 2},
      {{top / "a/b/c/f1", top / "a/b/g", top / "a/b/c"}, 2},
      {{top / "a/b/c/f1", top / "a/b/c/f2", top / "a/b/c/f1/x"}, 2},
  };
  for (const auto& c : cases) {
    TargetIdentityRegistry registry;
    registry.probe_roots = {dir.path()};
    for (size_t i = 0; i < c.planned.size(); ++i) {
      auto refusal = restore_target::target_identity::register_target(registry, c.planned[i], ClaimKind::file,
                                                               c.planned[i].string());
      EXPECT_EQ(refusal.has_value(), i == c.refused) << c.planned[i];
    }
  }
  // A walk refused half-way records no folder as walked: the next path through it is refused too.
  TargetIdentityRegistry registry;
  registry.probe_roots = {dir.path()};
  EXPECT_EQ(restore_target::target_identity::register_target(registry, top / "p/q", ClaimKind::file, "file q"),
            std::nullopt);
  EXPECT_NE(restore_target::target_identity::register_target(registry, top / "p/q/r/s", ClaimKind::file, "file s"),
            std::nullopt);
  EXPECT_NE(restore_target::target_identity::register_target(registry, top / "p/q/r/t", ClaimKind::file, "file t"),
            std::nullopt);
}

TEST(TargetIdentity, IdentityStartsWithTheVolumeAndResolvesLinkedFolders) {
  test::ScratchDir dir;
  dir.mkdir("real");
  dir.symlink("alias", dir / "real");
  TargetIdentityRegistry registry;
  registry.probe_roots = {dir.path()};
  auto a = restore_target::target_identity::identify_target(registry, dir / "real/f");
  auto b = restore_target::target_identity::identify_target(registry, dir / "alias/f");
  EXPECT_EQ(a.text, b.text);
  EXPECT_TRUE(a.case_sensitive);
  EXPECT_EQ(registry.case_probe_cache.size(), 1u);
  std::string volume =
      destination_kind::destination_probe::compute_volume_identity(dir.path().native()).value();
  EXPECT_EQ(a.text.rfind(std::to_string(volume.size()) + ":" + volume, 0), 0u);
}

TEST(InternedTexts, TextsRoundTripAndAppendAsTextsJoin) {
  InternedTexts texts;
  const std::string samples[] = {"", "/", "a", "/a/b", "a//b", "/a/b/", "5:vol/x", "é/ü"};
  for (const auto& text : samples) {
    uint32_t id = texts.intern(text);
    EXPECT_EQ(texts.text(id), text);
    EXPECT_EQ(texts.intern(text), id) << text;  // equal texts, one id
    for (const std::string name : {"n", "m/k", ""}) {
      std::string joined = text + (text.ends_with('/') ? "" : "/") + name;
      EXPECT_EQ(texts.append(id, name), texts.intern(joined)) << text << " + " << name;
      EXPECT_EQ(texts.text(texts.append(id, name)), joined);
    }
  }
  EXPECT_NE(texts.intern("a/b"), texts.intern("a//b"));
  EXPECT_NE(texts.intern("/a"), texts.intern("a"));
  // Through a recent text, each text has the id it has alone, whatever came before it.
  InternedTexts::Recent recent;
  for (const auto& text : samples) {
    for (const auto& before : samples) {
      texts.intern(before, recent);
      EXPECT_EQ(texts.intern(text, recent), texts.intern(text)) << before << " then " << text;
    }
  }
  std::vector<size_t> ends;
  struct Case {
    std::string text;
    std::vector<std::string> prefixes;
  } cases[] = {{"/", {"/"}}, {"a", {"a"}}, {"/x/y/z", {"/", "/x", "/x/y", "/x/y/z"}}, {"a/b", {"a", "a/b"}}};
  for (const auto& c : cases) {
    std::vector<uint32_t> ids = texts.prefixes(c.text, ends, recent);
    ASSERT_EQ(ids.size(), c.prefixes.size()) << c.text;
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(c.text.substr(0, ends[i]), c.prefixes[i]);
      EXPECT_EQ(ids[i], texts.intern(c.prefixes[i])) << c.prefixes[i];
    }
  }
}

// The registry keeps a deep chain's identities as a parent's identity plus a name: each must be
// the one the folder's whole path gives, for a chain of missing folders beneath existing ones,
// claimed all at once (one file at the bottom) and one level at a time (a folder entry per level).
TEST(TargetIdentity, AChainOfFoldersKeepsTheIdentitiesItsWholePathsGive) {
  test::ScratchDir dir;
  dir.mkdir("target/Exists/Too");
  std::vector<std::filesystem::path> chain = {dir / "target", dir / "target/Exists", dir / "target/Exists/Too"};
  for (int i = 0; i < 40; ++i) chain.push_back(chain.back() / (i % 2 == 0 ? "Level" : "d"));
  for (bool per_level : {false, true}) {
    SCOPED_TRACE(per_level ? "a folder entry per level" : "one file at the bottom");
    TargetIdentityRegistry registry;
    registry.probe_roots = {dir / "target"};
    if (per_level) {
      for (size_t i = 1; i < chain.size(); ++i) {
        ASSERT_EQ(restore_target::target_identity::register_target(registry, chain[i], ClaimKind::folder, chain[i].string()),
                  std::nullopt);
      }
    }
    ASSERT_EQ(restore_target::target_identity::register_target(registry, chain.back() / "f", ClaimKind::file, "f"), std::nullopt);
    for (const auto& folder : chain) {
      TargetIdentityRegistry fresh;
      fresh.probe_roots = {dir / "target"};
      TargetIdentity whole = restore_target::target_identity::identify_target(fresh, folder);
      auto kept = restore_target::target_identity::recorded_folder_identity(registry, folder.native());
      ASSERT_TRUE(kept.has_value()) << folder;
      EXPECT_EQ(kept->text, whole.text) << folder;
      EXPECT_EQ(kept->case_sensitive, whole.case_sensitive) << folder;
    }
    // A file claimed where a folder of the chain lies is refused, naming the first claim.
    auto refusal = restore_target::target_identity::register_target(registry, chain[20], ClaimKind::file, "clash");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find(per_level ? chain[20].string() : std::string("f")), std::string::npos) << *refusal;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "target/Exists/Too"));
}

// Thousands of texts (the index grows many times) and names longer than a block of names: every
// text keeps its id and its bytes.
TEST(InternedTexts, ManyAndLongTextsKeepTheirIdsAndBytes) {
  InternedTexts texts;
  std::vector<std::pair<std::string, uint32_t>> kept;
  for (int i = 0; i < 20000; ++i) {
    std::string text = "/t/d" + std::to_string(i % 97) + "/f" + std::to_string(i);
    if (i % 5000 == 1) text += util::fmt("/{}", std::string(20000 + i, static_cast<char>('a' + i % 26)));
    kept.emplace_back(text, texts.intern(text));
  }
  for (const auto& [text, id] : kept) {
    EXPECT_EQ(texts.text(id), text);
    EXPECT_EQ(texts.intern(text), id);
  }
}

// Claims in many slots, grown from nothing or reserved, with hashes at both ends of the range (the
// last slots wrap to the first): each is found under its hash, and a reserved table never grows.
TEST(FileClaims, EveryClaimIsFoundUnderItsHashGrownOrReserved) {
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved" : "grown");
    FileClaims claims;
    const uint32_t n = 5000;
    if (reserved) claims.reserve(n);
    const size_t capacity = claims.capacity();
    auto hash_of = [](uint32_t i) { return i % 3 == 0 ? UINT32_MAX - i % 7 : i % 3 == 1 ? i % 5 : i * 2654435761u; };
    for (uint32_t i = 0; i < n; ++i) claims.insert(hash_of(i), i);
    EXPECT_EQ(claims.size(), n);
    if (reserved) {
      EXPECT_EQ(claims.capacity(), capacity);
      EXPECT_LE(capacity, n * 3 / 2);
    }
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(claims.find(hash_of(i), [&](uint32_t number) { return number == i; }), i);
    }
    EXPECT_EQ(claims.find(12345, [](uint32_t) { return true; }), std::nullopt);
  }
}

// A claim labelled by a number refuses exactly what one labelled by its text refuses, with the
// same sentence, and the folders it records have the identities a fresh registry gives them: on a
// case-sensitive target and where names compare folded (a target whose case cannot be probed).
struct Claim {
  std::filesystem::path path;
  ClaimKind kind = ClaimKind::file;
};

// Makes each claim in both registries, labelled by text and by number, expecting one answer from
// both; the index of the first refused claim.
std::optional<size_t> claim_both_ways(TargetIdentityRegistry& by_text, TargetIdentityRegistry& by_number,
                                      const std::vector<Claim>& claims) {
  std::optional<size_t> refused;
  for (size_t i = 0; i < claims.size(); ++i) {
    const Claim& claim = claims[i];
    auto own = platform::stat_path_nofollow(claim.path);
    auto a = restore_target::target_identity::register_target(by_text, claim.path, claim.kind,
                                                              "claim " + std::to_string(i), own);
    auto b = restore_target::target_identity::register_target(by_number, claim.path, claim.kind,
                                                              uint64_t{i}, own);
    EXPECT_EQ(a, b) << claim.path;
    if (a && !refused) refused = i;
  }
  return refused;
}

TEST(TargetIdentity, ClaimsByNumberRefuseAsClaimsByTextAndKeepFreshIdentities) {
  test::ScratchDir dir;
  dir.mkdir("t/Exists");
  const std::filesystem::path t = dir / "t";
  std::vector<Claim> chain;
  std::filesystem::path deep = t / "Exists";
  for (int i = 0; i < 60; ++i) chain.push_back({deep = deep / (i % 2 == 0 ? "Level" : "d"), ClaimKind::folder});
  chain.push_back({deep / "f"});
  std::vector<Claim> deep_clash = chain;
  deep_clash.push_back({chain[30].path});
  struct Case {
    std::string what;
    std::vector<Claim> claims;
    std::optional<size_t> refused_sensitive, refused_folded;  // the first refused claim
  } cases[] = {
      {"names differing in case", {{t / "new/Docs/A.txt"}, {t / "new/docs/a.txt"}}, std::nullopt, 1},
      {"an existing folder in another case", {{t / "Exists/x"}, {t / "exists/X"}}, std::nullopt, 1},
      {"one path twice", {{t / "x"}, {t / "x"}}, 1, 1},
      {"a file above a file", {{t / "a/b"}, {t / "a/b/c"}}, 1, 1},
      {"a file where a folder was needed", {{t / "a/b/c"}, {t / "A/b"}}, std::nullopt, 1},
      {"a folder above a file", {{t / "d", ClaimKind::folder}, {t / "d/f"}, {t / "D/g"}}, std::nullopt, std::nullopt},
      {"a short-name shape", {{t / "PROGRA~1/x"}}, std::nullopt, 0},
      {"a deep chain", chain, std::nullopt, std::nullopt},
      {"a file in a deep chain's folder", deep_clash, chain.size(), chain.size()},
  };
  for (bool folded : {false, true}) {
    std::optional<platform::ScopedFault> fault;
    // Where neither a probe file nor a look at a folder's name can answer, names compare folded.
    if (folded) fault.emplace(platform::FaultPlan{platform::FaultOp::stat, 1, EACCES, 1000000, {}});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (folded ? " (folded)" : " (case-sensitive)"));
      TargetIdentityRegistry by_text, by_number;
      by_text.probe_roots = by_number.probe_roots = {t};
      by_number.label_of = [](uint64_t n) { return "claim " + std::to_string(n); };
      EXPECT_EQ(claim_both_ways(by_text, by_number, c.claims), folded ? c.refused_folded : c.refused_sensitive);
      std::set<std::filesystem::path> folders;
      for (const auto& claim : c.claims) {
        for (auto folder = claim.path.parent_path(); folder != t.parent_path(); folder = folder.parent_path())
          folders.insert(folder);
      }
      for (const auto& folder : folders) {
        auto kept = restore_target::target_identity::recorded_folder_identity(by_number, folder.native());
        if (!kept) continue;  // above a refused claim
        TargetIdentityRegistry fresh;
        fresh.probe_roots = {t};
        TargetIdentity whole = restore_target::target_identity::identify_target(fresh, folder);
        EXPECT_EQ(kept->text, whole.text) << folder;
        EXPECT_EQ(kept->case_sensitive, whole.case_sensitive) << folder;
      }
    }
  }
  // The sentence names the earlier claim by the text its number gives.
  TargetIdentityRegistry registry;
  registry.probe_roots = {t};
  registry.label_of = [](uint64_t n) { return "entry " + std::to_string(n); };
  auto none = platform::stat_path_nofollow(t / "y");
  ASSERT_EQ(restore_target::target_identity::register_target(registry, t / "y", ClaimKind::file, uint64_t{7}, none), std::nullopt);
  EXPECT_EQ(restore_target::target_identity::register_target(registry, t / "y/z", ClaimKind::file, uint64_t{9}, none),
            "Restore target collision: entry 7 and entry 9 resolve to the same file or incompatible parent at " +
                (t / "y/z").string() + ". Choose a different selection or destination.");
  EXPECT_TRUE(std::filesystem::is_empty(t / "Exists"));
}

// A file claim kept as a hash and its number (the registry can give its target again) refuses
// exactly what a claim kept as text refuses, with the same sentence, also when every claim has
// the same hash: a claim met under a hash is an earlier one only when its identity is the same text.
TEST(TargetIdentity, FileClaimsKeptByNumberRefuseAsClaimsKeptAsText) {
  test::ScratchDir dir;
  dir.mkdir("t/Exists");
  const std::filesystem::path t = dir / "t";
  struct Case {
    std::string what;
    std::vector<Claim> claims;
    std::optional<size_t> refused_sensitive, refused_folded;  // the first refused claim
  } cases[] = {
      {"names folding to one", {{t / "new/Docs/A.txt"}, {t / "new/docs/a.txt"}}, std::nullopt, 1},
      {"one path twice", {{t / "x"}, {t / "x"}}, 1, 1},
      {"a file where a later path needs a folder", {{t / "a/b"}, {t / "A/B/c"}}, std::nullopt, 1},
      {"a file where an earlier path needed a folder", {{t / "a/b/c"}, {t / "A/b"}}, std::nullopt, 1},
      {"a folder where a file was claimed", {{t / "f"}, {t / "F", ClaimKind::folder}}, std::nullopt, 1},
      {"a file where a folder was claimed", {{t / "d", ClaimKind::folder}, {t / "D"}}, std::nullopt, 1},
      {"a file over an existing folder", {{t / "Exists"}, {t / "Exists/x"}}, 1, 1},
      {"a short-name shape", {{t / "ok"}, {t / "PROGRA~1/x"}}, std::nullopt, 1},
      {"many names in one folder, one of them twice",
       {{t / "h/a"}, {t / "h/b"}, {t / "h/c"}, {t / "g/b"}, {t / "h/B"}, {t / "h/b"}},
       5,
       4},
  };
  auto sentence = [](size_t earlier, size_t now, const std::filesystem::path& at) {
    return "Restore target collision: claim " + std::to_string(earlier) + " and claim " + std::to_string(now) +
           " resolve to the same file or incompatible parent at " + at.string() +
           ". Choose a different selection or destination.";
  };
  for (bool folded : {false, true}) {
    std::optional<platform::ScopedFault> fault;
    // Where neither a probe file nor a look at a folder's name can answer, names compare folded.
    if (folded) fault.emplace(platform::FaultPlan{platform::FaultOp::stat, 1, EACCES, 1000000, {}});
    for (const auto& c : cases) {
      for (bool one_hash : {false, true}) {
        SCOPED_TRACE(c.what + (folded ? " (folded)" : " (case-sensitive)") + (one_hash ? ", one hash" : ""));
        TargetIdentityRegistry by_text, by_number;
        by_text.probe_roots = by_number.probe_roots = {t};
        by_number.label_of = [](uint64_t n) { return "claim " + std::to_string(n); };
        by_number.target_of = [&](uint64_t n) { return c.claims.at(n).path.native(); };
        if (one_hash) by_number.claim_hash = [](uint32_t, std::string_view) { return uint32_t{7}; };
        EXPECT_EQ(claim_both_ways(by_text, by_number, c.claims), folded ? c.refused_folded : c.refused_sensitive);
      }
    }
  }
  // The sentence names the earlier claim and the path of the later one.
  TargetIdentityRegistry registry;
  registry.probe_roots = {t};
  registry.label_of = [](uint64_t n) { return "claim " + std::to_string(n); };
  const std::vector<std::filesystem::path> paths = {t / "s/a", t / "s/b", t / "s/a/x"};
  registry.target_of = [&](uint64_t n) { return paths.at(n).native(); };
  registry.claim_hash = [](uint32_t, std::string_view) { return uint32_t{7}; };
  auto none = platform::stat_path_nofollow(paths[0]);
  ASSERT_EQ(restore_target::target_identity::register_target(registry, paths[0], ClaimKind::file, uint64_t{0}, none), std::nullopt);
  ASSERT_EQ(restore_target::target_identity::register_target(registry, paths[1], ClaimKind::file, uint64_t{1}, none), std::nullopt);
  EXPECT_EQ(restore_target::target_identity::register_target(registry, paths[2], ClaimKind::file, uint64_t{2}, none),
            sentence(0, 2, paths[2]));
  EXPECT_EQ(registry.file_claims.size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(t / "Exists"));
}

// The check of planned files by number refuses as the one by text, in the same words.
TEST(TargetIdentity, PlannedFilesByNumberAreRefusedInTheWordsOfTheCheckByText) {
  test::ScratchDir dir;
  struct Case {
    std::vector<std::filesystem::path> planned;
    bool refused_sensitive;  // every case is refused where names fold
  } cases[] = {
      {{dir / "n/a", dir / "n/b", dir / "n/a"}, true},
      {{dir / "n/a", dir / "n/a/b"}, true},
      {{dir / "n/a/b", dir / "n/a"}, true},
      {{dir / "n/ok", dir / "n/PROGRA~1/x"}, false},
      {{dir / "n/A", dir / "n/a"}, false},
  };
  for (bool folded : {false, true}) {
    std::optional<platform::ScopedFault> fault;
    if (folded) fault.emplace(platform::FaultPlan{platform::FaultOp::stat, 1, EACCES, 1000000, {}});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.planned.back().string() + (folded ? " (folded)" : " (case-sensitive)"));
      auto by_text = restore_target::target_identity::check_planned_targets(c.planned, {dir / "n"});
      restore_target::target_identity::PlannedTargetCheck check({dir / "n"},
                                                                [&](uint64_t i) { return c.planned.at(i); });
      check.reserve(c.planned.size());
      engine_error::Result<void> by_number = engine_error::success();
      for (size_t i = 0; i < c.planned.size() && by_number.ok(); ++i) by_number = check.claim(c.planned[i], i);
      EXPECT_EQ(by_text.ok(), !folded && !c.refused_sensitive);
      ASSERT_EQ(by_number.ok(), by_text.ok());
      if (!by_text.ok()) { EXPECT_EQ(by_number.error().to_string(), by_text.error().to_string()); }
    }
  }
}

// Existing folders of a deep chain are each probed for their case rule, each opened from the one
// probed before it: every level keeps the identity a fresh registry gives it, and a linked level
// is not entered to write a probe file, from the root or from the folder above it.
TEST(TargetIdentity, ADeepChainOfExistingFoldersIsProbedFromTheFolderAboveAndNeverThroughALink) {
  test::ScratchDir dir;
  dir.mkdir("outside");
  std::filesystem::path deep = dir / "t";
  std::vector<std::filesystem::path> chain;
  for (int i = 0; i < 100; ++i) chain.push_back(deep = deep / "d");
  std::filesystem::create_directories(deep);
  dir.symlink((deep / "link").lexically_relative(dir.path()).string(), dir / "outside");
  chain.push_back(deep / "link");
  chain.push_back(deep / "link/below");
  std::filesystem::create_directories(dir / "outside/below");
  // Probe files seen beside the link's target, each time a probe file is removed.
  size_t outside = 0, probes = 0;
  auto look = [&] {
    ++probes;
    for (const char* folder : {"outside", "outside/below"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir / folder)) {
        if (e.path().filename().string().starts_with(".quorrelstone-case-probe-")) ++outside;
      }
    }
  };
  TargetIdentityRegistry registry;
  registry.probe_roots = {dir / "t"};
  {
    platform::ScopedFault watch({platform::FaultOp::unlink, 1, 0, 1000000, look});
    for (const auto& folder : chain) {
      ASSERT_EQ(restore_target::target_identity::register_target(registry, folder, ClaimKind::folder, folder.string()),
                std::nullopt);
    }
    ASSERT_EQ(restore_target::target_identity::register_target(registry, chain.back() / "f", ClaimKind::file, "f"),
              std::nullopt);
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_GE(probes, 100u);  // one per existing level
  for (const auto& folder : {chain[0], chain[50], chain[99], chain[100], chain[101]}) {
    TargetIdentityRegistry fresh;
    fresh.probe_roots = {dir / "t"};
    auto kept = restore_target::target_identity::recorded_folder_identity(registry, folder.native());
    ASSERT_TRUE(kept.has_value()) << folder;
    EXPECT_EQ(kept->text, restore_target::target_identity::identify_target(fresh, folder).text) << folder;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside/below"));
}

}  // namespace
}  // namespace qs::restore_target
