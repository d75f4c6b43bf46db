/*
 * Judges whether a restore may write to the place it was asked to, with two checks that share no
 * state. For an original-location restore, each selected entry is reduced to its source root, and
 * each distinct root is matched as normalized text against the settings' roots, then probed on
 * disk; refusals gather in the preview and the walk goes on. The repository check instead follows
 * the file system, from the target's nearest existing ancestor up to the top, and returns an error
 * at the first match.
 */
#include "restore/restore_guard.h"

#include <fcntl.h>

#include "fs/local_fs.h"
#include "platform/platform.h"
#include "settings/settings_load.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore::restore_guard {

namespace {

namespace msg {
constexpr std::string_view no_root_path =
    "{} does not record an original source-root path; restore to a new location instead.";
constexpr std::string_view not_trusted =
    "{} at {} is not a trusted current backup source; restore to a new location instead.";
constexpr std::string_view not_mounted = "{} is not mounted at {}; original-location restore is blocked.";
constexpr std::string_view not_folder = "{} is not a folder at {}; original-location restore is blocked.";
constexpr std::string_view not_readable = "{} is not readable at {}; original-location restore is blocked.";
constexpr std::string_view target_in_repository =
    "restore reader refuses a target inside the repository: {} lies within {}; choose a target outside it";
constexpr std::string_view unnamed_source = "Original source";
}  // namespace msg

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Works on text alone, without asking the disk. Trailing separators go, except a lone one or a
// drive root's: "/Data/Photos//" becomes "/data/photos", "C:\\" stops at "c:\", and "/" stays.
// Blank input gives an empty string, which callers must treat as no root.
std::string normalize_root_for_compare(std::string_view path) {
  std::string s(util::text::trim(util::text::to_valid_utf8(path)));
  auto is_drive_root = [](const std::string& t) {
    char c = t[0];
    return t.size() == 3 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && t[1] == ':' && is_separator(t[2]);
  };
  while (s.size() > 1 && is_separator(s.back()) && !is_drive_root(s)) s.pop_back();
  return util::text::ascii_lower(s);
}

hashing::KeyedTextSet collect_trusted_source_roots() {
  hashing::KeyedTextSet trusted;
  // Settings that cannot be loaded trust nothing, so every original-location restore blocks.
  auto settings = settings::load_app_settings();
  if (!settings.ok()) return trusted;
  auto add = [&trusted](std::string_view path) {
    std::string compared = normalize_root_for_compare(path);
    if (!compared.empty()) trusted.insert(std::move(compared));
  };
  if (settings->source) add(*settings->source);
  for (const auto& definition : settings->file_history_definitions) {
    if (definition.source) add(*definition.source);
    for (const auto& root : definition.source_set.roots) add(root.root_path);
  }
  return trusted;
}

void check_original_location_roots(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<const records::repo_records::ManifestEntry*>& entries,
    restore::RestorePreview& preview) {
  check_original_location_roots(snapshot, entries, preview, collect_trusted_source_roots());
}

void check_original_location_roots(
    const records::repo_records::Snapshot& snapshot,
    const std::vector<const records::repo_records::ManifestEntry*>& entries,
    restore::RestorePreview& preview, const hashing::KeyedTextSet& trusted) {
  // Counted over the whole snapshot, not just the selection: with two or more distinct ids,
  // snapshot.source_path cannot tell which root an entry came from, so it no longer stands in for
  // a missing path.
  hashing::KeyedTextSet ids;
  for (const auto& entry : snapshot.entries) {
    if (entry.source_root_id && !util::text::trim(*entry.source_root_id).empty()) {
      ids.insert(std::string(util::text::trim(*entry.source_root_id)));
    }
  }
  bool several_roots = ids.size() >= 2;
  hashing::KeyedTextSet seen;
  // Only ever clears the flag, so a refusal noted earlier in the preview stands.
  auto block = [&](std::string sentence) {
    preview.restorable = false;
    preview.notes.push_back(std::move(sentence));
  };
  for (const auto* entry : entries) {
    std::string label = entry->source_root_label ? *entry->source_root_label
                        : entry->source_root_id  ? *entry->source_root_id
                                                 : std::string(msg::unnamed_source);
    std::optional<std::string> root;
    if (entry->source_root_path && !util::text::trim(*entry->source_root_path).empty()) {
      root = std::string(util::text::trim(*entry->source_root_path));
    } else if (!several_roots && !util::text::trim(snapshot.source_path).empty()) {
      root = snapshot.source_path;
    }
    if (!root) {
      // With no path to tell roots apart, the label does: a thousand such entries under one label
      // give one sentence. The prefix keeps these keys apart from the paths in the same set.
      if (seen.insert(util::fmt("missing-root-path:{}", label)).second)
        block(util::fmt(msg::no_root_path, label));
      continue;
    }
    std::string shown = util::text::to_valid_utf8(*root);
    // Marked before it is judged, so a root shared by many entries is probed once and its sentence
    // carries the first entry's label.
    if (!seen.insert(shown).second) continue;
    std::string compared = normalize_root_for_compare(*root);
    if (compared.empty() || !trusted.contains(compared)) {
      block(util::fmt(msg::not_trusted, label, shown));
      continue;
    }
    // Probes the recorded spelling, not the lower-cased form, which could name another folder
    // where case matters.
    auto st = platform::stat_path(*root);
    if (!st.ok()) {
      block(util::fmt(msg::not_mounted, label, shown));
    } else if (st->kind != platform::FileKind::directory) {
      block(util::fmt(msg::not_folder, label, shown));
    } else {
      // A stat does not prove the folder can be listed, so it is opened and a reader started on
      // it.
      auto dir = platform::open_path(*root, O_RDONLY | O_DIRECTORY);
      bool listable = dir.ok() && platform::DirReader::open(*dir).ok();
      if (!listable) block(util::fmt(msg::not_readable, label, shown));
    }
  }
}

engine_error::Result<void> check_target_outside_repository(const std::filesystem::path& repository,
                                                           const std::filesystem::path& target,
                                                           const std::filesystem::path& named) {
  platform::FileStat repo = QS_TRY(platform::stat_path(repository));
  std::filesystem::path absolute = QS_TRY(fs::local_fs::absolute_path(target));
  std::filesystem::path nearest = absolute.lexically_normal();
  // The folders still to be created cannot be links; where the target lands is decided by its
  // nearest existing ancestor.
  while (!platform::stat_path(nearest).ok()) {
    std::filesystem::path parent = nearest.parent_path();
    // The top folder is its own parent, which ends the climb.
    if (parent == nearest) return engine_error::success();
    nearest = std::move(parent);
  }
  std::filesystem::path resolved = QS_TRY(platform::canonical_path(nearest));
  // Starts at the resolved folder itself, so a target equal to the repository is caught too. If
  // only /mnt/a of /mnt/a/new/sub exists and links to /repo/x, the walk compares /repo/x, then
  // /repo.
  for (std::filesystem::path at = resolved;; at = at.parent_path()) {
    auto st = platform::stat_path(at);
    // Inode numbers repeat across file systems, so the device must match as well.
    if (st.ok() && st->dev == repo.dev && st->ino == repo.ino) {
      return engine_error::EngineError::message(
          util::fmt(msg::target_in_repository, platform::display_path(named), platform::display_path(repository)));
    }
    // Tested after the comparison, so the top folder is compared too.
    if (at == at.parent_path()) return engine_error::success();
  }
}

}  // namespace qs::restore::restore_guard
