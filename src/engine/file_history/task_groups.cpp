/*
 * Rewrites the task groups in place so that ids are distinct slugs, names are filled and tasks are
 * tied to known plans. Groups are handled in list order, so the first holder of an id keeps it.
 */
#include "file_history/task_groups.h"

#include <string>

#include "hashing/keyed_text.h"
#include "util/text.h"

namespace qs::file_history::task_groups {

std::optional<std::string> task_group_slug(std::string_view text) {
  std::string out;
  for (char c : util::text::trim(text)) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += c;
    } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
      // Inner blanks are not merged: "Daily  Run" with two spaces gives "daily--run".
      out += '-';
    }
  }
  size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return std::nullopt;
  size_t end = out.find_last_not_of('-');
  return out.substr(start, end - start + 1);
}

void normalize_task_groups(std::vector<plan_records::TaskGroupDefinition>& groups,
                           const std::vector<plan_records::FileHistoryDefinition>& definitions) {
  hashing::KeyedTextSet plan_ids;
  // Plan ids go in as they stand while task ids are slugged, so a task matches only a plan whose
  // id is already in slug form.
  for (const auto& d : definitions) plan_ids.insert(d.id);
  hashing::KeyedTextSet used;
  for (size_t n = 0; n < groups.size(); ++n) {
    plan_records::TaskGroupDefinition& g = groups[n];
    const std::string fallback = "task-group-" + std::to_string(n);
    std::string id = task_group_slug(g.id).value_or(fallback);
    if (used.count(id) != 0) id = fallback;
    // The fallback can be an earlier group's own id; count on so the ids stay distinct.
    for (uint64_t k = 1; used.count(id) != 0; ++k) id = fallback + "-" + std::to_string(k);
    used.insert(id);
    g.id = std::move(id);

    hashing::KeyedTextSet seen;
    std::vector<plan_records::TaskGroupTask> tasks;
    for (const auto& t : g.tasks) {
      auto slug = task_group_slug(t.definition_id);
      // The first of several tasks for one plan wins, along with its enabled flag.
      if (!slug || !seen.insert(*slug).second) continue;
      bool exists = plan_ids.count(*slug) != 0;
      tasks.push_back({*slug, t.enabled && exists});
    }
    g.tasks = std::move(tasks);
    std::string_view name = util::text::trim(g.name);
    g.name = name.empty() ? std::string("Backup group") : std::string(name);
  }
}

}  // namespace qs::file_history::task_groups
