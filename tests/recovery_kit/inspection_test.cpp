// The emergency-kit inspection over a kit held in a fixture repository store: a complete kit and
// the status and sentence each damage gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hashing/blake3.h"
#include "recovery_kit/inspection.h"
#include "recovery_kit/plan_export_check.h"
#include "support/fixture_repo.h"
#include "support/memory_backend.h"
#include "support/scratch_dir.h"

namespace qs::recovery_kit {
namespace {

// The parentheses matter: they give 32 copies of 'c', while braces would make a string of two
// characters.
const std::string kGen(32, 'c');
std::string gen_path(const std::string& name) { return "recovery-kit/generations/" + kGen + "/" + name; }

// Returns a fresh definition with the same values on each call. The fixture exports one copy and
// the test loop passes another as the current plan, so a row can rename or drop its copy without
// touching what the kit holds.
file_history::plan_records::FileHistoryDefinition plan() {
  file_history::plan_records::FileHistoryDefinition d;
  d.id = "plan-1";
  d.name = "Documents";
  return d;
}

// A kit whose metadata, receipt and stored bytes agree with each other. The damage functions run
// after construction and break one agreement at a time, so a value added here must be consistent
// everywhere it is repeated.
struct Kit {
  // Shared with store.backend and kept under its concrete type, so that a damage function can call
  // set() and the inspection then reads the changed bytes.
  std::shared_ptr<test::MemoryBackend> memory = std::make_shared<test::MemoryBackend>();
  store::RepositoryStore store;
  RecoveryKitMetadata metadata;

  Kit() {
    store.backend = memory;
    const std::string readme = "Restore with the reader.";
    const std::string reader = "reader program bytes";
    // One export supplies the stored text, its size, its hash and the fingerprint, which keeps
    // those four in step.
    auto exported = export_current_plan(plan()).value();
    memory->set(gen_path("README-RESTORE.txt"), readme);
    memory->set(gen_path("definition.quorrelstone-definition.json"), exported.export_text);
    memory->set(gen_path("reader.exe"), reader);
    // Version 3 is the one the rows below accept as current; 0 and 2 count as outdated and 4 as
    // newer.
    metadata.version = 3;
    metadata.generated_at = "2026-02-03T04:05:06Z";
    metadata.repo_version = 2;
    metadata.repo_id = "repo-1";
    metadata.definition_export_path = gen_path("definition.quorrelstone-definition.json");
    metadata.restore_reader_path = gen_path("reader.exe");
    RecoveryKitReceipt r;
    r.algorithm = "blake3";
    r.readme = {gen_path("README-RESTORE.txt"), readme.size(), hashing::blake3_hex(readme)};
    // Dereferencing the optional path is valid because it was assigned above. The path appears in
    // both the metadata and the receipt.
    r.definition = RecoveryKitArtifactReceipt{*metadata.definition_export_path, exported.export_text.size(),
                                              hashing::blake3_hex(exported.export_text)};
    r.restore_reader = RecoveryKitArtifactReceipt{gen_path("reader.exe"), reader.size(), hashing::blake3_hex(reader)};
    r.definition_fingerprint = exported.fingerprint;
    metadata.receipt = r;
    RecoveryKitReaderProvenance p;
    p.source = "bundled_self_tested";
    // Read back through the receipt's optional, so this must come after restore_reader is filled
    // in.
    p.reader_blake3 = r.restore_reader->blake3;
    p.self_test.target = "Quorrelstone standalone restore-reader self-test fixture";
    p.self_test.product = "Quorrelstone Restore Reader";
    p.self_test.version = "1.0.23";
    p.self_test.os = "windows";
    p.self_test.arch = "x86_64";
    p.self_test.passed = true;
    p.self_test.reader_repo_version = 2;
    p.self_test.cases = {{"plaintext", false, 1, 1, 1, 1, true}, {"encrypted", true, 1, 1, 1, 1, true}};
    // Must follow the last change to self_test, because the digest covers the compact text of the
    // whole report, cases included. Setting a field after this line would leave the digest out of
    // step with the report.
    p.self_test_report_blake3 = hashing::blake3_hex(serialize_self_test_report_compact(p.self_test));
    metadata.restore_reader_provenance = p;
  }
};

TEST(EmergencyKitInspection, StatusAndSentenceOfEachDamage) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing. The plan is passed
    // as an optional by reference so that a row can remove it altogether.
    void (*damage)(Kit&, std::optional<file_history::plan_records::FileHistoryDefinition>&);
    EmergencyKitStatus status;
    std::string sentence;
  };
  using S = EmergencyKitStatus;
  using P = std::optional<file_history::plan_records::FileHistoryDefinition>;
  // The rows also pin precedence: "version 2" sets a foreign repo_id too, yet the version sentence
  // wins. "readme changed" swaps 'r' for 'R', so the length stays at 24 bytes and just the hash
  // differs. "legacy id" passes because the call accepts two identities.
  const Case cases[] = {
      {"complete", [](Kit&, P&) {}, S::current, ""},
      {"no plan", [](Kit&, P& p) { p.reset(); }, S::stale,
       "The current backup plan was unavailable, so kit freshness could not be proven."},
      {"renamed plan", [](Kit&, P& p) { p->name = "Pictures"; }, S::stale,
       "The stored emergency kit does not match the current backup plan."},
      {"version 0", [](Kit& k, P&) { k.metadata.version = 0; }, S::legacy,
       "This emergency kit predates destination-byte integrity receipts; rebuild it."},
      {"version 2", [](Kit& k, P&) { k.metadata.version = 2; k.metadata.repo_id = "other"; }, S::stale,
       "This emergency kit predates trusted restore-reader provenance; rebuild it."},
      {"version 4", [](Kit& k, P&) { k.metadata.version = 4; }, S::unreadable,
       "This emergency kit was written by a newer Quorrelstone version."},
      {"other repo", [](Kit& k, P&) { k.metadata.repo_id = "repo-2"; }, S::corrupt,
       "The emergency-kit receipt belongs to a different repository identity."},
      {"encrypted flag", [](Kit& k, P&) { k.metadata.repo_encrypted = true; }, S::corrupt,
       "The emergency-kit receipt belongs to a different repository identity."},
      {"legacy id", [](Kit& k, P&) { k.metadata.repo_id = "legacy-1"; }, S::current, ""},
      {"no receipt", [](Kit& k, P&) { k.metadata.receipt.reset(); }, S::legacy,
       "The emergency-kit receipt has no destination-byte manifest; rebuild it."},
      {"algorithm", [](Kit& k, P&) { k.metadata.receipt->algorithm = "sha256"; }, S::corrupt,
       "The emergency-kit receipt uses an unsupported hash algorithm."},
      {"readme changed", [](Kit& k, P&) { k.memory->set(gen_path("README-RESTORE.txt"), "Restore with the Reader."); },
       S::corrupt, "The stored emergency-kit README is invalid: content hash changed"},
      {"no fingerprint", [](Kit& k, P&) { k.metadata.receipt->definition_fingerprint.reset(); }, S::incomplete,
       "The emergency kit has no complete sanitized backup-plan export."},
      {"reader gone", [](Kit& k, P&) {
         // The metadata and the receipt are changed together so that they still name the same
         // path. Nothing is stored at that path, so the row reaches the missing-file result.
         k.metadata.restore_reader_path = gen_path("gone.exe");
         k.metadata.receipt->restore_reader->path = gen_path("gone.exe");
       }, S::reader_missing,
       "The stored restore reader is missing or corrupt: file is missing"},
      {"no provenance", [](Kit& k, P&) { k.metadata.restore_reader_provenance.reset(); }, S::stale,
       "The stored restore reader has no trusted bundled-build provenance; rebuild the emergency kit."},
      {"provenance source", [](Kit& k, P&) { k.metadata.restore_reader_provenance->source = "downloaded"; },
       S::stale,
       "The stored restore-reader provenance is not current: "
       "The restore-reader provenance does not bind these exact bytes."},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's damage can't carry over into the next.
    Kit kit;
    P current = plan();
    c.damage(kit, current);
    // The 2 equals the repo_version and reader_repo_version set in the fixture, and the false is
    // what the "encrypted flag" row contradicts.
    EmergencyKitInspection got =
        check_kit_receipt(kit.store, kit.metadata, {"repo-1", "legacy-1"}, 2, false, current);
    EXPECT_EQ(got.status, c.status) << c.label;
    // Compares the first message alone; an empty sentence stands for a result without messages.
    EXPECT_EQ(got.messages.empty() ? "" : got.messages.front(), c.sentence) << c.label;
    // Compared with the damaged metadata, so refused versions such as 0 and 4 must be reported as
    // well.
    EXPECT_EQ(got.kit_version, kit.metadata.version) << c.label;
    EXPECT_EQ(got.generated_at, "2026-02-03T04:05:06Z") << c.label;
  }
}

TEST(EmergencyKitInspection, FirstStepsOverAnOpenedRepository) {
  struct Case {
    std::string config;
    // No value means that no record file is written at all, which differs from a file with bad
    // content.
    std::optional<std::string> kit_record;
    EmergencyKitStatus status;
    std::string sentence;
  };
  using S = EmergencyKitStatus;
  // The second record is 1048576 + 1 spaces. It is not valid JSON either, yet the size sentence is
  // expected, so the limit is applied before parsing. The encrypted row must report the lock and
  // not complain about the members that "{}" lacks.
  const Case cases[] = {
      {test::plain_config_json("PC1"), std::nullopt, S::not_created,
       "No emergency-kit receipt exists on this backup location."},
      {test::plain_config_json("PC1"), std::string(1048577, ' '), S::unreadable,
       "Couldn't read the emergency-kit receipt: "
       "The stored emergency-kit receipt exceeds the safety limit of 1048576 bytes."},
      {test::plain_config_json("PC1"), std::string("{\"version\":3"), S::corrupt,
       "The emergency-kit receipt is not valid JSON."},
      {test::encrypted_config_json("PC1"), std::string("{}"), S::locked,
       "Unlock this encrypted backup location to inspect its emergency kit."},
  };
  for (const Case& c : cases) {
    // A new directory per row keeps the previous row's record from being found by the next.
    test::ScratchDir dir;
    dir.write("config.json", c.config);
    if (c.kit_record) dir.write("recovery-kit/recovery-kit.json", *c.kit_record);
    auto reader = restore_reader::open_repository(dir.path());
    // A failed assertion leaves the test function here, before the reader is dereferenced below.
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    EmergencyKitInspection got = inspect_emergency_kit(*reader, 2, reader->encrypted, plan());
    EXPECT_EQ(got.status, c.status) << c.sentence;
    // Compares the whole list, so a second message would fail, unlike the first-message check in
    // the test above.
    EXPECT_EQ(got.messages, std::vector<std::string>{c.sentence});
    // No row yields a readable record, so both stay empty, even where the truncated text already
    // shows a version.
    EXPECT_FALSE(got.kit_version.has_value());
    EXPECT_FALSE(got.generated_at.has_value());
  }
}

TEST(EmergencyKitInspection, ProfileFolderAbbreviation) {
  // The separator after the profile folder becomes a backslash, while later separators stay as
  // they were.
  EXPECT_EQ(abbreviate_profile_path("/home/me/Backups/repo", "/home/me"), "%USERPROFILE%\\Backups/repo");
  EXPECT_EQ(abbreviate_profile_path("/home/me", "/home/me"), "%USERPROFILE%");
  // "/home/me" is a textual prefix here, but the next character is 'o' and not a separator, so the
  // path is left alone.
  EXPECT_EQ(abbreviate_profile_path("/home/meow/x", "/home/me"), "/home/meow/x");
}

}  // namespace
}  // namespace qs::recovery_kit
