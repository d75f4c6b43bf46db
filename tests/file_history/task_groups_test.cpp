// Task groups: the two records' forms and messages, the group slug, and the normaliser's ids,
// names and tasks against the list of plans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_history/task_groups.h"

namespace qs::file_history::task_groups {
namespace {

using file_history::plan_records::TaskGroupDefinition;
using file_history::plan_records::TaskGroupTask;

template <class T>
std::string msg(std::string_view doc) {
  auto r = json::parse_document<T>(doc);
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

TEST(TaskGroupRecords, ReadingRules) {
  // `id` and `name` suffice. A null `updated_at` reads as absent, and a missing `enabled` reads as
  // true.
  auto g = json::parse_document<TaskGroupDefinition>(R"({"id":"g","name":"n","updated_at":null})");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->enabled);
  EXPECT_EQ(g->failure_policy, records::plan_records::TaskGroupFailurePolicy::stop_on_failure);
  EXPECT_FALSE(g->updated_at);
  auto t = json::parse_document<TaskGroupTask>(R"({"definition_id":"d"})");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->enabled);
  struct Case {
    const char* doc;
    const char* expected;
  };
  // In array form the reported length is the index of the first missing element that has no
  // default. With `["g","n"]` the third to fifth elements are filled in, and reading stops at
  // `updated_at`, index 5; with `["g"]` it stops at `name`, index 1. The object form, in contrast,
  // lets `updated_at` be left out.
  const Case groups[] = {
      {R"({"name":"n"})", "missing field `id`"},
      {R"(["g","n"])", "invalid length 5, expected struct TaskGroupDefinition with 6 elements"},
      {R"(["g"])", "invalid length 1, expected struct TaskGroupDefinition with 6 elements"},
      {R"(["g","n",true,"stop_on_failure",[],null])", "ok"},
      {R"(["g","n",true,"stop_on_failure",[],null,1])", "trailing characters"},
      {R"({"id":"g","name":"n","failure_policy":"stop"})",
       "unknown variant `stop`, expected `stop_on_failure` or `continue_on_failure`"},
      {R"({"id":"g","name":"n","updated_at":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"g","name":"n","tasks":[[]]})",
       "invalid length 0, expected struct TaskGroupTask with 2 elements"},
      {R"({"id":"g","id":"g"})", "duplicate field `id`"},
      {"null", "invalid type: null, expected struct TaskGroupDefinition"},
  };
  for (const Case& c : groups) EXPECT_EQ(msg<TaskGroupDefinition>(c.doc), c.expected) << c.doc;
  EXPECT_EQ(msg<TaskGroupTask>(R"(["d",true,1])"), "trailing characters");
  // `enabled` has a default, so a task array may end after the plan id.
  EXPECT_EQ(msg<TaskGroupTask>(R"(["d"])"), "ok");
}

TEST(TaskGroupSlug, Cases) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: no slug
  };
  // A blank becomes a hyphen and runs are not merged, so `a - b` gives three hyphens. Underscores
  // stay, other characters vanish without a hyphen, and hyphens at the ends are cut. If nothing is
  // left there is no slug, and the caller has to choose a fallback.
  const Case cases[] = {
      {" Nightly Run ", "nightly-run"}, {"Work.Set/2", "workset2"},
      {"\xC3\x9C" "ber Plan", "ber-plan"}, {"--Team_A--", "team_a"},
      {"a - b", "a---b"},              {"a  b", "a--b"},
      {"!?*", nullptr},                {"   ", nullptr},
  };
  for (const Case& c : cases) {
    auto s = task_group_slug(c.in);
    EXPECT_EQ(s, c.out ? std::optional<std::string>(c.out) : std::nullopt) << c.in;
  }
}

TaskGroupDefinition group(std::string id, std::vector<TaskGroupTask> tasks = {},
                          std::string name = "g") {
  TaskGroupDefinition g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.tasks = std::move(tasks);
  return g;
}

// Task normalisation is tested against the plans' ids, so the other fields keep their defaults.
std::vector<file_history::plan_records::FileHistoryDefinition> plans(std::vector<std::string> ids) {
  std::vector<file_history::plan_records::FileHistoryDefinition> out;
  for (auto& id : ids) {
    file_history::plan_records::FileHistoryDefinition d;
    d.id = std::move(id);
    out.push_back(std::move(d));
  }
  return out;
}

TEST(TaskGroupNormalization, IdsNamesAndTasks) {
  std::vector<TaskGroupDefinition> groups{group(" "), group("")};
  normalize_task_groups(groups, {});
  EXPECT_EQ(groups[0].id, "task-group-0");
  EXPECT_EQ(groups[1].id, "task-group-1");

  // `Daily` slugs to `daily`, which is taken, so that group gets an id from its index, 3. The
  // fifth group already owns `task-group-5`, so the blank one at index 5 has to find something
  // else.
  groups = {group("daily"), group("x"), group("y"), group("Daily"), group("task-group-5"),
            group("")};
  normalize_task_groups(groups, {});
  EXPECT_EQ(groups[0].id, "daily");
  EXPECT_EQ(groups[3].id, "task-group-3");
  EXPECT_EQ(groups[4].id, "task-group-5");
  EXPECT_NE(groups[5].id, "task-group-5");

  auto docs = plans({"docs", "photos"});
  // `Docs` becomes `docs` and the entry after it is a repeat, so the first one wins. `music` names
  // no known plan: the task is kept but switched off. `***` has no slug and is dropped.
  groups = {group("g", {{"Docs", true}, {"docs", true}, {"photos", false}, {"music", true},
                        {"***", true}},
                  "  ")};
  normalize_task_groups(groups, docs);
  ASSERT_EQ(groups[0].tasks.size(), 3u);
  EXPECT_EQ(groups[0].tasks[0], (TaskGroupTask{"docs", true}));
  EXPECT_EQ(groups[0].tasks[1], (TaskGroupTask{"photos", false}));
  EXPECT_EQ(groups[0].tasks[2], (TaskGroupTask{"music", false}));
  EXPECT_EQ(groups[0].name, "Backup group");
  auto again = groups;
  normalize_task_groups(again, docs);
  EXPECT_EQ(again, groups);

  groups = {group("g", {{"docs", true}}, " Nightly ")};
  normalize_task_groups(groups, {});
  // An empty list of plans means that no task can be matched, so an enabled task is disabled, not
  // removed.
  EXPECT_FALSE(groups[0].tasks[0].enabled);
  EXPECT_EQ(groups[0].name, "Nightly");
}

}  // namespace
}  // namespace qs::file_history::task_groups
