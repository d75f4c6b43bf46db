// The reader self-test receipt check: the trusted source and exact reader digest, the product
// identity of the report, both fixture cases, and the digest over the report's compact form.
#include <gtest/gtest.h>

#include <string>

#include "hashing/blake3.h"
#include "recovery_kit/self_test_check.h"

namespace qs::recovery_kit {
namespace {

const std::string kReader(64, 'a');

// The numbers 1 to 4 in each case are all different, so a reader that mixed up two counters would
// produce a report unequal to this one.
restore_reader::RestoreReaderSelfTestReport good_report() {
  restore_reader::RestoreReaderSelfTestReport r;
  r.target = "Quorrelstone standalone restore-reader self-test fixture";
  r.product = "Quorrelstone Restore Reader";
  r.version = "1.0.23";
  r.os = "windows";
  r.arch = "x86_64";
  r.passed = true;
  r.reader_repo_version = 2;
  r.cases = {{"plaintext", false, 1, 2, 3, 4, true}, {"encrypted", true, 1, 2, 3, 4, true}};
  return r;
}

// Builds a receipt that passes every rule; the tests then damage one part of it.
RecoveryKitReaderProvenance sealed(restore_reader::RestoreReaderSelfTestReport report) {
  RecoveryKitReaderProvenance p;
  p.source = "bundled_self_tested";
  p.reader_blake3 = kReader;
  // The digest has to be taken before the next line moves the report away, or it would cover a
  // moved-from value.
  p.self_test_report_blake3 = hashing::blake3_hex(serialize_self_test_report_compact(report));
  p.self_test = std::move(report);
  return p;
}

// Damage is done after sealing, so an edited report no longer matches its digest either. That the
// version, count and case rows still give their own sentences shows that the digest is compared
// last.
TEST(ReaderSelfTestReceipt, FirstFailingRuleGivesItsSentence) {
  const std::string ok;
  const std::string not_bound = "The restore-reader provenance does not bind these exact bytes.";
  const std::string identity = "The restore-reader self-test identity does not match this product build.";
  struct Case {
    const char* label;
    void (*damage)(RecoveryKitReaderProvenance&);
    std::string expected;
  };
  // "two plaintext" overwrites the encrypted case and keeps the count at two, which gets it past
  // the identity rule to the search by name. "three cases" fails on the count alone, although both
  // needed cases are present.
  const Case cases[] = {
      {"good", [](RecoveryKitReaderProvenance&) {}, ok},
      {"swapped cases", [](RecoveryKitReaderProvenance& p) {
         // The order of the cases is part of the serialized report, so swapping them requires a
         // new seal. The row then passes, which shows that the cases are found by name and not by
         // position.
         std::swap(p.self_test.cases[0], p.self_test.cases[1]);
         p = sealed(p.self_test);
       }, ok},
      {"source case", [](RecoveryKitReaderProvenance& p) { p.source = "Bundled_self_tested"; }, not_bound},
      {"upper digest", [](RecoveryKitReaderProvenance& p) { p.reader_blake3 = std::string(64, 'A'); },
       not_bound},
      {"version", [](RecoveryKitReaderProvenance& p) { p.self_test.version = "1.0.24"; }, identity},
      {"not passed", [](RecoveryKitReaderProvenance& p) { p.self_test.passed = false; }, identity},
      {"repo version", [](RecoveryKitReaderProvenance& p) { p.self_test.reader_repo_version = 1; }, identity},
      {"three cases", [](RecoveryKitReaderProvenance& p) {
         // push_back may be given an element of the same vector, even when the vector has to grow.
         p.self_test.cases.push_back(p.self_test.cases[0]);
       }, identity},
      {"no plaintext", [](RecoveryKitReaderProvenance& p) { p.self_test.cases[0].name = "plain"; },
       "The restore-reader self-test omitted the plaintext case."},
      {"two plaintext", [](RecoveryKitReaderProvenance& p) { p.self_test.cases[1] = p.self_test.cases[0]; },
       "The restore-reader self-test omitted the encrypted case."},
      {"plaintext encrypted", [](RecoveryKitReaderProvenance& p) { p.self_test.cases[0].encrypted = true; },
       "The restore-reader self-test plaintext case did not prove restore and verification."},
      {"no hits", [](RecoveryKitReaderProvenance& p) { p.self_test.cases[0].search_hits = 0; },
       "The restore-reader self-test plaintext case did not prove restore and verification."},
      {"unverified", [](RecoveryKitReaderProvenance& p) { p.self_test.cases[1].verify_complete = false; },
       "The restore-reader self-test encrypted case did not prove restore and verification."},
      {"report changed", [](RecoveryKitReaderProvenance& p) { p.self_test.cases[1].bytes_written = 5; },
       "The restore-reader self-test receipt hash changed."},
      {"pretty digest", [](RecoveryKitReaderProvenance& p) {
         // The report is unchanged here, but the pretty layout has other whitespace and so another
         // digest; only the compact form is accepted.
         p.self_test_report_blake3 = hashing::blake3_hex(json::to_json(p.self_test, json::Layout::pretty));
       }, "The restore-reader self-test receipt hash changed."},
  };
  for (const Case& c : cases) {
    // Each row damages a newly sealed receipt, so no damage carries over to the next.
    RecoveryKitReaderProvenance p = sealed(good_report());
    c.damage(p);
    auto got = verify_reader_self_test_receipt(p, kReader);
    EXPECT_EQ(got.value_or(""), c.expected) << c.label;
  }
}

// Parses a receipt whose text differs from what the program writes, then checks it as usual.
TEST(ReaderSelfTestReceipt, DigestIgnoresTheStoredKeyOrder) {
  RecoveryKitReaderProvenance p = sealed(good_report());
  // The plaintext case lists its keys in reverse and the encrypted one is a bare array, read by
  // position: name, encrypted, snapshots, hits, files, bytes, verified. The digest put in is that
  // of the compact form, not of this text.
  const std::string stored =
      R"({"self_test":{"cases":[{"verify_complete":true,"bytes_written":4,"files_written":3,)"
      R"("search_hits":2,"snapshot_count":1,"encrypted":false,"name":"plaintext"},)"
      R"(["encrypted",true,1,2,3,4,true]],"reader_repo_version":2,"passed":true,"arch":"x86_64",)"
      R"("os":"windows","version":"1.0.23","product":"Quorrelstone Restore Reader",)"
      R"("target":"Quorrelstone standalone restore-reader self-test fixture"},)"
      R"("self_test_report_blake3":")" + p.self_test_report_blake3 +
      R"(","reader_blake3":")" + kReader + R"(","source":"bundled_self_tested"})";
  json::Reader r(stored);
  auto read = deserialize_reader_provenance(r);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  // Equality shows that both spellings of a case were read into the right fields.
  EXPECT_EQ(read.value(), p);
  // Passing here means that the digest is recomputed from the parsed values; a digest over the
  // stored text would not match.
  EXPECT_FALSE(verify_reader_self_test_receipt(read.value(), kReader).has_value());
}

}  // namespace
}  // namespace qs::recovery_kit
