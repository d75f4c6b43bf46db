// Loading "settings.json": the default document for a missing file, the refusals that leave a
// damaged file in place, and each normalisation step shown on one document.
#include "settings/settings_load.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "file_history/plan_normalize.h"
#include "platform/platform.h"
#include "repo_lock/lock_test_support.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::settings {
namespace {

using settings::settings_records::AppSettings;
using test::ScopedEnv;

AppSettings normalized(const std::string& text) {
  auto read = settings::settings_records::parse_app_settings_json(text);
  EXPECT_TRUE(read.ok()) << text << ": " << read.error().to_string();
  if (!read.ok()) return {};
  AppSettings s = std::move(read).value();
  normalize_app_settings(s);
  return s;
}

std::string history_entry(const std::string& id, const std::string& started,
                          const std::string& completed) {
  return R"([")" + id + R"(","g","G",")" + started + R"(",")" + completed +
         R"(",1,1,0,0,true,0,0,[],[],""])";
}

TEST(LoadAppSettings, MissingFileGivesTheDefaultDocumentUnnormalised) {
  test::ScratchDir dir;
  ScopedEnv app_data("QUORRELSTONE_APP_DATA_DIR", (dir / "app-data").string());
  auto loaded = load_app_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, settings::settings_records::default_app_settings());
  EXPECT_FALSE(std::filesystem::exists(dir / "app-data"));  // loading creates nothing

  ScopedEnv no_folder("QUORRELSTONE_APP_DATA_DIR", std::nullopt);
  ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto unresolved = load_app_settings();
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().to_string(), "no app data dir");
}

TEST(LoadAppSettings, ReadsAndNormalisesThePresentFile) {
  test::ScratchDir dir;
  ScopedEnv app_data("QUORRELSTONE_APP_DATA_DIR", dir.path().string());
  dir.write("settings.json", R"({"source":" /home/ann ","telemetry":{"enabled":true,"install_id":"id-1"}})");
  auto loaded = load_app_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->source, "/home/ann");
  EXPECT_TRUE(loaded->telemetry.enabled);
  EXPECT_EQ(loaded->telemetry.install_id, "id-1");
  ASSERT_EQ(loaded->file_history_definitions.size(), 1u);
  EXPECT_EQ(loaded->file_history_definitions[0].source, "/home/ann");
}

TEST(LoadAppSettings, RefusesDamagedFilesAndLeavesThemInPlace) {
  test::ScratchDir dir;
  const auto path = dir / "settings.json";
  const std::string limit_text = std::to_string(settings::k_app_settings_limit);
  auto exactly = [](size_t size) { return "{}" + std::string(size - 2, ' '); };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"exactly the limit", [&] { dir.write("settings.json", exactly(8388608)); }, ""},
      {"one byte more", [&] { dir.write("settings.json", exactly(8388609)); },
       "app settings is larger than " + limit_text + " bytes; preserving it for inspection"},
      {"link", [&] {
         dir.write("real.json", "{}");
         dir.symlink("settings.json", dir / "real.json");
       },
       "app settings is not one regular non-reparse file; preserving it for inspection"},
      {"dangling link", [&] { dir.symlink("settings.json", dir / "nowhere.json"); },
       "app settings is not one regular non-reparse file; preserving it for inspection"},
      {"fifo", [&] { dir.fifo("settings.json"); },
       "app settings is not one regular non-reparse file; preserving it for inspection"},
      {"folder", [&] { dir.mkdir("settings.json"); },
       "app settings is not one regular non-reparse file; preserving it for inspection"},
      {"duplicate key", [&] { dir.write("settings.json", R"({"dest":"a","dest":"a"})"); },
       "json error: duplicate field `dest`"},
      {"empty", [&] { dir.write("settings.json", ""); }, "json error: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
    auto loaded = load_app_settings_from(path);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().to_string();
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_NE(loaded.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << loaded.error().to_string();
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
    EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
    EXPECT_EQ(before.st_mode, after.st_mode) << c.name;
    EXPECT_EQ(before.st_size, after.st_size) << c.name;
  }

  // A file that grows while it is read.
  std::filesystem::remove_all(path);
  dir.write("settings.json", "{}");
  platform::ScopedFault fault({platform::FaultOp::read, 1, 0, 1,
                               [&] { std::ofstream(path, std::ios::app) << "  "; }});
  auto changed = load_app_settings_from(path);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().to_string(),
            "app settings changed size while it was being read; preserving it for inspection");
  EXPECT_EQ(test::read_text(path), "{}  ");
}

TEST(LoadAppSettings, AHugeRunHistoryIsCutToTheFiftyNewest) {
  test::ScratchDir dir;
  std::string text = R"({"task_group_run_history":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) text += ",";
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-%06d", i);
    text += history_entry(util::fmt("r{}", i), "s", stamp);
  }
  text += "]}";
  ASSERT_LT(text.size(), settings::k_app_settings_limit);
  auto loaded = load_app_settings_from(dir.write("settings.json", text));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_EQ(loaded->task_group_run_history.size(), 50u);
  EXPECT_EQ(loaded->task_group_run_history.front().id, "r99999");
  EXPECT_EQ(loaded->task_group_run_history.back().id, "r99950");
}

// One row per normalisation step: a document and what its normalised form must show.
struct StepCase {
  std::string step;
  std::string text;
  std::function<void(const AppSettings&)> check;
};

std::vector<StepCase> step_cases() {
  std::string sixty;
  for (int i = 0; i < 60; ++i) {
    if (i > 0) sixty += ",";
    sixty += history_entry(util::fmt("r{}", i), "s", util::fmt("c{}", 100 + i));
  }
  sixty += "," + history_entry("b", "s", "c159") + "," + history_entry("a", "s", "c159");
  const std::string two_plans =
      R"("file_history_definitions":[{"id":"First","name":"One","source":"/one"},)"
      R"({"id":"Photos Plan","name":"Two","dest":"/backup","source_set":{"id":"s","roots":[)"
      R"({"id":"r","display_label":"P","root_path":"/photos"}]},)"
      R"("retention_policy":{"full_keep_count":7},"source_consistency_preference":"live"}])";
  return {
      {"1, 2: texts trimmed, blank absent", R"({"source":"  /home/a  ","dest":"   "})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.source, "/home/a");
         EXPECT_FALSE(s.dest);
       }},
      {"3: retention counts bounded",
       R"({"retention_policy":{"keep_all_within_hours":500,"daily_within_days":0,)"
       R"("full_keep_count":0,"full_keep_days":5000,"free_space_threshold_gb":2000000}})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.retention_policy.keep_all_within_hours, 336u);
         EXPECT_EQ(s.retention_policy.daily_within_days, 1u);
         EXPECT_EQ(s.retention_policy.full_keep_count, 1u);
         EXPECT_EQ(s.retention_policy.full_keep_days, 3650u);
         EXPECT_EQ(s.retention_policy.free_space_threshold_gb, 1048576u);
         EXPECT_EQ(s.file_history_definitions.at(0).retention_policy, s.retention_policy);
       }},
      {"4: schedule template applied", R"({"schedule_policy":{"template":"gfs","interval_minutes":5}})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.schedule_policy.full_interval_minutes, 43200u);
         EXPECT_EQ(s.schedule_policy.differential_interval_minutes, 10080u);
         EXPECT_EQ(s.schedule_policy.incremental_interval_minutes, 1440u);
         EXPECT_EQ(s.schedule_policy.interval_minutes, 1440u);
       }},
      {"5: plans normalised, ids unique",
       R"({"file_history_definitions":[{"id":" Photos Plan ","name":"  "},{"id":"photos-plan","name":"x"}]})",
       [](const AppSettings& s) {
         ASSERT_EQ(s.file_history_definitions.size(), 2u);
         EXPECT_EQ(s.file_history_definitions[0].id, "photos-plan");
         EXPECT_EQ(s.file_history_definitions[0].name, "File History");
         EXPECT_NE(s.file_history_definitions[1].id, "photos-plan");
       }},
      {"6: clone plans normalised",
       R"({"clone_definitions":[{"id":"My Clone","name":" ","dest":null},{"id":"my-clone","name":"b","dest":null}]})",
       [](const AppSettings& s) {
         ASSERT_EQ(s.clone_definitions.size(), 2u);
         EXPECT_EQ(s.clone_definitions[0].id, "my-clone");
         EXPECT_EQ(s.clone_definitions[0].name, "Scheduled Clone");
         EXPECT_EQ(s.clone_definitions[1].id, "my-clone-1");
       }},
      {"7: legacy plan added to an empty list", R"({"dest":" /backup ","configuration_updated_at":"t"})",
       [](const AppSettings& s) {
         ASSERT_EQ(s.file_history_definitions.size(), 1u);
         const auto& d = s.file_history_definitions[0];
         EXPECT_EQ(d.id, "file-history-default");
         EXPECT_EQ(d.name, "File History");
         EXPECT_EQ(d.dest, "/backup");
         EXPECT_EQ(d.primary_destination, destination_kind::local_destination("/backup"));
         EXPECT_EQ(d.updated_at, "t");
         EXPECT_EQ(s.active_definition_id, "file-history-default");
       }},
      {"8: task groups normalised against the plans",
       R"({"task_groups":[{"id":"","name":"  ","updated_at":null,"tasks":[{"definition_id":"file-history-default"},{"definition_id":"gone"}]}]})",
       [](const AppSettings& s) {
         ASSERT_EQ(s.task_groups.size(), 1u);
         EXPECT_EQ(s.task_groups[0].name, "Backup group");
         EXPECT_FALSE(s.task_groups[0].id.empty());
       }},
      {"9: run history sorted newest first and cut to fifty",
       R"({"task_group_run_history":[)" + sixty + "]}",
       [](const AppSettings& s) {
         ASSERT_EQ(s.task_group_run_history.size(), 50u);
         EXPECT_EQ(s.task_group_run_history[0].id, "a");  // equal times: smaller id first
         EXPECT_EQ(s.task_group_run_history[1].id, "b");
         EXPECT_EQ(s.task_group_run_history[2].id, "r59");
         EXPECT_EQ(s.task_group_run_history[49].id, "r12");
       }},
      {"10: active plan id resolved", "{" + two_plans + R"(,"active_definition_id":"  PHOTOS PLAN "})",
       [](const AppSettings& s) { EXPECT_EQ(s.active_definition_id, "photos-plan"); }},
      {"10: unknown active plan id falls back to the first", "{" + two_plans + R"(,"active_definition_id":"gone"})",
       [](const AppSettings& s) { EXPECT_EQ(s.active_definition_id, "first"); }},
      {"11: active clone id resolved",
       R"({"clone_definitions":[{"id":"a","name":"A","dest":null},{"id":"my--clone","name":"B","dest":null}],)"
       R"("active_clone_definition_id":"My  Clone!"})",
       [](const AppSettings& s) { EXPECT_EQ(s.active_clone_definition_id, "my--clone"); }},
      {"11: punctuation only is looked up as scheduled-clone",
       R"({"clone_definitions":[{"id":"a","name":"A","dest":null},{"id":"!!","name":"B","dest":null}],)"
       R"("active_clone_definition_id":"?!"})",
       [](const AppSettings& s) { EXPECT_EQ(s.active_clone_definition_id, "scheduled-clone"); }},
      {"11: no clone plans, no active clone", R"({"active_clone_definition_id":"x"})",
       [](const AppSettings& s) { EXPECT_FALSE(s.active_clone_definition_id); }},
      {"12: e-mail channel trimmed",
       R"({"notifications":{"email":{"enabled":true,"on_success":true,"on_failure":true,"smtp_host":" h ",)"
       R"("smtp_port":25,"security":"none","username":" u ","from_addr":"  ","to_addrs":[" a@b ","  "],)"
       R"("oauth_email":" ","credentials_ref":" c "}}})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.notifications.email.smtp_host, "h");
         EXPECT_EQ(s.notifications.email.username, "u");
         EXPECT_EQ(s.notifications.email.from_addr, "");
         EXPECT_EQ(s.notifications.email.smtp_port, 25);
         EXPECT_EQ(s.notifications.email.to_addrs, std::vector<std::string>{"a@b"});
         EXPECT_FALSE(s.notifications.email.oauth_email);
         EXPECT_EQ(s.notifications.email.credentials_ref, "c");
       }},
      {"13: legacy fields copied from the active plan",
       "{" + two_plans + R"(,"active_definition_id":"photos-plan","source":"/old","dest":"/old"})",
       [](const AppSettings& s) {
         const auto& d = s.file_history_definitions.at(1);
         EXPECT_EQ(s.source, "/photos");
         EXPECT_EQ(s.dest, "/backup");
         EXPECT_EQ(s.retention_policy, d.retention_policy);
         EXPECT_EQ(s.retention_policy.full_keep_count, 7u);
         EXPECT_EQ(s.source_consistency_preference,
                   records::plan_records::SourceConsistencyPreference::live);
         EXPECT_EQ(s.schedule_policy, d.schedule_policy);
         EXPECT_EQ(s.exclusion_policy, d.exclusion_policy);
       }},
  };
}

TEST(NormalizeAppSettings, EachStepOnOneDocument) {
  for (const auto& c : step_cases()) {
    SCOPED_TRACE(c.step);
    c.check(normalized(c.text));
  }
}

TEST(NormalizeAppSettings, NormalisingTwiceChangesNothing) {
  std::vector<std::string> texts = {"{}"};
  for (const auto& c : step_cases()) texts.push_back(c.text);
  for (const auto& text : texts) {
    AppSettings once = normalized(text);
    AppSettings twice = once;
    normalize_app_settings(twice);
    EXPECT_EQ(once, twice) << text.substr(0, 120);
  }
  // The default document is already in its canonical form.
  AppSettings defaults = settings::settings_records::default_app_settings();
  AppSettings again = defaults;
  normalize_app_settings(again);
  EXPECT_EQ(again, defaults);
}

}  // namespace
}  // namespace qs::settings
