/*
 * Brings clone definitions read from settings into one canonical form. The list function passes
 * each definition through the single-record one, which in turn cleans the safety record, and then
 * settles repeated ids against the definitions already finished. Earlier entries therefore keep
 * their ids and later ones give way.
 */
#include <algorithm>

#include "file_history/plan_normalize.h"
#include "file_history/clone_records.h"
#include "file_history/settings_ids.h"
#include "util/text.h"

namespace qs::file_history {

namespace clone_records {

CloneSafetyRequirements normalize_safety_requirements(CloneSafetyRequirements s) {
  // The loop goes through pointers so that the five optional texts are rewritten in place; a blank
  // one becomes absent, and the three flags are not touched.
  for (auto* v : {&s.sacrificial_target_label, &s.sacrificial_target_id,
                  &s.sacrificial_target_host_label, &s.sacrificial_target_kind,
                  &s.sacrificial_target_host_path}) {
    *v = file_history::normalize_optional_text(*v);
  }
  return s;
}

CloneDefinition normalize_clone_definition(CloneDefinition c) {
  c.id = settings_ids::slugify_identifier(c.id);
  std::string_view name = util::text::trim(c.name);
  // The view points into c.name, so a separate string is built before the assignment overwrites
  // those bytes.
  c.name = name.empty() ? std::string("Scheduled Clone") : std::string(name);
  c.dest = file_history::normalize_optional_text(c.dest);
  if (c.primary_destination) {
    if (auto* local = std::get_if<destination_kind::LocalDestination>(&c.primary_destination->value)) {
      local->path = std::string(util::text::trim(local->path));
    }
  }
  c.source_backup_id = file_history::normalize_optional_text(c.source_backup_id);
  // Only a blank target path drops a target; a blank disk id does not.
  std::erase_if(c.targets, [](const records::image_records::RawDiskRestoreTarget& t) {
    return util::text::trim(t.target_path).empty();
  });
  for (auto& t : c.targets) {
    t.disk_id = std::string(util::text::trim(t.disk_id));
    t.target_path = std::string(util::text::trim(t.target_path));
  }
  c.schedule_policy = schedule_records::normalize_schedule_policy(c.schedule_policy);
  c.safety = normalize_safety_requirements(c.safety);
  return c;
}

void normalize_clone_definitions(std::vector<CloneDefinition>& clones) {
  std::vector<CloneDefinition> out;
  out.reserve(clones.size());
  auto taken = [&out](const std::string& id) {
    return std::any_of(out.begin(), out.end(), [&](const CloneDefinition& c) { return c.id == id; });
  };
  for (size_t n = 0; n < clones.size(); ++n) {
    CloneDefinition c = normalize_clone_definition(std::move(clones[n]));
    // The position n makes the suffix: a second "x" at n = 2 tries "x-2", then
    // "scheduled-clone-2", then "scheduled-clone-2-1" and upwards.
    if (taken(c.id)) c.id = settings_ids::slugify_identifier(c.id + "-" + std::to_string(n));
    if (taken(c.id)) c.id = "scheduled-clone-" + std::to_string(n);
    // The last fallback can be an earlier clone's own id; count on so the ids stay distinct.
    for (uint64_t k = 1; taken(c.id); ++k) {
      c.id = "scheduled-clone-" + std::to_string(n) + "-" + std::to_string(k);
    }
    out.push_back(std::move(c));
  }
  clones = std::move(out);
}

}  // namespace clone_records

}  // namespace qs::file_history
