#include "settings/restore_drill_history.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace qs::settings::settings_records {
namespace {

constexpr const char* k_entry =
    R"({"dest":"D","tested_at":"T","passed":true,"sample_count":3,"bytes":9)";

TEST(RestoreDrillHistory, ReadsBothFormsAndRefusesWhatBreaksTheRules) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted; otherwise a part of the reader's message
  };
  const Case cases[] = {
      {"{}", ""},
      {"[[],null]", ""},
      {"[[]]", "invalid length 1"},
      {std::string(R"({"entries":[)") + k_entry + R"(,"dest_key":null}]})", ""},
      {std::string(R"({"entries":[)") + k_entry + R"(,"extra":1}]})", "unknown field `extra`"},
      {R"({"entries":[],"extra":1})", "unknown field `extra`"},
      {R"({"entries":[{"dest":"D","tested_at":"T","sample_count":3,"bytes":9}]})",
       "missing field `passed`"},
      {R"({"entries":[{"dest":"D","tested_at":"T","passed":true,"sample_count":-1,"bytes":9}]})",
       "invalid value: integer `-1`"},
      {R"({"entries":[["K","D","T",false,1,2]],"updated_at":"U"})", ""},
      {R"({"entries":[[null,"D","T",false,1]]})", "invalid length 5"},
      {R"({"entries":null})", "invalid type: null"},
      {"{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto history = parse_restore_drill_history_bytes(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(history.ok()) << c.json << ": " << history.error().to_string();
    } else {
      ASSERT_FALSE(history.ok()) << c.json;
      EXPECT_NE(history.error().to_string().find(c.error), std::string::npos)
          << c.json << ": " << history.error().to_string();
    }
  }
}

TEST(RestoreDrillHistory, ReadsTheOpenFileWithOptionalFieldsAbsent) {
  test::ScratchDir dir;
  auto path = dir.write("restore-drill-history.json",
                        std::string(R"({"updated_at":"U","entries":[)") + k_entry +
                            R"(,"location":null},["K","D2","T2",false,0,0,"L","X"]]})");
  auto file = platform::open_path(path, O_RDONLY);
  ASSERT_TRUE(file.ok());
  auto history = parse_restore_drill_history_file(std::move(*file));
  ASSERT_TRUE(history.ok()) << history.error().to_string();
  RestoreDrillHistory expected{
      {{std::nullopt, "D", "T", true, 3, 9, std::nullopt, std::nullopt},
       {"K", "D2", "T2", false, 0, 0, "L", "X"}},
      "U"};
  EXPECT_EQ(*history, expected);
}

}  // namespace
}  // namespace qs::settings::settings_records
