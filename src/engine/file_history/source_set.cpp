/*
 * Brings a plan's source set into one regular form: trimmed paths, a label for each root, and root
 * ids that are distinct within the set. normalize_source_set drives the work and calls the helpers
 * above it for slugs, hashed ids, labels and identity values. Roots are handled in list order, and
 * an earlier root keeps its id when a later one clashes with it.
 */
#include <algorithm>
#include <cstdio>

#include "file_history/plan_normalize.h"
#include "util/text.h"

namespace qs::file_history {

namespace {
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_slash(char c) { return c == '/' || c == '\\'; }
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
}  // namespace

// Runs of separators become one dash and leading ones vanish, because a dash is added only after
// some other character. "My Docs (2).old" gives "my-docs-2-old". The fallback is returned as it
// stands, without being slugged.
std::string slugify_with_fallback(std::string_view text, std::string_view fallback) {
  std::string out;
  // Bytes of non-ASCII characters are all at or above 0x80, so they fall to the "dropped" case.
  for (char c : util::text::trim(text)) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (is_ascii_alnum(c)) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      if (!out.empty() && out.back() != '-') out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string(fallback) : out;
}

// Hashes "position:text" with 64-bit FNV-1a, so the same path at two positions gets two ids. The
// result depends on the exact input layout and constants; changing either changes the ids
// generated for roots that have none.
std::string hashed_source_root_id(std::string_view text, uint64_t position) {
  std::string input = std::to_string(position) + ":" + std::string(text);
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned bytes matter: a signed char of 0x80 or above would be sign-extended and flip the
  // upper bits of the hash.
  for (unsigned char b : input) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen hex digits and the closing NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("source-root-") + hex;
}

// Takes the last path piece, with either slash as separator: "D:\data\photos\" gives "photos". A
// path of slashes alone leaves nothing and gives "Source".
std::string derive_source_root_label(std::string_view path) {
  std::string_view rest = util::text::trim(path);
  while (!rest.empty() && is_slash(rest.back())) rest.remove_suffix(1);
  std::string_view piece = rest;
  size_t end = rest.size();
  while (end > 0) {
    size_t start = end;
    while (start > 0 && !is_slash(rest[start - 1])) --start;
    if (start < end) {
      piece = rest.substr(start, end - start);
      break;
    }
    end = start - 1;
  }
  std::string_view label = util::text::trim(piece);
  return label.empty() ? std::string("Source") : std::string(label);
}

BackupSourceRoot source_root_from_path(std::string_view path) {
  BackupSourceRoot root;
  root.id = "source-root-default";
  root.display_label = derive_source_root_label(path);
  root.root_path = std::string(util::text::trim(path));
  return root;
}

std::optional<std::string> clean_identity_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = util::text::trim(*value);
  // A value holding "@" is dropped whole, just like a blank one.
  if (t.empty() || t.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

BackupSourceSet normalize_source_set(BackupSourceSet set,
                                     const std::optional<std::string>& legacy_source,
                                     std::string_view seed) {
  BackupSourceSet out;
  std::string_view id = util::text::trim(set.id);
  // An id that is present is only trimmed; the slug rules apply to the seed alone, so the seed "My
  // Plan" gives "source-set-my-plan".
  out.id = id.empty() ? "source-set-" + slugify_with_fallback(seed, "default") : std::string(id);
  out.capture_ntfs_permissions = set.capture_ntfs_permissions;

  // The legacy source counts only when the set has no roots. It then passes through the loop below
  // like any other root.
  if (legacy_source && set.roots.empty()) {
    std::string_view legacy = util::text::trim(*legacy_source);
    if (!legacy.empty()) set.roots.push_back(source_root_from_path(legacy));
  }

  std::vector<std::string> used;
  for (size_t position = 0; position < set.roots.size(); ++position) {
    BackupSourceRoot& root = set.roots[position];
    std::string path;
    if (root.remote_ssh_source) {
      root.remote_ssh_source =
          destination_kind::remote_ssh::normalize_ssh_source(std::move(*root.remote_ssh_source));
    }
    // Tested again because normalisation has just assigned to this optional; a root without a
    // remote source falls back to its root_path.
    if (root.remote_ssh_source) {
      path = destination_kind::remote_ssh::format_source_uri(*root.remote_ssh_source);
    } else {
      path = std::string(util::text::trim(root.root_path));
      // A root with a blank path is left out, yet position still advances, so generated ids follow
      // the input list and not the output list.
      if (path.empty()) continue;
    }
    std::string_view label = util::text::trim(root.display_label);
    root.display_label = label.empty() ? derive_source_root_label(path) : std::string(label);

    std::string_view own_id = util::text::trim(root.id);
    std::string candidate = own_id.empty() ? hashed_source_root_id(path, position)
                                           : slugify_with_fallback(own_id, "source");
    // On a clash the position is mixed into the hashed text as well. If two roots have the id
    // "docs", the one at position 1 gets the hash of its path plus "-1".
    if (contains(used, candidate)) {
      candidate = hashed_source_root_id(path + "-" + std::to_string(position), position);
      if (contains(used, candidate)) {
        candidate = "source-root-" + std::to_string(position);
        // That last fallback can itself be an earlier root's own id; count on until it is free
        // so that the ids of a set stay distinct.
        for (uint64_t n = 1; contains(used, candidate); ++n) {
          candidate = "source-root-" + std::to_string(position) + "-" + std::to_string(n);
        }
      }
    }
    // Must come before the move on the next line, which empties candidate.
    used.push_back(candidate);
    root.id = std::move(candidate);
    root.root_path = std::move(path);
    if (root.platform_identity) {
      auto& identity = *root.platform_identity;
      for (auto* v : {&identity.volume_uuid, &identity.volume_serial, &identity.device_id,
                      &identity.mount_id, &identity.unc_share, &identity.filesystem_type}) {
        *v = clean_identity_value(*v);
      }
    }
    out.roots.push_back(std::move(root));
  }
  return out;
}

}  // namespace qs::file_history
