/*
 * Checks that a run history entry is read from JSON both as an object and as a positional array.
 * One table holds valid values, and two helpers turn it into object text with chosen changes or an
 * array of a chosen length. A list of cases feeds that text to the parser and looks for an
 * expected error fragment, empty where the entry must be accepted.
 */
#include "settings/task_group_runs.h"

#include <gtest/gtest.h>

namespace qs::settings::settings_records {
namespace {

// Order matters: `positional` takes the values by index, and "summary", the last row, must match
// index 14. The `files_changed` value is the largest unsigned 64-bit number.
const std::vector<std::pair<std::string, std::string>> k_fields = {
    {"id", R"("r")"},          {"group_id", R"("g")"},     {"group_name", R"("G")"},
    {"started_at", R"("s")"},  {"completed_at", R"("c")"}, {"task_count", "3"},
    {"succeeded", "5"},        {"failed", "0"},            {"skipped", "0"},
    {"passed", "true"},        {"files_changed", "18446744073709551615"},
    {"bytes_changed", "7"},    {"snapshot_ids", "[]"},     {"warnings", R"(["w"])"},
    {"summary", R"("")"},
};

// The entry as an object, members in the given order, with `replace` changed or left out.
std::string entry(bool reversed = false, const std::string& replace = "",
                  const std::string& with = "", const std::string& also_drop = "") {
  auto fields = k_fields;
  if (reversed) std::reverse(fields.begin(), fields.end());
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (key == also_drop) continue;
    if (key == replace) {
      // An empty `with` drops the member. The "summary" case passes more members after its value,
      // which puts unknown keys into the object.
      if (!with.empty()) out += "\"" + key + "\":" + with + ",";
      continue;
    }
    out += "\"" + key + "\":" + value + ",";
  }
  // Turns the last comma into the closing brace, so at least one member must have been written.
  out.back() = '}';
  return out;
}

std::string positional(size_t count) {
  std::string out = "[";
  // Index 15 wraps to the first value, so a count of 16 gives one element too many.
  for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + k_fields[i % 15].second;
  return out + "]";
}

TEST(TaskGroupRunHistoryEntry, ReadsBothFormsAndRefusesBrokenEntries) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {entry(), ""},
      {entry(true), ""},
      {entry(false, "summary", R"("s","other":{"a":[null]},"x":1)"), ""},
      {entry(false, "warnings"), "missing field `warnings`"},
      {entry(false, "passed", "", "summary"), "missing field `passed`"},
      {entry(false, "files_changed", "-1"), "invalid value: integer `-1`, expected u64"},
      {entry(false, "task_count", "-1"), "invalid value: integer `-1`, expected usize"},
      {entry(false, "files_changed", "2.5"), "invalid type"},
      {entry(false, "snapshot_ids", "null"), "invalid type: null"},
      {entry(false, "snapshot_ids", "[1]"), "invalid type"},
      {entry(false, "passed", R"("true")"), "invalid type"},
      {positional(15), ""},
      {positional(14),
       "invalid length 14, expected struct TaskGroupRunHistoryEntry with 15 elements"},
      {positional(16), "trailing"},
      {"null", "expected struct TaskGroupRunHistoryEntry"},
  };
  for (const auto& c : cases) {
    auto read = json::parse_document<TaskGroupRunHistoryEntry>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.json << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
          << c.json << ": " << read.error().to_string();
    }
  }
  EXPECT_EQ(*json::parse_document<TaskGroupRunHistoryEntry>(entry()),
            *json::parse_document<TaskGroupRunHistoryEntry>(entry(true)));
  // Zero-based index; the match is case-sensitive and gives -1 when no field fits.
  EXPECT_EQ(match_task_group_run_history_field("summary"), 14);
  EXPECT_EQ(match_task_group_run_history_field("Summary"), -1);
}

}  // namespace
}  // namespace qs::settings::settings_records
