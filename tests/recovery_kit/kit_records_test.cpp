// The recovery kit's records: the metadata document in keyed and positional form, its receipts
// and reader provenance with their different policies for unknown keys, the readers' refusals,
// and the compact form of a self-test report that the kit's digest covers.
#include <gtest/gtest.h>

#include <string>

#include "recovery_kit/kit_records.h"
#include "file_history/recovery_status.h"

namespace qs::recovery_kit {
namespace {

// "ok", or the reader's message without its position.
std::string outcome(std::string_view doc) {
  auto r = parse_recovery_kit_metadata(doc);
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

// Uses EXPECT because a fatal assertion can't be used in a function that returns a value. On
// failure the caller gets a default record, so value() is not called on an error.
RecoveryKitMetadata read(std::string_view doc) {
  auto r = parse_recovery_kit_metadata(doc);
  EXPECT_TRUE(r.ok()) << doc << ": " << r.error().to_string();
  return r.ok() ? std::move(r).value() : RecoveryKitMetadata{};
}

// The counts 1, 2, 3 and 45 all differ, so members read into each other's place would show.
const char* const kCase =
    R"({"name":"plaintext","encrypted":false,"snapshot_count":1,"search_hits":2,)"
    R"("files_written":3,"bytes_written":45,"verify_complete":true})";

// The cases argument is pasted in as raw JSON, so a caller can pass "[]", "null" or a malformed
// list.
std::string report(const std::string& cases = std::string("[") + kCase + "]") {
  return R"({"target":"T","product":"P","version":"1.0","os":"windows","arch":"x86_64",)"
         R"("passed":true,"reader_repo_version":2,"cases":)" + cases + "}";
}

// The extra text lands between two members and so must end with its own comma, as in "extra":1,
// with the comma included. The self_test text is raw JSON too, which lets a row pass null or the
// positional form.
std::string provenance(const std::string& self_test = report(), const std::string& extra = "") {
  return R"({"source":"bundled_self_tested","reader_blake3":"aa","self_test_report_blake3":"bb",)" +
         extra + R"("self_test":)" + self_test + "}";
}

// The digests cc, dd and ee differ from each other and from the aa and bb in the provenance, so a
// mixed-up field can't pass unnoticed. The null definition is read as absent.
const char* const kReceipt =
    R"({"algorithm":"blake3","readme":{"path":"recovery-kit/README.txt","size_bytes":5,"blake3":"cc"},)"
    R"("definition":null,"restore_reader":{"path":"recovery-kit/reader.exe","size_bytes":7,)"
    R"("blake3":"dd"},"definition_fingerprint":"ee"})";

// A keyed metadata document whose members after "repo_encrypted" are given whole.
std::string metadata(const std::string& tail) {
  // A tail that isn't empty must begin with a comma. With an empty tail the document closes after
  // repo_encrypted and lacks platform_notes.
  return R"({"version":3,"generated_at":"2026-01-02T03:04:05Z","repo_version":2,"repo_id":"r1",)"
         R"("repo_encrypted":true)" + tail + "}";
}

// Holds all eleven members in the order that the positional form uses, so other tests can compare
// their variants with it.
std::string full() {
  return metadata(R"(,"definition_export_path":"recovery-kit/plan.json","restore_reader_path":)"
                  R"("recovery-kit/reader.exe","rescue_media_report_path":null,"platform_notes":["n1"],)"
                  R"("restore_reader_provenance":)" + provenance() + R"(,"receipt":)" + kReceipt);
}

TEST(RecoveryKitMetadata, ReadsEveryMemberOfAFullDocument) {
  RecoveryKitMetadata m = read(full());
  EXPECT_EQ(m.version, 3u);
  EXPECT_EQ(m.generated_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(m.repo_version, 2u);
  EXPECT_EQ(m.repo_id, "r1");
  EXPECT_TRUE(m.repo_encrypted);
  EXPECT_EQ(m.definition_export_path, "recovery-kit/plan.json");
  EXPECT_EQ(m.restore_reader_path, "recovery-kit/reader.exe");
  EXPECT_FALSE(m.rescue_media_report_path.has_value());
  EXPECT_EQ(m.platform_notes, std::vector<std::string>{"n1"});
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(m.receipt.has_value());
  EXPECT_EQ(m.receipt->readme.size_bytes, 5u);
  EXPECT_FALSE(m.receipt->definition.has_value());
  ASSERT_TRUE(m.receipt->restore_reader.has_value());
  EXPECT_EQ(m.receipt->restore_reader->blake3, "dd");
  EXPECT_EQ(m.receipt->definition_fingerprint, "ee");
  ASSERT_TRUE(m.restore_reader_provenance.has_value());
  EXPECT_EQ(m.restore_reader_provenance->self_test.cases.size(), 1u);
  EXPECT_EQ(m.restore_reader_provenance->self_test.cases[0].bytes_written, 45u);
}

// Reads one document as the baseline and compares whole records, so a member lost in one of the
// forms fails even though it isn't named here.
TEST(RecoveryKitMetadata, KeyOrderPositionalFormAndSkippedKeysReadTheSameRecord) {
  const RecoveryKitMetadata expected = read(full());
  // Just the outer members are reversed; the nested receipt and provenance keep their own order.
  const std::string reversed =
      R"({"receipt":)" + std::string(kReceipt) + R"(,"restore_reader_provenance":)" + provenance() +
      R"(,"platform_notes":["n1"],"rescue_media_report_path":null,"restore_reader_path":)"
      R"("recovery-kit/reader.exe","definition_export_path":"recovery-kit/plan.json",)"
      R"("repo_encrypted":true,"repo_id":"r1","repo_version":2,)"
      R"("generated_at":"2026-01-02T03:04:05Z","version":3})";
  EXPECT_EQ(read(reversed), expected);
  // Position alone identifies a value here, so the null must stay to hold the place of
  // rescue_media_report_path. Without it platform_notes and everything after would shift by one.
  const std::string positional =
      R"([3,"2026-01-02T03:04:05Z",2,"r1",true,"recovery-kit/plan.json","recovery-kit/reader.exe",)"
      R"(null,["n1"],)" + provenance() + "," + kReceipt + "]";
  EXPECT_EQ(read(positional), expected);
  // substr(1) drops the opening brace, which puts the unknown key in front of the known ones. Its
  // nested value must be skipped whole for the next member to be found.
  const std::string commented =
      R"({"comment":{"a":[1,{"b":null}]},)" + full().substr(1);
  EXPECT_EQ(read(commented), expected);
  // An unknown value nested 1000 arrays deep must still be skipped, so a nesting limit below that
  // in the skipping code would break this.
  const std::string deep = R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "," +
                           full().substr(1);
  EXPECT_EQ(read(deep), expected);
}

TEST(RecoveryKitMetadata, AcceptsAndRefusesDocuments) {
  struct Case {
    std::string doc;
    const char* expected;  // "ok" or a part of the reader's message
  };
  // The one member that metadata() leaves out and a keyed document can't do without; the rows with
  // and without it show this.
  const std::string notes = R"(,"platform_notes":[])";
  // Versions are bounded by 32 bits: 4294967295 is read and 4294967296 refused, and 3.0 or 3e0 is
  // refused although its value is whole. A repeated key is refused even when both values are null.
  // In positional form the last two of the eleven values may be left off: nine or ten values pass,
  // eight fail, and a twelfth counts as trailing characters.
  const Case cases[] = {
      {metadata(notes), "ok"},
      {metadata(""), "missing field `platform_notes`"},
      {metadata(notes + R"(,"receipt":null,"restore_reader_provenance":null)"), "ok"},
      {metadata(notes + R"(,"receipt":null,"receipt":null)"), "duplicate field `receipt`"},
      {metadata(notes + R"(,"repo_id":"r1")"), "duplicate field `repo_id`"},
      {metadata(R"(,"platform_notes":null)"), "invalid type"},
      {metadata(R"(,"platform_notes":[1])"), "invalid type"},
      {R"({"version":3.0})", "invalid type"},
      {R"({"version":3e0})", "invalid type"},
      {R"({"version":-1})", "invalid value"},
      {R"({"version":4294967296})", "invalid value"},
      {R"({"version":"3"})", "invalid type"},
      {metadata(notes).replace(1, 11, R"("version":4294967295)"), "ok"},
      {metadata(notes).replace(metadata(notes).find("true"), 4, "\"true\""), "invalid type"},
      {metadata(notes) + " \n\t\r", "ok"},
      {metadata(notes) + " x", "trailing characters"},
      {metadata(notes) + ",", "trailing characters"},
      {metadata(notes) + metadata(notes), "trailing characters"},
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF" + metadata(notes), "expected value"},
      {"3", "invalid type: integer `3`, expected struct RecoveryKitMetadata"},
      {R"([3,"g",2,"r",true,null,null,null,[]])", "ok"},
      {R"([3,"g",2,"r",true,null,null,null])", "struct RecoveryKitMetadata with 11 elements"},
      {R"([3,"g",2,"r",true,null,null,null,[],null,null,null])", "trailing characters"},
      {R"([3,"g",2,"r",null,null,null,null,[]])", "invalid type: null"},
      {R"([3,"g",2,"r",true,null,"p",null,[],null])", "ok"},
  };
  for (const Case& c : cases) {
    std::string got = outcome(c.doc);
    if (std::string(c.expected) == "ok") {
      EXPECT_EQ(got, "ok") << c.doc;
    } else {
      // Searches for a part of the message, so a row can name just the words that matter; the
      // document is printed because rows have no label.
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.doc << "\n  gave: " << got;
    }
  }
}

// The two policies sit side by side: an unknown key in a receipt or its artifact is skipped, while
// one in the provenance, the report or a report case is an error that names the key.
TEST(RecoveryKitRecords, ReceiptSkipsUnknownKeysWhileProvenanceAndReportRefuseThem) {
  struct Case {
    std::string member;  // ,"receipt":... or ,"restore_reader_provenance":...
    const char* expected;
  };
  const std::string art = R"({"path":"p","size_bytes":1,"blake3":"b"})";
  // Sizes go up to 18446744073709551615, the largest 64-bit value. One more is taken as a
  // floating-point number and gives "invalid type", whereas -1 gives "invalid value". In keyed
  // form a receipt may omit its optional members, but the positional form needs all five values,
  // nulls included. The replace() row finds the first "2," in the report, which is the
  // reader_repo_version, and puts 4294967296 there, one past 32 bits.
  const Case cases[] = {
      {R"(,"receipt":{"algorithm":"blake3","readme":)" + art + R"(,"generation":4})", "ok"},
      {R"(,"receipt":{"algorithm":"blake3","readme":{"path":"p","size_bytes":1,"blake3":"b","x":1}})", "ok"},
      {R"(,"receipt":{"algorithm":"blake3","readme":null})", "invalid type: null"},
      {R"(,"receipt":{"algorithm":"blake3"})", "missing field `readme`"},
      {R"(,"receipt":["blake3",)" + art + ",null,null]", "struct RecoveryKitReceipt with 5 elements"},
      {R"(,"receipt":["blake3",)" + art + ",null,null,null]", "ok"},
      {R"(,"receipt":["blake3",["p",18446744073709551615,"b"],null,null,null])", "ok"},
      {R"(,"receipt":["blake3",["p",18446744073709551616,"b"],null,null,null])", "invalid type: floating point"},
      {R"(,"receipt":["blake3",["p",-1,"b"],null,null,null])", "invalid value"},
      {R"(,"receipt":["blake3",["p",1.0,"b"],null,null,null])", "invalid type"},
      {R"(,"receipt":["blake3",["p",1],null,null,null])", "struct RecoveryKitArtifactReceipt with 3 elements"},
      {R"(,"receipt":nul)", "expected ident"},
      {R"(,"restore_reader_provenance":)" + provenance(report(), R"("extra":1,)"),
       "unknown field `extra`, expected one of `source`, `reader_blake3`, `self_test_report_blake3`, `self_test`"},
      {R"(,"restore_reader_provenance":)" + provenance("null"), "invalid type: null"},
      {R"(,"restore_reader_provenance":{"source":"s","reader_blake3":"a","self_test_report_blake3":"b"})",
       "missing field `self_test`"},
      {R"(,"restore_reader_provenance":["s","a","b"])", "struct RecoveryKitReaderProvenance with 4 elements"},
      {R"(,"restore_reader_provenance":)" + provenance(report("[]")), "ok"},
      {R"(,"restore_reader_provenance":)" + provenance(report("null")), "invalid type: null"},
      {R"(,"restore_reader_provenance":)" +
           provenance(report("[]").replace(report("[]").find("2,"), 1, "4294967296")),
       "invalid value"},
      {R"(,"restore_reader_provenance":)" + provenance(R"({"target":"T","x":1})"), "unknown field `x`"},
      {R"(,"restore_reader_provenance":)" +
           provenance(report(R"([{"name":"n","duration":1}])")),
       "unknown field `duration`"},
      {R"(,"restore_reader_provenance":)" + provenance(R"(["T","P","V","o","a",true,2])"),
       "struct RestoreReaderSelfTestReport with 8 elements"},
      {R"(,"restore_reader_provenance":)" +
           provenance(R"(["T","P","V","o","a",true,2,[["n",false,1,1,1,1,true]]])"),
       "ok"},
      {R"(,"restore_reader_provenance":)" + provenance(report(R"([["n",false,1,1,1,1]])")),
       "struct RestoreReaderSelfTestCase with 7 elements"},
  };
  for (const Case& c : cases) {
    // The surrounding document is complete with platform_notes present, so the outcome depends on
    // the nested member alone.
    std::string doc = metadata(R"(,"platform_notes":[])" + c.member);
    std::string got = outcome(doc);
    if (std::string(c.expected) == "ok") {
      EXPECT_EQ(got, "ok") << doc;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << doc << "\n  gave: " << got;
    }
  }
}

TEST(RecoveryKitRecords, OptionalReadersTakeNullAsNone) {
  json::Reader r1(" null");
  auto none = deserialize_option_artifact_receipt(r1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  // Differs from null in its last letter's case, so the reader must match the whole word and not
  // settle for the first letter.
  json::Reader r2("nulL");
  EXPECT_FALSE(deserialize_option_kit_receipt(r2).ok());
  // A value that isn't null goes to the ordinary artifact reader, so the positional form works
  // through the optional as well.
  json::Reader r3(R"(["p",3,"b"])");
  auto some = deserialize_option_artifact_receipt(r3);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some.value(), (RecoveryKitArtifactReceipt{"p", 3, "b"}));
}

// The kit's digest is taken over this text, so the member order, spacing and escapes pinned here
// must hold still; a change would alter the digest of an unchanged report.
TEST(SelfTestReportCompactForm, IsBuiltFromTheValuesNotTheStoredText) {
  json::Reader pretty(R"([ "T", "P", "1.0", "windows", "x86_64", true, 2,
      [ { "verify_complete": true, "bytes_written": 45, "files_written": 3, "search_hits": 2,
          "snapshot_count": 1, "encrypted": false, "name": "pl\u0061intext" } ] ])");
  auto report = deserialize_self_test_report(pretty);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(serialize_self_test_report_compact(report.value()),
            R"({"target":"T","product":"P","version":"1.0","os":"windows","arch":"x86_64",)"
            R"("passed":true,"reader_repo_version":2,"cases":[{"name":"plaintext","encrypted":false,)"
            R"("snapshot_count":1,"search_hits":2,"files_written":3,"bytes_written":45,)"
            R"("verify_complete":true}]})");

  restore_reader::RestoreReaderSelfTestReport r;
  r.target = "q\"b\\t\tc\x01" "d\x7f/\xC3\xA9";
  r.reader_repo_version = 0;
  EXPECT_EQ(serialize_self_test_report_compact(r),
            "{\"target\":\"q\\\"b\\\\t\\tc\\u0001d\x7f/\xC3\xA9\",\"product\":\"\",\"version\":\"\","
            "\"os\":\"\",\"arch\":\"\",\"passed\":false,\"reader_repo_version\":0,\"cases\":[]}");

  restore_reader::RestoreReaderSelfTestCase a{"a", false, 1, 1, 1, 1, true};
  restore_reader::RestoreReaderSelfTestCase b{"b", true, 1, 1, 1, 1, true};
  r.cases = {a, b};
  std::string ab = serialize_self_test_report_compact(r);
  // The same two cases in swapped order must give different text, so the writer keeps the list
  // order and does not sort.
  r.cases = {b, a};
  EXPECT_NE(serialize_self_test_report_compact(r), ab);
  // Written alone, a case has the same layout as inside a report's cases list.
  EXPECT_EQ(serialize_self_test_case_compact(a),
            R"({"name":"a","encrypted":false,"snapshot_count":1,"search_hits":1,"files_written":1,)"
            R"("bytes_written":1,"verify_complete":true})");
}

// ---------------------------------------------------------------- status enumerations

TEST(RecoveryStatusEnumerations, ReadNamesAndWriteTheOneWrittenName) {
  struct Case {
    const char* doc;
    const char* written;  // the value written back, or the start of the reader's message
  };
  // Three other spellings are read as prepared_by_quorrel_stone, and the refusal message lists
  // them beside the four written names. A name may also be the key of an object whose value is
  // null. Matching is case-sensitive, so "Usable" is refused.
  const Case proof[] = {
      {R"("prepared_by_pellucorn")", R"("prepared_by_quorrel_stone")"},
      {R"({"prepared_by_quorrelstone": null})", R"("prepared_by_quorrel_stone")"},
      {R"("prepared_by_pellu_corn")", R"("prepared_by_quorrel_stone")"},
      {R"("usable")", R"("usable")"},
      {R"("Usable")", "unknown variant `Usable`, expected one of `unconfigured`, `usable`, "
                      "`needs_attention`, `prepared_by_quorrel_stone`, `prepared_by_quorrelstone`, "
                      "`prepared_by_pellu_corn`, `prepared_by_pellucorn`"},
  };
  for (const Case& c : proof) {
    json::Reader r(c.doc);
    auto v = file_history::deserialize_recovery_proof_status(r);
    if (!v.ok()) {
      // rfind with position 0 can match at the start alone, so this is a prefix test: a result of
      // 0 means that the message begins with the expected text.
      EXPECT_EQ(v.error().json_error()->description.rfind(c.written, 0), 0u) << c.doc;
      continue;
    }
    json::Writer w;
    file_history::serialize_recovery_proof_status(w, v.value());
    EXPECT_EQ(w.take(), c.written) << c.doc;
  }
  // The object form takes one key with null as its value. With true the row expects a type error,
  // and a second key is refused even though both names are known.
  const Case kit[] = {
      {R"({"verified": null})", R"("verified")"},
      {R"("needs_refresh")", R"("needs_refresh")"},
      {R"("Current")", "unknown variant `Current`, expected one of `not_created`, `current`, "
                       "`needs_refresh`, `reader_missing`, `verified`"},
      {R"({"verified": true})", "invalid type"},
      {R"({"verified": null, "current": null})", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : kit) {
    json::Reader r(c.doc);
    auto v = file_history::deserialize_recovery_kit_status(r);
    if (!v.ok()) {
      EXPECT_EQ(v.error().json_error()->description.rfind(c.written, 0), 0u)
          << c.doc << " gave " << v.error().json_error()->description;
      // A refused row has no value to write back, so the rest of the loop body is skipped.
      continue;
    }
    json::Writer w;
    file_history::serialize_recovery_kit_status(w, v.value());
    EXPECT_EQ(w.take(), c.written) << c.doc;
  }
  // These parsers take the bare name, without JSON quotes or the object form, and resolve aliases
  // in the same way.
  EXPECT_EQ(file_history::parse_recovery_kit_status_name("reader_missing").value(),
            file_history::RecoveryKitStatus::reader_missing);
  EXPECT_EQ(file_history::parse_recovery_proof_status_name("prepared_by_quorrelstone").value(),
            file_history::RecoveryProofStatus::prepared_by_quorrel_stone);
  // The empty name is an error and does not fall back to a default status.
  EXPECT_FALSE(file_history::parse_recovery_kit_status_name("").ok());
}

}  // namespace
}  // namespace qs::recovery_kit
