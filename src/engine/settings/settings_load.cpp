/*
 * Loads the settings document and brings it into canonical form. The path is resolved, its
 * presence checked, and the file read and then normalised in place; an error at any of the first
 * three steps ends the load. Normalisation settles the plan lists first, because the task groups,
 * the active selections and the single-plan fields are all worked out from them.
 */
#include "settings/settings_load.h"

#include <algorithm>

#include "file_history/legacy_bridge.h"
#include "file_history/plan_normalize.h"
#include "platform/platform.h"
#include "file_history/clone_records.h"
#include "file_history/settings_ids.h"
#include "records/plan/notification_settings.h"
#include "file_history/task_groups.h"
#include "settings_io/settings_io.h"

namespace qs::settings {

using settings_records::TaskGroupRunHistoryEntry;

engine_error::Result<AppSettings> load_app_settings() {
  std::filesystem::path path = QS_TRY(settings_io::settings_file_path());
  return load_app_settings_from(path);
}

engine_error::Result<AppSettings> load_app_settings_from(const std::filesystem::path& path) {
  // Whatever stands at the path counts as present, a dangling link too, so that the bounded read
  // refuses it rather than the defaults silently taking its place.
  bool exists = QS_TRY(platform::path_exists(path));
  if (!exists) return settings_records::default_app_settings();
  AppSettings s = QS_TRY(settings::read_app_settings_file(path, settings::k_app_settings_label,
                                                          settings::k_app_settings_limit));
  normalize_app_settings(s);
  return s;
}

void trim_task_group_run_history(std::vector<TaskGroupRunHistoryEntry>& history) {
  // The times are compared as text, so "T2" goes before "T1"; with both times equal, id "a" goes
  // before "b". Sorting has to come before the cut, which keeps whatever stands at the front.
  std::stable_sort(history.begin(), history.end(),
                   [](const TaskGroupRunHistoryEntry& a, const TaskGroupRunHistoryEntry& b) {
                     if (a.completed_at != b.completed_at) return a.completed_at > b.completed_at;
                     if (a.started_at != b.started_at) return a.started_at > b.started_at;
                     return a.id < b.id;
                   });
  // With 53 entries, positions 50 to 52 are erased. The check also keeps `begin() + 50` from
  // passing the end of a shorter history.
  if (history.size() > k_task_group_run_history_limit) {
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(k_task_group_run_history_limit),
                  history.end());
  }
}

namespace {

// Shared by both kinds of plan, which differ only in the rule that turns recorded text into an id.
// The result is either the id of an item in the list or nothing.
template <class Item, class Rule>
std::optional<std::string> resolve_active_id(const std::optional<std::string>& recorded,
                                             const std::vector<Item>& items, Rule&& rule) {
  if (recorded) {
    // Only the recorded text goes through the rule; item ids are compared as they stand, so the
    // list should be normalised before this is called.
    std::string wanted = rule(*recorded);
    for (const Item& item : items) {
      if (item.id == wanted) return wanted;
    }
  }
  // Reached when nothing was recorded and also when the recorded id matches no item, so a
  // selection left over from a removed plan falls back to the first one.
  if (items.empty()) return std::nullopt;
  return items.front().id;
}

}  // namespace

std::optional<std::string> resolve_active_definition_id(const AppSettings& s) {
  return resolve_active_id(s.active_definition_id, s.file_history_definitions,
                           [](const std::string& t) { return file_history::derive_definition_id(t, 0); });
}

std::optional<std::string> resolve_active_clone_definition_id(const AppSettings& s) {
  return resolve_active_id(
      s.active_clone_definition_id, s.clone_definitions,
      [](const std::string& t) { return file_history::settings_ids::slugify_identifier(t); });
}

void normalize_app_settings(AppSettings& s) {
  // Each step sees what the steps before it made.
  s.source = file_history::normalize_optional_text(s.source);
  s.dest = file_history::normalize_optional_text(s.dest);
  s.retention_policy = file_history::plan_records::normalize_retention_policy(s.retention_policy);
  s.schedule_policy = file_history::schedule_records::normalize_schedule_policy(s.schedule_policy);
  file_history::normalize_definition_list(s.file_history_definitions);
  file_history::clone_records::normalize_clone_definitions(s.clone_definitions);
  // Runs after the list is normalised, so it sees the final outcome of that step. Once past this
  // block the list holds at least one plan.
  if (s.file_history_definitions.empty()) {
    // Built from the fields above, which are already in range; appended as built.
    s.file_history_definitions.push_back(file_history::definition_from_legacy_settings(s));
  }
  file_history::task_groups::normalize_task_groups(s.task_groups, s.file_history_definitions);
  trim_task_group_run_history(s.task_group_run_history);
  // Both selections are resolved only now that the lists have their final ids; resolved earlier,
  // they could name an id that normalisation then changed. The clone selection may still be
  // absent, since no clone plan is made up for an empty list.
  s.active_definition_id = resolve_active_definition_id(s);
  s.active_clone_definition_id = resolve_active_clone_definition_id(s);
  s.notifications =
      records::notification_settings::normalize_email_channel(std::move(s.notifications));
  // Must stay last, as it depends on the active id resolved above. The direction is now reversed:
  // earlier the single-plan fields could supply a plan, and here the active plan supplies those
  // fields.
  file_history::sync_from_active_definition(s);
}

}  // namespace qs::settings
