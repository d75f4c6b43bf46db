/*
 * Cleans one hook command: the command text and its arguments pass through the same trimming, then
 * the time-out is brought into range.
 */
#include "file_history/backup_hooks.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.h"

namespace qs::file_history::backup_hooks {

std::string trim_in_place(std::string s) {
  std::string_view t = util::text::trim(s);
  size_t start = static_cast<size_t>(t.data() - s.data());
  // The tail goes first because erasing the head would shift the offsets.
  s.erase(start + t.size());
  s.erase(0, start);
  return s;
}

records::plan_records::BackupHookCommand normalize_hook_command(
    records::plan_records::BackupHookCommand c) {
  c.command = trim_in_place(std::move(c.command));
  std::vector<std::string> args;
  for (std::string& a : c.args) {
    std::string t = trim_in_place(std::move(a));
    if (!t.empty()) args.push_back(std::move(t));
  }
  c.args = std::move(args);
  // Zero is replaced before the cap, so 0 gives 300 and 7200 gives 3600.
  if (c.timeout_seconds == 0) c.timeout_seconds = 300;
  c.timeout_seconds = std::min<uint64_t>(c.timeout_seconds, 3600);
  return c;
}

}  // namespace qs::file_history::backup_hooks
