// The self-test's report: one case per built-in fixture repository and the fixed identity values
// that the recovery kit checks when it keeps a copy of a report. Plain records; the key order is
// the declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace qs::restore_reader {

struct RestoreReaderSelfTestCase {
  std::string name;
  bool encrypted = false;
  uint64_t snapshot_count = 0;
  uint64_t search_hits = 0;
  uint64_t files_written = 0;
  uint64_t bytes_written = 0;
  bool verify_complete = false;

  bool operator==(const RestoreReaderSelfTestCase&) const = default;
};

struct RestoreReaderSelfTestReport {
  std::string target;
  std::string product;
  std::string version;
  std::string os;
  std::string arch;
  bool passed = false;
  uint32_t reader_repo_version = 2;
  std::vector<RestoreReaderSelfTestCase> cases;

  bool operator==(const RestoreReaderSelfTestReport&) const = default;
};

const json::RecordDef<RestoreReaderSelfTestCase>& json_record_def(const RestoreReaderSelfTestCase*);
const json::RecordDef<RestoreReaderSelfTestReport>& json_record_def(const RestoreReaderSelfTestReport*);

}  // namespace qs::restore_reader
