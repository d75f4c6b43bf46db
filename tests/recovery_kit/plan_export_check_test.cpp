// The semantic fingerprint of a backup plan and the check of a stored export against it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "recovery_kit/plan_export_check.h"

namespace qs::recovery_kit {
namespace {

// Returns a new value on each call, so a case can change its plan without affecting the others.
file_history::plan_records::FileHistoryDefinition plan() {
  file_history::plan_records::FileHistoryDefinition d;
  d.id = "plan-1";
  d.name = "Documents";
  return d;
}

// On failure the test is already marked as failed and an empty string comes back, so the caller
// can go on without reading a missing value.
std::string fingerprint(const file_history::plan_records::FileHistoryDefinition& d) {
  auto f = fingerprint_plan_definition(d);
  EXPECT_TRUE(f.ok());
  return f.ok() ? f.value() : "";
}

TEST(PlanFingerprint, IgnoresMachineLocalAndStatusFieldsButNotTheName) {
  const std::string base = fingerprint(plan());
  // A 256-bit digest written in hexadecimal has 64 characters.
  EXPECT_EQ(base.size(), 64u);
  struct Case {
    const char* label;
    // A plain function pointer takes only lambdas without captures, so each change depends on
    // nothing but the plan it is given.
    void (*change)(file_history::plan_records::FileHistoryDefinition&);
    bool same;
  };
  const Case cases[] = {
      {"updated_at",
       [](file_history::plan_records::FileHistoryDefinition& d) {
         d.updated_at = "2026-01-01T00:00:00Z";
       },
       true},
      {"setup_profile",
       [](file_history::plan_records::FileHistoryDefinition& d) {
         d.setup_profile.recovery_kit_status = file_history::RecoveryKitStatus::verified;
         d.setup_profile.proof_report_path = "C:/proof.json";
       },
       true},
      {"source",
       [](file_history::plan_records::FileHistoryDefinition& d) { d.source = "C:/Users/me"; },
       true},
      {"dest", [](file_history::plan_records::FileHistoryDefinition& d) { d.dest = "D:/Backups"; },
       true},
      {"name", [](file_history::plan_records::FileHistoryDefinition& d) { d.name = "Pictures"; },
       false},
  };
  for (const Case& c : cases) {
    // Starting again from the base plan leaves one changed field as the only possible cause of a
    // different fingerprint.
    file_history::plan_records::FileHistoryDefinition d = plan();
    c.change(d);
    EXPECT_EQ(fingerprint(d) == base, c.same) << c.label;
  }
}

TEST(PlanExportCheck, StoredExportAgainstItsReceipt) {
  auto current = export_current_plan(plan());
  ASSERT_TRUE(current.ok());
  const std::string text = current.value().export_text;
  const std::string fp = current.value().fingerprint;
  EXPECT_EQ(fp, fingerprint(plan()));
  // Changes the first match only. The expectation matters because a search text that no longer
  // occurs would return the export untouched, and the row would then test nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // The same digest in capitals must be rejected, so the receipt is compared character by
  // character and not as a hexadecimal value.
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string bytes;
    std::string receipt;
    std::string expected;  // empty on success
  };
  // Putting 1999 in front of the export time still passes, so that time is no part of the
  // fingerprint. "[1,2]" is well-formed JSON but not an object, and it gets the same sentence as
  // text that does not parse.
  const Case cases[] = {
      {text, fp, ""},
      {replaced("\"exported_at\": \"", "\"exported_at\": \"1999"), fp, ""},
      {replaced("\"version\": 1", "\"version\": 2"), fp,
       "The stored backup-plan export has an unsupported format."},
      {replaced("com.quorrelstone", "com.Quorrelstone"), fp,
       "The stored backup-plan export has an unsupported format."},
      {"not json", fp, "The stored backup-plan export is not valid JSON."},
      {"[1,2]", fp, "The stored backup-plan export is not valid JSON."},
      {text, upper, "The stored backup-plan export does not match its semantic receipt."},
      {replaced("Documents", "Pictures"), fp,
       "The stored backup-plan export does not match its semantic receipt."},
  };
  for (const Case& c : cases) {
    // Only the first 80 bytes are printed, enough to tell the rows apart without dumping a whole
    // export.
    EXPECT_EQ(check_plan_export(c.bytes, c.receipt).value_or(""), c.expected) << c.bytes.substr(0, 80);
  }
}

}  // namespace
}  // namespace qs::recovery_kit
