// The recovery kit's layouts and the receipted reads of its files: generation parsing, the
// layout sentences, and the size, limit and digest outcomes over a fixture repository store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hashing/blake3.h"
#include "recovery_kit/layout.h"
#include "support/memory_backend.h"

namespace qs::recovery_kit {
namespace {

// Both names are 32 characters long and agree in the first 31, so only a comparison of the whole
// name tells the two generations apart.
const std::string kGen(32, 'a');
const std::string kOther = std::string(31, 'a') + "b";

// Joins the parts without checking them, which lets the tests build malformed generation paths as
// easily as sound ones.
std::string gen_path(const std::string& generation, const std::string& name) {
  return "recovery-kit/generations/" + generation + "/" + name;
}

// The generation parsers return an optional: a sound path yields the name itself, and a path that
// breaks a rule yields nothing, which EXPECT_FALSE accepts.
TEST(RecoveryKitLayout, GenerationPathsAndKitFileNames) {
  EXPECT_EQ(generation_of_reader(gen_path(kGen, "reader.exe")), kGen);
  // One capital among 32 characters is enough to lose the generation, and so is a name of 31
  // characters in the line after it.
  EXPECT_FALSE(generation_of_reader(gen_path(std::string(31, 'a') + "A", "reader.exe")));
  EXPECT_FALSE(generation_of_reader(gen_path(std::string(31, 'a'), "reader.exe")));
  EXPECT_FALSE(generation_of_reader(gen_path(kGen, "sub/reader.exe")));
  EXPECT_FALSE(generation_of_reader(gen_path(kGen, "README-RESTORE.txt")));
  EXPECT_FALSE(generation_of_reader("recovery-kit/generations/" + kGen));
  EXPECT_EQ(generation_of_named_artifact(gen_path(kGen, "README-RESTORE.txt"), "README-RESTORE.txt"), kGen);
  EXPECT_FALSE(generation_of_named_artifact(gen_path(kGen, "README-RESTORE.txt/x"), "README-RESTORE.txt"));
  EXPECT_TRUE(is_flat_kit_path("recovery-kit/reader.exe"));
  // A backslash separates folders on Windows, so a name holding one is not flat even though it has
  // no further slash.
  EXPECT_FALSE(is_flat_kit_path("recovery-kit/a\\b"));
  EXPECT_FALSE(is_flat_kit_path("recovery-kit/.."));
  EXPECT_FALSE(is_flat_kit_path("recovery-kit/"));
  // The name is taken by the folder that holds the generations, so a plain kit file may not use
  // it.
  EXPECT_FALSE(is_plain_kit_file_name("generations"));
}

// Each row gives the same paths to the metadata and to the receipt, so a sentence in the first
// check comes from the layout alone.
TEST(RecoveryKitLayout, FirstBrokenRuleGivesItsSentence) {
  const std::string def = "definition.quorrelstone-definition.json";
  struct Case {
    const char* label;
    std::string readme;
    std::optional<std::string> definition;
    std::optional<std::string> reader;
    std::string expected;  // empty when sound
  };
  // A START-HERE readme names no generation, so the other two artifacts are held against each
  // other: a reader in kOther passes alone but fails beside a definition in kGen. A readme inside
  // a generation binds both to its own, and the legacy readme accepts only flat paths.
  const Case cases[] = {
      {"generation", gen_path(kGen, "README-RESTORE.txt"), gen_path(kGen, def), gen_path(kGen, "r.exe"), ""},
      {"generation other reader", gen_path(kGen, "README-RESTORE.txt"), std::nullopt, gen_path(kOther, "r.exe"),
       "The emergency-kit receipt mixes artifact generations."},
      {"generation flat export", gen_path(kGen, "README-RESTORE.txt"),
       "recovery-kit/definition.quorrelstone-definition.json", std::nullopt,
       "The emergency-kit receipt mixes artifact generations."},
      {"readme elsewhere", "recovery-kit/READ.txt", std::nullopt, std::nullopt,
       "The emergency-kit generation path is invalid."},
      {"start-here", "recovery-kit/START-HERE.txt", gen_path(kGen, def), gen_path(kGen, "r.exe"), ""},
      {"start-here reader anywhere", "recovery-kit/START-HERE.txt", std::nullopt, gen_path(kOther, "r.exe"), ""},
      {"start-here mixed", "recovery-kit/START-HERE.txt", gen_path(kGen, def), gen_path(kOther, "r.exe"),
       "The emergency-kit receipt mixes artifact generations."},
      {"start-here flat export", "recovery-kit/START-HERE.txt", "recovery-kit/" + def, std::nullopt,
       "The emergency-kit definition generation path is invalid."},
      {"start-here flat reader", "recovery-kit/START-HERE.txt", std::nullopt, "recovery-kit/r.exe",
       "The emergency-kit reader generation path is invalid."},
      {"legacy", "recovery-kit/README-RESTORE.txt", "recovery-kit/" + def, "recovery-kit/r.exe", ""},
      {"legacy generation reader", "recovery-kit/README-RESTORE.txt", std::nullopt, gen_path(kGen, "r.exe"),
       "The legacy emergency-kit artifact layout is invalid."},
  };
  for (const Case& c : cases) {
    RecoveryKitMetadata m;
    RecoveryKitReceipt r;
    r.readme.path = c.readme;
    // Size 1 and an empty digest are enough here because the layout check looks at paths; the
    // sound rows pass with them.
    if (c.definition) r.definition = RecoveryKitArtifactReceipt{*c.definition, 1, ""};
    if (c.reader) r.restore_reader = RecoveryKitArtifactReceipt{*c.reader, 1, ""};
    m.definition_export_path = c.definition;
    m.restore_reader_path = c.reader;
    EXPECT_EQ(check_artifact_layout(m, r).value_or(""), c.expected) << c.label;
    // Dropping the export path from the metadata while the receipt keeps it must give the mismatch
    // sentence, even in rows such as "generation flat export" whose layout is broken too. The
    // agreement of paths is therefore checked before the layout.
    if (c.definition) {
      m.definition_export_path.reset();
      EXPECT_EQ(check_artifact_layout(m, r).value_or(""),
                "The emergency-kit artifact paths do not match their receipts.") << c.label;
    }
  }
}

TEST(RecoveryKitReads, ReceiptedReadOutcomes) {
  // The test keeps its own pointer to the backend, so files set after the store received it are
  // still seen through the store.
  auto memory = std::make_shared<test::MemoryBackend>();
  const std::string readme = gen_path(kGen, "README-RESTORE.txt");
  memory->set(readme, std::string(120, 'x'));
  // This file is exactly as long as the limit and must verify, which makes the limit inclusive.
  memory->set("recovery-kit/full.txt", std::string(k_readme_limit, 'y'));
  store::RepositoryStore store;
  store.backend = memory;
  const std::string digest120 = hashing::blake3_hex(std::string(120, 'x'));
  const std::string digest_full = hashing::blake3_hex(std::string(k_readme_limit, 'y'));

  struct Case {
    RecoveryKitArtifactReceipt receipt;
    const char* expected;  // "verified" or the reason
  };
  // The row declaring one byte more than the limit also disagrees with the 120 stored bytes, yet
  // the limit is what gets reported, so it is tested before the sizes are compared. The replaced
  // digest character differs from the first one in either branch: a letter becomes a capital A, a
  // digit a lowercase a.
  const Case cases[] = {
      {{readme, 120, digest120}, "verified"},
      {{"recovery-kit/full.txt", k_readme_limit, digest_full}, "verified"},
      {{readme, 100, digest120}, "size changed"},
      {{readme, 120, hashing::blake3_hex(std::string(120, 'z'))}, "content hash changed"},
      {{readme, 120, std::string(digest120).replace(0, 1, digest120[0] >= 'a' ? "A" : "a")},
       "content hash changed"},
      {{readme, k_readme_limit + 1, digest120}, "declared size exceeds the 262144-byte safety limit"},
      {{"recovery-kit/gone.txt", 1, digest120}, "file is missing"},
  };
  for (const Case& c : cases) {
    // Both values must lead to the same outcome in each row.
    for (StoredBytes stored : {StoredBytes::no, StoredBytes::yes}) {
      auto outcome = read_receipted_artifact(store, c.receipt, stored, k_readme_limit, "README");
      // Folds the three outcomes into one string. The "failed: " prefix keeps a read error from
      // passing for one of the expected reasons.
      std::string got = std::holds_alternative<ArtifactVerified>(outcome) ? "verified"
                        : std::holds_alternative<ArtifactInvalid>(outcome)
                            ? std::get<ArtifactInvalid>(outcome).reason
                            : "failed: " + std::get<ArtifactReadFailed>(outcome).error;
      EXPECT_EQ(got, c.expected) << c.receipt.path << " " << c.receipt.size_bytes;
    }
  }
  // A path climbing out of the repository is a failed read, whereas a file that is merely missing
  // counts as an invalid artifact in the table above.
  auto invalid_key = read_receipted_artifact(store, {"../x", 1, ""}, StoredBytes::yes, k_readme_limit, "README");
  EXPECT_TRUE(std::holds_alternative<ArtifactReadFailed>(invalid_key));

  // One byte over the limit, 262145 in all, is the smallest size that has to be refused.
  memory->set("recovery-kit/big.txt", std::string(k_readme_limit + 1, 'y'));
  for (StoredBytes stored : {StoredBytes::no, StoredBytes::yes}) {
    // No receipt is passed here, so the limit has to be applied to the stored file itself and not
    // to a declared size.
    auto big = read_kit_file_within_limit(store, "recovery-kit/big.txt", stored, k_readme_limit, "README");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().to_string(),
              "The stored emergency-kit README exceeds the safety limit of 262144 bytes.");
  }
}

}  // namespace
}  // namespace qs::recovery_kit
