/*
 * Binds the members of the self-test's two plain records to their JSON keys, one definition table
 * per record, with every listed key marked required. Both lookups share one name and are told
 * apart by the pointer type of their argument.
 */
#include "restore_reader/self_test_report.h"

namespace qs::restore_reader {

using json::field;
using json::Presence;
using json::Strictness;

// The argument is unnamed and never read, so a null pointer of the right type is enough to pick
// this overload.
const json::RecordDef<RestoreReaderSelfTestCase>& json_record_def(const RestoreReaderSelfTestCase*) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialization safe when threads race to it.
  static const json::RecordDef<RestoreReaderSelfTestCase> def{"RestoreReaderSelfTestCase", Strictness::lenient, {
      field<&RestoreReaderSelfTestCase::name>("name", Presence::required),
      field<&RestoreReaderSelfTestCase::encrypted>("encrypted", Presence::required),
      field<&RestoreReaderSelfTestCase::snapshot_count>("snapshot_count", Presence::required),
      field<&RestoreReaderSelfTestCase::search_hits>("search_hits", Presence::required),
      field<&RestoreReaderSelfTestCase::files_written>("files_written", Presence::required),
      field<&RestoreReaderSelfTestCase::bytes_written>("bytes_written", Presence::required),
      field<&RestoreReaderSelfTestCase::verify_complete>("verify_complete", Presence::required),
  }};
  return def;
}

const json::RecordDef<RestoreReaderSelfTestReport>& json_record_def(const RestoreReaderSelfTestReport*) {
  // A member added to the struct also needs a line here, since the table names each one by hand.
  static const json::RecordDef<RestoreReaderSelfTestReport> def{"RestoreReaderSelfTestReport", Strictness::lenient, {
      field<&RestoreReaderSelfTestReport::target>("target", Presence::required),
      field<&RestoreReaderSelfTestReport::product>("product", Presence::required),
      field<&RestoreReaderSelfTestReport::version>("version", Presence::required),
      field<&RestoreReaderSelfTestReport::os>("os", Presence::required),
      field<&RestoreReaderSelfTestReport::arch>("arch", Presence::required),
      field<&RestoreReaderSelfTestReport::passed>("passed", Presence::required),
      field<&RestoreReaderSelfTestReport::reader_repo_version>("reader_repo_version", Presence::required),
      field<&RestoreReaderSelfTestReport::cases>("cases", Presence::required),
  }};
  return def;
}

}  // namespace qs::restore_reader
