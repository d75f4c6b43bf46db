/*
 * Names staging folders after the process that makes them, and later deletes those whose maker is
 * gone. A new folder takes its name from folder_prefix; the sweep splits each entry's name back
 * into boot id, process id and start, asks the platform about that process, and removes the folder
 * only on proof. Doubt, such as an unreadable name or start time, keeps the folder.
 */
#include "image_external/staging_folders.h"

#include <fcntl.h>

#include <optional>
#include <vector>

#include "platform/platform.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::image_external::staging_folders {

namespace {

// Without a boot id, no later run could tell this computer's folders; "0" marks that.
std::string this_boot() { return platform::boot_id().value_or("0"); }

struct Maker {
  std::string boot;
  uint64_t pid = 0;
  uint64_t start = 0;
};

// "{boot}-{pid}-{start}-{random}" after the prefix.
std::optional<Maker> maker_of(std::string_view name) {
  if (!name.starts_with(k_prefix)) return std::nullopt;
  name.remove_prefix(k_prefix.size());
  std::string_view fields[3];
  for (auto& field : fields) {
    size_t dash = name.find('-');
    // Each field must be closed by a dash, so a name that stops early is no match; what follows
    // the third dash is not looked at.
    if (dash == std::string_view::npos) return std::nullopt;
    field = name.substr(0, dash);
    name.remove_prefix(dash + 1);
  }
  auto pid = util::text::parse_decimal_u64(fields[1]);
  auto start = util::text::parse_decimal_u64(fields[2]);
  // A boot of "0" fails the 32-digit test, so a folder made without a boot id is never swept.
  if (!pid || !start || !util::text::is_lower_hex(fields[0], 32)) return std::nullopt;
  return Maker{std::string(fields[0]), *pid, *start};
}

bool maker_ended(const Maker& maker, std::string_view boot) {
  if (maker.boot != boot || maker.pid == platform::process_id()) return false;
  if (platform::process_state(maker.pid) == platform::ProcessState::exited) return true;
  // A process id in use again by a process that started at another time: the maker is gone.
  // (A start of 0 says the maker could not read its own.)
  if (maker.start == 0) return false;
  // A start that cannot be read proves nothing, so the maker counts as alive.
  auto start = platform::process_start_ticks(maker.pid);
  return start && *start != maker.start;
}

}  // namespace

std::string folder_prefix() {
  uint32_t pid = platform::process_id();
  return util::fmt("{}{}-{}-{}-", k_prefix, this_boot(), pid,
                   platform::process_start_ticks(pid).value_or(0));
}

engine_error::Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& parent) {
  return platform::make_private_directory(parent, folder_prefix());
}

size_t remove_dead_staging_folders(const std::filesystem::path& parent) {
  auto boot = platform::boot_id();
  if (!boot) return 0;
  auto dir = platform::open_path(parent, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return 0;
  auto reader = platform::DirReader::open(*dir);
  if (!reader.ok()) return 0;
  // Names are gathered first and removed after, so the folder is not changed while it is being
  // read.
  std::vector<std::string> dead;
  while (true) {
    auto entry = reader->next();
    if (!entry.ok() || !*entry) break;
    auto maker = maker_of((*entry)->name);
    if (maker && maker_ended(*maker, *boot)) dead.push_back(std::move((*entry)->name));
  }
  size_t removed = 0;
  for (const auto& name : dead) {
    auto st = platform::stat_at_nofollow(*dir, name);
    // A file or link that merely carries such a name is left alone.
    if (!st.ok() || st->kind != platform::FileKind::directory) continue;
    platform::remove_tree(parent / name);
    ++removed;
  }
  return removed;
}

}  // namespace qs::image_external::staging_folders
