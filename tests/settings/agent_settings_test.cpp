#include "settings/agent_settings.h"

#include <gtest/gtest.h>

namespace qs::settings::settings_records {
namespace {

template <class T>
void check_cases(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [text, error] : cases) {
    auto read = json::parse_document<T>(text);
    if (error.empty()) {
      EXPECT_TRUE(read.ok()) << text << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.ok()) << text;
      EXPECT_NE(read.error().to_string().find(error), std::string::npos)
          << text << ": " << read.error().to_string();
    }
  }
}

TEST(TelemetrySettings, ReadsAsWrittenAndLeavesJudgingTheIdToTheSender) {
  EXPECT_EQ(*json::parse_document<TelemetrySettings>("{}"), TelemetrySettings{});
  EXPECT_EQ(*json::parse_document<TelemetrySettings>("[true]"), (TelemetrySettings{true, {}}));
  EXPECT_EQ(*json::parse_document<TelemetrySettings>(R"({"enabled":true,"install_id":"a b"})"),
            (TelemetrySettings{true, "a b"}));
  EXPECT_EQ(*json::parse_document<TelemetrySettings>(R"({"install_id":null,"Enabled":1})"),
            TelemetrySettings{});
  check_cases<TelemetrySettings>({
      {R"({"enabled":true,"install_id":""})", ""},
      {R"({"install_id":")" + std::string(65, 'x') + R"("})", ""},
      {R"({"install_id":null,"install_id":"x"})", "duplicate field `install_id`"},
      {R"({"enabled":"yes"})", "invalid type"},
      {"null", "invalid type: null, expected struct TelemetrySettings"},
      {"[true,null,1]", "trailing"},
  });
}

TEST(HubAgentSettings, DefaultsWidthsAndRefusals) {
  auto defaults = json::parse_document<HubAgentSettings>("{}");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->poll_seconds, 60u);
  EXPECT_EQ(*defaults, HubAgentSettings{});
  EXPECT_EQ(*json::parse_document<HubAgentSettings>("[]"), HubAgentSettings{});
  auto read = json::parse_document<HubAgentSettings>(
      R"({"poll_seconds":18446744073709551615,"last_applied_seq":-5,"granted_caps":["b","a"],)"
      R"("unknown":{"x":[1]},"HUB_URL":null})");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->poll_seconds, UINT64_MAX);
  EXPECT_EQ(read->last_applied_seq, -5);
  EXPECT_EQ(read->granted_caps, (std::vector<std::string>{"b", "a"}));
  check_cases<HubAgentSettings>({
      {R"({"poll_seconds":0})", ""},
      {R"({"poll_seconds":-1})", "invalid value"},
      {R"({"poll_seconds":1.5})", "invalid type"},
      {R"({"poll_seconds":6e1})", "invalid type"},
      {R"({"last_applied_seq":9223372036854775808})", "invalid value"},
      {R"({"hub_url":null})", "invalid type"},
      {R"({"granted_caps":"a"})", "invalid type"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {"7", "expected struct HubAgentSettings"},
  });
}

}  // namespace
}  // namespace qs::settings::settings_records
