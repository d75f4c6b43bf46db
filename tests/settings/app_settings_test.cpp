// The settings document's reader: the values of absent keys, the default document, the keyed
// and positional forms and the documents it must refuse.
#include "settings/app_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "file_history/plan_normalize.h"

namespace qs::settings::settings_records {
namespace {

TEST(AppSettings, AnEmptyObjectTakesEveryAbsentValue) {
  auto read = parse_app_settings_json(" {} ");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  const AppSettings& s = *read;
  EXPECT_EQ(s, AppSettings{});
  EXPECT_FALSE(s.source || s.dest || s.active_definition_id || s.active_clone_definition_id ||
               s.machine_label || s.eula_accepted_at || s.pending_encrypted_setup ||
               s.settings_mutation_receipt || s.configuration_updated_at || s.updated_at);
  EXPECT_TRUE(s.file_history_definitions.empty() && s.clone_definitions.empty() &&
              s.task_groups.empty() && s.task_group_run_history.empty() &&
              s.retained_encrypted_setups.empty());
  const std::vector<records::plan_records::ExclusionPreset> presets = {
      records::plan_records::ExclusionPreset::cache_dirs,
      records::plan_records::ExclusionPreset::temp_dirs,
      records::plan_records::ExclusionPreset::recycle_bin,
      records::plan_records::ExclusionPreset::windows_update_cache};
  EXPECT_EQ(s.exclusion_policy.presets, presets);
  EXPECT_FALSE(s.exclusion_policy.honor_os_backup_exclusions);
  EXPECT_EQ(s.global_exclusion_policy.presets, presets);
  EXPECT_TRUE(s.global_exclusion_policy.honor_os_backup_exclusions);
  EXPECT_EQ(s.source_consistency_preference,
            records::plan_records::SourceConsistencyPreference::auto_);
  EXPECT_EQ(s.retention_policy.keep_all_within_hours, 24u);
  EXPECT_EQ(s.retention_policy.free_space_threshold_gb, 50u);
  EXPECT_EQ(s.schedule_policy.interval_minutes, 60u);
  EXPECT_EQ(s.schedule_policy.incremental_interval_minutes, 60u);
  EXPECT_FALSE(s.app_lock.enabled);
  EXPECT_EQ(s.theme, records::settings_records::Theme::system);
  EXPECT_EQ(s.accent, records::settings_records::Accent::denim);
  EXPECT_TRUE(s.notifications.desktop.enabled && s.notifications.desktop.on_failure);
  EXPECT_EQ(s.notifications.email.smtp_port, 587);
  EXPECT_FALSE(s.notifications.email.enabled || s.notifications.notify_via_hub);
  EXPECT_EQ(s.status_beacon, records::BeaconPrivacyLevel::full);
  EXPECT_EQ(s.status_beacon_hub, records::settings_records::StatusBeaconHubSettings{});
  EXPECT_EQ(s.hub_agent.poll_seconds, 60u);
  EXPECT_FALSE(s.telemetry.enabled || s.telemetry.install_id);
}

TEST(AppSettings, TheDefaultDocumentHoldsTheDefaultPlanAndNamesIt) {
  AppSettings d = default_app_settings();
  ASSERT_EQ(d.file_history_definitions.size(), 1u);
  EXPECT_EQ(d.file_history_definitions[0], file_history::default_file_history_definition());
  EXPECT_EQ(d.file_history_definitions[0].id, "file-history-default");
  EXPECT_EQ(d.file_history_definitions[0].name, "File History");
  EXPECT_EQ(d.active_definition_id, "file-history-default");
  d.file_history_definitions.clear();
  d.active_definition_id.reset();
  EXPECT_EQ(d, AppSettings{});
}

TEST(AppSettings, KeyedFormReadsAndRefusals) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string nested = std::string(5000, '[') + std::string(5000, ']');
  const Case cases[] = {
      {R"({"theme":"dark","theme":"dark"})", "duplicate field `theme`"},
      {R"({"Theme":"dark"})", ""},
      {R"({"theme":{"dark":null},"accent":"graphite"})", ""},
      {R"({"theme":"Dark"})", "unknown variant `Dark`"},
      {R"({"theme":1})", "expected value"},
      {R"({"theme":{"dark":1}})", "invalid type"},
      {R"({"dest":null,"machine_label":""})", ""},
      {R"({"dest":{}})", "invalid type"},
      {R"({"app_lock":null})", "invalid type: null"},
      {R"({"telemetry":null})", "invalid type: null"},
      {R"({"file_history_definitions":null})", "invalid type: null"},
      {R"({"pending_encrypted_setup":null,"settings_mutation_receipt":null})", ""},
      {R"({"settings_mutation_receipt":{"mutation_id":"m"}})", "missing field `committed_revision`"},
      {R"({"settings_mutation_receipt":{"mutation_id":"m","committed_revision":"r","x":[1]}})", ""},
      {R"({"settings_mutation_receipt":["m"]})",
       "invalid length 1, expected struct AppSettingsMutationReceipt with 2 elements"},
      {R"({"settings_mutation_receipt":["m","r","s"]})", "trailing"},
      {R"({"status_beacon":"minimal"})", ""},
      {R"({"status_beacon":{"off":null}})", ""},
      {R"({"status_beacon":"Full"})", "unknown variant `Full`"},
      {R"({"status_beacon":" off"})", "unknown variant"},
      {R"({"status_beacon":{"minimal":true}})", "invalid type"},
      {R"({"telemetry":{"enabled":true,"install_id":"abc"},"hub_agent":{"poll_seconds":0}})", ""},
      {R"({"hub_agent":{"poll_seconds":-1}})", "invalid value"},
      // A skipped value is walked whatever its depth; typed nesting counts against the limit.
      {R"({"unknown":)" + nested + "}", ""},
      {R"({"file_history_definitions":)" + nested + "}", "invalid type"},
      {nested, "invalid type"},
      {"null", "invalid type: null, expected struct AppSettings"},
      {"", "EOF while parsing a value"},
      {"{} {}", "trailing characters"},
      {R"({"theme":"dark")", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto read = parse_app_settings_json(c.text);
    const std::string shown = c.text.substr(0, 80);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << shown << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.ok()) << shown;
      EXPECT_EQ(read.error().kind(), engine_error::EngineError::Kind::Json) << shown;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
          << shown << ": " << read.error().to_string();
    }
  }
  auto read = parse_app_settings_json(
      R"({"Theme":"dark","theme":{"dark":null},"status_beacon":{"off":null},)"
      R"("settings_mutation_receipt":{"mutation_id":"m","committed_revision":"r","x":1}})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->theme, records::settings_records::Theme::dark);
  EXPECT_EQ(read->status_beacon, records::BeaconPrivacyLevel::off);
  EXPECT_EQ(read->settings_mutation_receipt, (AppSettingsMutationReceipt{"m", "r"}));
  EXPECT_EQ(identify_app_settings_field("source"), 0);
  EXPECT_EQ(identify_app_settings_field("theme"), 14);
  EXPECT_EQ(identify_app_settings_field("updated_at"), 29);
  EXPECT_EQ(identify_app_settings_field("Theme"), -1);
}

TEST(AppSettings, PositionalFormNeedsAllThirtyValues) {
  // The members of a document in position order, as the record's own writer puts them.
  AppSettings written;
  written.source_consistency_preference = records::plan_records::SourceConsistencyPreference::live;
  written.theme = records::settings_records::Theme::dark;
  written.accent = records::settings_records::Accent::graphite;
  written.status_beacon = records::BeaconPrivacyLevel::minimal;
  written.machine_label = "pc";
  written.updated_at = "2026-01-01";
  written.settings_mutation_receipt = AppSettingsMutationReceipt{"m", "r"};
  const auto& def = json::Codec<AppSettings>::def();
  ASSERT_EQ(def.fields.size(), 30u);
  auto array_of = [&](size_t n) {
    json::Writer w;
    w.begin_array();
    for (size_t i = 0; i < n; ++i) {
      if (i < 30) {
        def.fields[i].write(w, written);
      } else {
        w.null();
      }
    }
    w.end_array();
    return w.take();
  };
  auto full = parse_app_settings_json(array_of(30));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(*full, written);
  struct Case {
    size_t length;
    std::string error;
  };
  const Case cases[] = {
      {0, "invalid length 0, expected struct AppSettings with 30 elements"},
      {1, "invalid length 1, expected struct AppSettings with 30 elements"},
      {5, "invalid length 8, expected struct AppSettings with 30 elements"},
      {12, "invalid length 29, expected struct AppSettings with 30 elements"},
      {29, "invalid length 29, expected struct AppSettings with 30 elements"},
      {31, "trailing"},
  };
  for (const auto& c : cases) {
    auto read = parse_app_settings_json(array_of(c.length));
    ASSERT_FALSE(read.ok()) << c.length;
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
        << c.length << ": " << read.error().to_string();
  }
}

}  // namespace
}  // namespace qs::settings::settings_records
