// Tables of cases for the image document rules: ids, dependency identities, capture manifest
// validation, set authority, checkpoint merging, and restore chain resolution and composition.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "hashing/blake3.h"
#include "image_manifests/dependencies/dependencies.h"
#include "image_manifests/image_checkpoint.h"
#include "image_manifests/image_manifests.h"
#include "image_manifests/set_authority.h"
#include "support/image_repo.h"
#include "util/text.h"

namespace qs {
namespace {

using records::image_records::ImageBackupKind;
using records::image_records::ImageBlockRef;
using records::image_records::ImageCaptureManifest;
using records::image_records::ImagePartitionCapture;
using records::image_records::ImageSetManifest;

// Equal content gives an equal hash, so a case makes two blocks share one stored object, or keeps
// them apart, by the text it hashes.
std::string h(std::string_view content) { return hashing::blake3_hex(content); }

// Folds success and failure into one string, so a table needs a single expected column. The error
// text is compared whole, which pins both the rule that fired and the id, number or name it
// reports.
template <class T>
std::string outcome(const engine_error::Result<T>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(ImageIds, OnlyLettersDigitsDotsHyphensAndUnderscores) {
  // The rejected accented name is written as its two UTF-8 bytes, so the row does not depend on
  // the encoding of the source. The empty id is refused as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"set-1.full_A", true}, {"", false}, {"a/b", false}, {"a b", false}, {"caf\xc3\xa9", false}, {"a\\b", false},
      {"..", true},  // always followed by an extension, so it never names a parent folder
  };
  for (const auto& [id, ok] : cases) {
    auto r = image_manifests::check_image_id(id);
    EXPECT_EQ(r.ok(), ok) << id;
    if (!ok) {
      EXPECT_EQ(r.error().to_string(), "invalid image set id: " + id);
    }
  }
}

// Each identity lists, in this order, the sequence, the parent id, the full-base id and the
// required ids. A required list starts with the full base and ends with the parent: an incremental
// with parent i on base f carries f, d, i.
TEST(DependencyIdentity, RulesInOrder) {
  using records::image_records::ImageDependencyIdentity;
  struct Case {
    ImageBackupKind kind;
    ImageDependencyIdentity identity;
    std::string expected;
  };
  // Some rows break more than one rule, which fixes the order of the checks. The full image with
  // sequence 0 and parent p is told about its sequence, not its parent. Ids are compared without
  // regard to case, so F after f counts as a duplicate.
  const std::vector<Case> cases = {
      {ImageBackupKind::full, {5, {}, {}, {}}, "ok"},
      {ImageBackupKind::full, {0, "p", {}, {}}, "image backup b has no authoritative sequence"},
      {ImageBackupKind::full, {}, "image backup b has no authoritative sequence"},
      {ImageBackupKind::full, {5, "p", {}, {}}, "full image b must not depend on another image"},
      {ImageBackupKind::differential, {2, "f", "f", {"f"}}, "ok"},
      {ImageBackupKind::differential, {3, "d", "f", {"f", "d"}}, "differential image b must depend only on its full image"},
      {ImageBackupKind::incremental, {4, "i", "f", {"f", "d", "i"}}, "ok"},
      {ImageBackupKind::incremental, {4, "d", "f", {"f", "d", "i"}},
       "image backup b dependency list does not bind its base and parent"},
      {ImageBackupKind::incremental, {4, {}, "f", {"f"}}, "image backup b has no parent identity"},
      {ImageBackupKind::incremental, {4, "f", {}, {"f"}}, "image backup b has no full-base identity"},
      {ImageBackupKind::incremental, {4, "F", "f", {"f", "F"}}, "image backup b has a cyclic or duplicate dependency F"},
      {ImageBackupKind::incremental, {4, "b", "f", {"f", "b"}}, "image backup b has a cyclic or duplicate dependency b"},
      {ImageBackupKind::incremental, {4, "x", "f", {"f", "../x"}}, "invalid image set id: ../x"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The identity is checked on behalf of backup b, which is why a required list that names b is
    // reported as cyclic.
    EXPECT_EQ(outcome(image_manifests::dependencies::validate_dependency_identity("b", c.kind,
                                                                                  c.identity)),
              c.expected)
        << i;
  }
  // The manifest form accepts a full image without any identity.
  ImageCaptureManifest bare = test::test_capture("b", "s", ImageBackupKind::full, 0, {}, {});
  // The same absence is refused by validate_dependency_identity in the third row above, so the two
  // entry points differ on purpose for a full image with sequence 0.
  EXPECT_TRUE(image_manifests::dependencies::validate_manifest_dependency(bare).ok());
}

// The sound starting point that the validation cases damage. The texts are 16, 16 and 8 bytes
// long, so partition p1 holds 40 bytes in three blocks of up to 16, on a disk of 100 bytes. The
// numbers in the expected messages follow from these sizes.
ImageCaptureManifest full_manifest() {
  return test::test_capture("f1", "set1", ImageBackupKind::full, 1, {},
                            {{0, "full block zero."}, {1, "full block one.."}, {2, "fulltail"}});
}

TEST(CaptureManifestValidation, FirstBrokenRuleIsReported) {
  struct Case {
    const char* name;
    // Changes a fresh manifest in place. An edit that adds, drops or copies blocks calls
    // test::recount afterwards, so that the totals agree again and the intended rule is the one
    // that breaks.
    std::function<void(ImageCaptureManifest&)> edit;
    std::string expected;
  };
  // The return type is spelled out because a lambda with a deduced type would return a copy of the
  // vector, and the edits below would then never reach the manifest.
  auto blocks = [](ImageCaptureManifest& m) -> std::vector<ImageBlockRef>& { return m.partitions[0].blocks; };
  // Partition p1 at offset 61 ends at 61 + 40 = 101, one byte past the disk. At UINT64_MAX the
  // same sum would wrap round to 39 and seem to fit, so overflow has its own error. The full-size
  // tail is not recounted, which shows that block sizes are checked before total_bytes. With
  // ordinals 0, 7 and UINT64_MAX the first one out of range in list order, 7, is reported. Blocks
  // may stand in any order, but no ordinal may repeat.
  const std::vector<Case> cases = {
      {"sound", [](auto&) {}, "ok"},
      {"id case", [](auto& m) { m.backup_id = "F1"; },
       "image capture manifest identity mismatch: file f1.json contains backup id F1"},
      {"bad set id", [](auto& m) { m.set_id = "set 1"; }, "invalid image set id: set 1"},
      {"version", [](auto& m) { m.version = 2; }, "image capture manifest f1 uses version 2; expected 1"},
      {"blank platform", [](auto& m) { m.source_platform = "  "; }, "image capture manifest f1 has an empty source platform"},
      {"full depends", [](auto& m) { m.dependency.parent_id = "x"; }, "full image f1 must not depend on another image"},
      {"no disks", [](auto& m) { m.disks.clear(); }, "image manifest contains no disks"},
      {"partition past disk", [](auto& m) { m.disks[0].partitions[0].offset_bytes = 61; },
       "partition p1 extends past disk disk0 (end 101 > 100)"},
      {"partition end overflow", [](auto& m) { m.disks[0].partitions[0].offset_bytes = UINT64_MAX; },
       "partition end offset overflow"},
      {"missing block", [&](auto& m) { blocks(m).pop_back(); test::recount(m); },
       "captured partition p1 has 2 block(s), expected 3"},
      {"zero block size", [](auto& m) { m.partitions[0].block_size_bytes = 0; }, "captured partition p1 has a zero block size"},
      {"ordinals 0 2 1", [&](auto& m) { std::swap(blocks(m)[1], blocks(m)[2]); }, "ok"},
      {"ordinals 0 1 1", [&](auto& m) { blocks(m)[2] = blocks(m)[1]; test::recount(m); },
       "captured partition p1 has duplicate block ordinal 1"},
      {"full-size tail", [&](auto& m) { blocks(m)[2].size_bytes = 16; },
       "captured partition p1 block 2 size is 16, expected 8"},
      {"offset overflow", [&](auto& m) { blocks(m)[2].ordinal = UINT64_MAX; blocks(m)[1].ordinal = 7; },
       "captured partition p1 block ordinal 7 is outside expected range 3"},
      {"upper-case hash", [&](auto& m) { for (auto& c : blocks(m)[0].hash) c = static_cast<char>(toupper(c)); },
       "captured partition p1 block 0 has a noncanonical BLAKE3 object hash"},
      {"total bytes", [](auto& m) { m.total_bytes = 41; }, "image manifest total_bytes is 41, expected 40"},
      {"object count", [](auto& m) { m.object_count = 2; },
       "image capture manifest f1 object_count is 2, expected 3 distinct block objects"},
      {"shared hash counts once", [&](auto& m) { blocks(m)[1].hash = blocks(m)[0].hash; },
       "image capture manifest f1 object_count is 3, expected 2 distinct block objects"},
      {"whole-disk binds", [](auto& m) {
         // A whole-disk capture stands for a disk without layout partitions, so the layout is
         // emptied and the captured size is set to the 100 bytes of the disk.
         m.disks[0].partitions.clear();
         m.partitions[0].partition_id = "whole-disk";
         m.partitions[0].size_bytes = 100;
         m.partitions[0].blocks.clear();
         // Six blocks of 16 bytes cover 96 bytes and the seventh carries the last 4. They share
         // one hash, so recount has to arrive at one distinct object for seven blocks and 100
         // bytes.
         for (uint64_t i = 0; i < 7; ++i) m.partitions[0].blocks.push_back({i, i * 16, i == 6 ? 4u : 16u, h("x")});
         test::recount(m);
       }, "ok"},
      {"whole-disk with a volume", [](auto& m) {
         m.disks[0].partitions.clear();
         m.partitions[0].partition_id = "whole-disk";
         m.partitions[0].volume = "C:";
       }, "whole-disk capture whole-disk does not bind exactly to disk disk0"},
      {"not in layout", [](auto& m) { m.partitions[0].partition_id = "p9"; },
       "captured partition p9 is missing from disk layout metadata"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no edit leaks into the next one.
    ImageCaptureManifest m = full_manifest();
    c.edit(m);
    EXPECT_EQ(outcome(image_manifests::validate_capture_manifest(m, "f1")), c.expected) << c.name;
  }
  // A differential image may list fewer blocks; each listed one is still checked.
  ImageCaptureManifest d = test::test_capture("d1", "set1", ImageBackupKind::differential, 2, {"f1"}, {{2, "tail"}});
  // Block 2 stands alone here, which a full image could not do: the missing-block case above is
  // refused for having 2 blocks instead of 3.
  EXPECT_TRUE(image_manifests::validate_capture_manifest(d, "d1").ok());
  // A block must start at its ordinal times the block size, here 2 * 16 = 32, so an offset one
  // byte lower is refused.
  d.partitions[0].blocks[0].offset_bytes = 31;
  EXPECT_EQ(outcome(image_manifests::validate_capture_manifest(d, "d1")),
            "captured partition p1 block 2 offset is 31, expected 32");
}

// These rules look across the sets of a repository, so each case edits a list of sets. The sound
// set holds f1, d1 and i1 at indexes 0, 1 and 2, where i1 requires d1 and both rest on f1; the
// edits below rely on these positions.
TEST(SetAuthority, OneOwnerAndBoundChains) {
  test::SoundChain chain = test::sound_chain();
  struct Case {
    const char* name;
    std::function<void(std::vector<ImageSetManifest>&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sound", [](auto&) {}, "ok"},
      {"case-colliding set ids", [](auto& sets) { sets.push_back(test::test_set("SET1", {})); },
       "image repository contains duplicate or case-colliding set id SET1"},
      {"sequence in two sets", [&](auto& sets) {
         // Set set2 is sound in itself. It clashes because f1 in set1 already holds sequence 1,
         // and sequences are unique across the repository, not just within a set.
         auto other = test::record_of(test::test_capture("g1", "set2", ImageBackupKind::full, 1, {}, {}));
         sets.push_back(test::test_set("set2", {other}));
       }, "image repository assigns sequence 1 to more than one backup record"},
      {"record id in two sets", [&](auto& sets) {
         // Sequence 7 is free, so the clash is in the id alone: F1 and f1 are the same id once
         // case is ignored.
         auto other = test::record_of(test::test_capture("F1", "set2", ImageBackupKind::full, 7, {}, {}));
         other.capture_manifest_id.reset();
         sets.push_back(test::test_set("set2", {other}));
       }, "image repository assigns backup record id F1 to more than one image set"},
      {"incomplete dependency", [](auto& sets) { sets[0].backups[1].complete = false; },
       "image backup i1 requires incomplete dependency d1"},
      {"incomplete record with a missing dependency passes", [](auto& sets) {
         // Once d1 is erased, index 1 is i1. Marking it incomplete is what lets the gap pass; the
         // next case leaves i1 complete and the same gap is refused.
         sets[0].backups.erase(sets[0].backups.begin() + 1);
         sets[0].backups[1].complete = false;
       }, "ok"},
      {"missing dependency", [](auto& sets) { sets[0].backups.erase(sets[0].backups.begin() + 1); },
       "image backup i1 requires missing dependency d1"},
      {"dependency later than its dependant", [](auto& sets) {
         // The record and its dependency identity move together. If they differed, the rule that a
         // record must bind its sequence would be broken too, as in the case after this one.
         sets[0].backups[1].sequence = sets[0].backups[1].dependency.sequence = 4;
       }, "image backup i1 has non-monotonic dependency sequence 4 for d1"},
      {"record sequence unbound", [](auto& sets) { sets[0].backups[2].sequence = 8; },
       "image record i1 does not bind its sequence"},
      {"chain prefix", [](auto& sets) {
         // d1 rests on another full image f0 than the one i1's list starts with.
         auto& b = sets[0].backups;
         // The sequences become f0 2, d1 3 and i1 4, so each dependency still comes before its
         // dependant and the wrong base is what remains to be found. The record f0 goes at the end
         // of the list although its sequence is lower, so list order is not what counts.
         b.push_back(test::record_of(test::test_capture("f0", "set1", ImageBackupKind::full, 2, {}, {})));
         b[1].sequence = 3;
         b[1].dependency = {3, "f0", "f0", {"f0"}};
         b[2].sequence = b[2].dependency.sequence = 4;
       }, "image dependency d1 does not bind the required chain prefix for i1"},
  };
  for (const auto& c : cases) {
    // A copy of the sound set, so the edits of one case do not reach the next.
    std::vector<ImageSetManifest> sets = {chain.set};
    c.edit(sets);
    EXPECT_EQ(outcome(image_manifests::set_authority::check_set_authority(sets)), c.expected)
        << c.name;
  }
}

TEST(ImageSetValidation, FileNameTimesAndRecords) {
  struct Case {
    const char* name;
    std::function<void(ImageSetManifest&)> edit;
    std::string expected;
  };
  // Times are compared as instants, not as text: 01:00:00+01:00 is midnight UTC, and
  // 00:59:59+01:00 is one second before it, on the previous day. The capture id of a record, where
  // present, must equal the record id.
  const std::vector<Case> cases = {
      {"sound", [](auto&) {}, "ok"},
      {"name differs in case", [](auto& s) { s.set_id = "Set1"; }, "image set identity mismatch: file set1.json contains set id Set1"},
      {"equal instants in other offsets", [](auto& s) { s.updated_at = "2026-01-01T01:00:00+01:00"; }, "ok"},
      {"updated one second early", [](auto& s) { s.updated_at = "2026-01-01T00:59:59+01:00"; },
       "image set set1 was updated before it was created"},
      {"zero sequence", [](auto& s) { s.backups[0].sequence = 0; }, "image set set1 contains missing or duplicate sequence 0"},
      {"case-colliding records", [](auto& s) { s.backups[1].id = "F1"; },
       "image set set1 contains duplicate or case-colliding backup record id F1"},
      {"capture id differs", [](auto& s) { s.backups[0].capture_manifest_id = "x"; },
       "image backup record f1 points at capture manifest x; capture identity must equal the record identity"},
  };
  for (const auto& c : cases) {
    ImageSetManifest set = test::sound_chain().set;
    c.edit(set);
    EXPECT_EQ(outcome(image_manifests::validate_image_set(set, "set1")), c.expected) << c.name;
  }
}

TEST(CheckpointMerge, DeltasExtendButNeverContradict) {
  using records::image_records::ImageCheckpointBlockDelta;
  // Blocks 0 and 2 are present and block 1 is missing, so a delta can fill the gap, repeat a block
  // or contradict one. The last block is 40 - 2 * 16 = 8 bytes long.
  const ImagePartitionCapture inline_partition{"p1",
                                               "disk0",
                                               std::nullopt,
                                               records::image_records::PartitionRole::unknown,
                                               40,
                                               16,
                                               {{0, 0, 16, h("a")}, {2, 32, 8, h("c")}}};
  struct Case {
    const char* name;
    ImageCheckpointBlockDelta delta;
    std::string expected;
    // Left empty for the refused deltas, because the loop stops at the error and does not look at
    // the blocks.
    std::vector<uint64_t> ordinals;  // of p1 afterwards
    uint64_t size = 40;
  };
  const auto role = records::image_records::PartitionRole::unknown;
  // A delta may repeat a block exactly, but the same ordinal with another hash is a conflict. This
  // holds inside one delta as well: the first block 1 is new, and the second is measured against
  // it. The block size must agree even when the delta carries no blocks, while a larger partition
  // size is accepted and replaces the old one.
  const std::vector<Case> cases = {
      {"new block sorted in", {"p1", "disk0", std::nullopt, role, 40, 16, {{1, 16, 16, h("b")}}}, "ok", {0, 1, 2}},
      {"same block again", {"p1", "disk0", std::nullopt, role, 40, 16, {{0, 0, 16, h("a")}}}, "ok", {0, 2}},
      {"same ordinal, other hash", {"p1", "disk0", std::nullopt, role, 40, 16, {{2, 32, 8, h("x")}}},
       "image checkpoint delta for p1 block 2 conflicts with inline authority", {}},
      {"repeat within the delta", {"p1", "disk0", std::nullopt, role, 40, 16, {{1, 16, 16, h("b")}, {1, 16, 16, h("y")}}},
       "image checkpoint delta for p1 block 1 conflicts with inline authority", {}},
      {"other block size", {"p1", "disk0", std::nullopt, role, 40, 8, {}},
       "image checkpoint delta for p1 conflicts with inline partition authority", {}},
      {"larger size raises", {"p1", "disk0", std::nullopt, role, 64, 16, {}}, "ok", {0, 2}, 64},
      {"new partition added", {"p2", "disk0", std::nullopt, role, 16, 16, {{0, 0, 16, h("z")}}}, "ok", {0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<ImagePartitionCapture> partitions = {inline_partition};
    auto r = image_manifests::image_checkpoint::merge_block_delta(partitions, c.delta);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    if (!r.ok()) continue;
    std::vector<uint64_t> ordinals;
    // Read in stored order without sorting, so the expected 0, 1, 2 also proves that the new block
    // was put between its neighbours and not appended.
    for (const auto& b : partitions[0].blocks) ordinals.push_back(b.ordinal);
    EXPECT_EQ(ordinals, c.ordinals) << c.name;
    EXPECT_EQ(partitions[0].size_bytes, c.size) << c.name;
    // A delta for an unknown partition is added as a new entry, and p1 must keep its blocks and
    // size; a delta for p1 must not add a second entry.
    EXPECT_EQ(partitions.size(), c.delta.partition_id == "p2" ? 2u : 1u) << c.name;
  }
  // A leading plus sign and leading zeros are accepted, but a sign alone is not a number. The
  // largest 64-bit value parses, and one more gives no value instead of wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> numbers = {
      {"10", 10}, {"+2", 2}, {"007", 7}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}, {"1a", std::nullopt}};
  for (const auto& [text, value] : numbers)
    EXPECT_EQ(util::text::parse_count(text), value) << text;
}

// A partition "p" of `size` units with blocks of 10 carrying these ordinals, all fitting.
ImagePartitionCapture partition(uint64_t size, const std::vector<uint64_t>& ordinals, std::string_view tag) {
  // The tag goes into each hash, so a block tells which capture it came from: ordinal 3 is h("f3")
  // under tag f and h("i3") under tag i.
  ImagePartitionCapture p{
      "p", "disk0", std::nullopt, records::image_records::PartitionRole::unknown, size, 10, {}};
  for (uint64_t o : ordinals) p.blocks.push_back({o, o * 10, 10, h(std::string(tag) + std::to_string(o))});
  return p;
}

// Sets what composing a chain and checking its kinds are tested on here. The dependency identity
// and the totals keep their defaults, so these captures are not sound manifests.
ImageCaptureManifest link(std::string id, ImageBackupKind kind, std::vector<ImagePartitionCapture> partitions) {
  ImageCaptureManifest m;
  m.backup_id = std::move(id);
  m.kind = kind;
  m.partitions = std::move(partitions);
  return m;
}

// The chain of these captures, which stay where they are.
image_manifests::dependencies::RestoreChain chain_of(const std::vector<ImageCaptureManifest>& links) {
  image_manifests::dependencies::RestoreChain chain;
  // The chain stores addresses into the vector, so the vector must outlive the chain and must not
  // grow or be reassigned while the chain is in use.
  for (const auto& m : links) chain.push_back(&m);
  return chain;
}

TEST(ChainComposition, LaterBlocksReplaceAndShrinkingPrunes) {
  using K = ImageBackupKind;
  struct Case {
    const char* name;
    std::vector<ImageCaptureManifest> chain;
    std::vector<std::string> expected_hashes;  // of partition "p", by ordinal order
    std::string error = "ok";
  };
  auto hashes = [](std::string_view tag, const std::vector<uint64_t>& ordinals) {
    std::vector<std::string> out;
    for (uint64_t o : ordinals) out.push_back(h(std::string(tag) + std::to_string(o)));
    return out;
  };
  // The expected result is f0 to f2, then i3, then f4 to f9: the incremental block takes the place
  // of the full one at the same ordinal.
  std::vector<std::string> replaced = hashes("f", {0, 1, 2});
  replaced.push_back(h("i3"));
  for (auto& x : hashes("f", {4, 5, 6, 7, 8, 9})) replaced.push_back(x);
  // Shrinking to 60 bytes leaves 60 / 10 = 6 blocks, ordinals 0 to 5. Growing back to 100 must not
  // revive blocks 6 to 9 of the full image, since their content was gone from the partition in
  // between; the result simply has no blocks there.
  const std::vector<Case> cases = {
      {"incremental replaces block 3",
       {link("f", K::full, {partition(100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "f")}),
        link("i", K::incremental, {partition(100, {3}, "i")})},
       replaced},
      {"shrink then grow drops the tail",
       {link("f", K::full, {partition(100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "f")}),
        link("d", K::differential, {partition(60, {}, "d")}), link("i", K::incremental, {partition(100, {}, "i")})},
       hashes("f", {0, 1, 2, 3, 4, 5})},
      {"empty chain", {}, {}, "image restore chain is empty"},
      {"starts with an incremental", {link("i", K::incremental, {})}, {},
       "image restore chain must start with a full image, not incremental"},
  };
  for (const auto& c : cases) {
    auto composed = image_manifests::dependencies::compose_restore_chain(chain_of(c.chain));
    EXPECT_EQ(outcome(composed), c.error) << c.name;
    if (!composed.ok()) continue;
    ASSERT_EQ(composed->partitions.size(), 1u) << c.name;
    std::vector<std::string> got;
    for (const auto& b : composed->partitions[0].blocks) got.push_back(b.hash);
    EXPECT_EQ(got, c.expected_hashes) << c.name;
    EXPECT_EQ(composed->block_count, got.size()) << c.name;
  }
  // A partition only the full image carries stays; shared hashes count once.
  auto other = partition(20, {0, 1}, "f");
  other.partition_id = "q";
  // Both blocks of q now carry h("f0"), the hash that block 0 of p has too. After the incremental,
  // p holds f0 and i1.
  other.blocks[1].hash = other.blocks[0].hash;
  const std::vector<ImageCaptureManifest> links = {link("f", K::full, {partition(20, {0, 1}, "f"), other}),
                                                   link("i", K::incremental, {partition(20, {1}, "i")})};
  auto composed = image_manifests::dependencies::compose_restore_chain(chain_of(links));
  ASSERT_TRUE(composed.ok());
  EXPECT_EQ(composed->partitions[1].partition_id, "q");
  // Bytes are counted per block, shared or not: two blocks of 10 in p and two in q make 40.
  EXPECT_EQ(composed->total_bytes, 40u);
  EXPECT_EQ(composed->object_count, 2u);  // q's two blocks and p's block 0 share one hash
}

TEST(ChainKinds, ShapeOfAChain) {
  using K = ImageBackupKind;
  // Captures are named by position, b0, b1 and so on, so the id in an error shows which link was
  // refused.
  auto check = [](std::vector<K> kinds) {
    std::vector<ImageCaptureManifest> links;
    for (size_t i = 0; i < kinds.size(); ++i) links.push_back(link("b" + std::to_string(i), kinds[i], {}));
    return outcome(image_manifests::dependencies::check_chain_kinds(chain_of(links)));
  };
  // An incremental may come before the differential; what is limited is the number of
  // differentials and full images, and the full image has to come first.
  EXPECT_EQ(check({K::full, K::incremental, K::differential, K::incremental}), "ok");
  EXPECT_EQ(check({K::full, K::differential, K::differential}),
            "image restore chain contains more than one differential image");
  EXPECT_EQ(check({K::full, K::full}), "image restore chain contains unexpected full image b1");
  EXPECT_EQ(check({K::differential}), "image restore chain must start with full image b0");
}

TEST(ChainResolution, LinksAreCheckedAgainstTheSet) {
  struct Case {
    const char* name;
    // Most edits change a capture and its record in step, because the resolver compares the two.
    // Changing one side alone is the subject of the record totals and record identity cases.
    std::function<void(test::SoundChain&)> edit;
    std::string expected;
    std::string unloadable = "";  // a backup whose capture the loader refuses
  };
  const std::vector<Case> cases = {
      {"sound", [](auto&) {}, "ok"},
      {"prefix", [](auto& c) {
         c.manifests[1].dependency = {2, "f0", "f0", {"f0"}};
         c.set.backups[1].dependency = c.manifests[1].dependency;
       },
       "image dependency d1 does not bind the required chain prefix"},
      {"equal sequences", [](auto& c) {
         // Sequence 1 is also that of f1. Sequences along a chain must rise strictly, so being
         // equal is already an error.
         c.manifests[1].dependency.sequence = 1;
         c.set.backups[1].sequence = c.set.backups[1].dependency.sequence = 1;
       }, "image dependency d1 has non-monotonic sequence 1"},
      {"backup names itself", [](auto& c) {
         auto& d = c.manifests[2].dependency;
         // I1 is i1 in another case, and it is still recognised as the backup itself. This list
         // also drops d1, which matters for the extension check further down.
         d.required_base_ids = {"f1", "I1"};
         d.parent_id = "I1";
         c.set.backups[2].dependency = d;
       }, "image restore chain for i1 contains a cycle or duplicate id i1"},
      {"incomplete base", [](auto& c) { c.set.backups[0].complete = false; }, "image dependency f1 is not a completed backup"},
      {"record totals", [](auto& c) { c.set.backups[2].total_bytes = 1; },
       "image record i1 does not match its capture set, kind, or totals"},
      {"record identity", [](auto& c) { c.set.backups[2].dependency.parent_id = "f1"; },
       "image record i1 does not match its capture dependency identity"},
      {"missing record", [](auto& c) { c.set.backups.erase(c.set.backups.begin()); },
       "image set set1 is missing required backup f1"},
      {"target no later than its parent", [](auto& c) {
         c.manifests[2].dependency.sequence = 2;
         c.set.backups[2].sequence = c.set.backups[2].dependency.sequence = 2;
       }, "image dependency i1 has non-monotonic sequence 2"},
      {"parent does not load", [](auto&) {}, "d1 does not load", "d1"},
  };
  for (const auto& c : cases) {
    test::SoundChain chain = test::sound_chain();
    c.edit(chain);
    std::map<std::string, ImageCaptureManifest, std::less<>> stored;
    // Filled after the edit, so the loader hands out the damaged captures. The map keeps its
    // entries in place, and the resolved chains point into it, so it has to live as long as they
    // do.
    for (const auto& m : chain.manifests) stored[m.backup_id] = m;
    int loads = 0;
    image_manifests::dependencies::CaptureLoader load =
        [&](std::string_view id) -> engine_error::Result<const ImageCaptureManifest*> {
      // Counted before the refusal, so a failed load counts too.
      ++loads;
      if (id == c.unloadable) return engine_error::EngineError::message(std::string(id) + " does not load");
      return &stored.at(std::string(id));
    };
    auto resolved = image_manifests::dependencies::resolve_dependency_chain(load, chain.set, stored.at("i1"));
    EXPECT_EQ(outcome(resolved), c.expected) << c.name;
    if (resolved.ok()) {
      // The target i1 is passed in and not loaded, so a chain of three costs two loads, f1 and d1.
      EXPECT_EQ(resolved->size(), 3u);
      EXPECT_EQ(loads, 2);
    }

    // The same answer when i1's chain extends the chain resolved for d1, the backup it requires
    // last; only d1 is loaded again.
    auto before = image_manifests::dependencies::resolve_dependency_chain(load, chain.set, stored.at("d1"));
    if (!before.ok()) continue;  // the damage is in d1's chain already
    // Forgets the loads made for d1's own chain. There d1 was the target and was not loaded, which
    // is why the case where d1 does not load gets past that step and fails in the extension
    // instead.
    loads = 0;
    auto extended = image_manifests::dependencies::extend_dependency_chain(load, chain.set, *before, stored.at("i1"));
    // The name is a plain character pointer, so it is compared as a string to match the text and
    // not the address. An empty optional means the earlier chain is no start for this backup,
    // which is different from a chain that was tried and found broken.
    if (c.name == std::string("backup names itself")) {
      EXPECT_FALSE(extended.has_value()) << "i1 does not require d1's chain";
      continue;
    }
    // Stops the test here, because the next lines read the value inside the optional.
    ASSERT_TRUE(extended.has_value()) << c.name;
    EXPECT_EQ(outcome(*extended), c.expected) << c.name;
    if (extended->ok()) {
      // Both chains hold addresses of entries in the same map, so equality means the same captures
      // in the same order.
      EXPECT_EQ(**extended, *resolved);
      EXPECT_EQ(loads, 1);
    }
  }
}

}  // namespace
}  // namespace qs
