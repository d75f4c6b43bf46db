#include "restore_target/target_identity.h"

#include <fcntl.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>

#include "fs/confined_fs.h"
#include "hashing/blake3.h"
#include "hashing/keyed_hash.h"
#include "hashing/keyed_text.h"
#include "platform/platform.h"
#include "destination_kind/destination_probe.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore_target {

uint64_t InternedTexts::hash_of(uint32_t parent, std::string_view name) {
  return hashing::keyed_hash64(name) ^ util::FlatTable::mix(parent);
}

uint32_t InternedTexts::child(uint32_t parent, std::string_view text) {
  index_.make_room([this](uint32_t id) { return hash_of(pieces_[id].parent, name(pieces_[id])); });
  const util::FlatTable::Spot spot = index_.locate(hash_of(parent, text), [&](uint32_t id) {
    const Piece& piece = pieces_[id];
    return piece.parent == parent && name(piece) == text;
  });
  if (spot.entry != util::FlatTable::k_none) return spot.entry;
  // Ids stay below k_none: the table over them holds fewer (util::FlatTable::k_max_entries).
  static_assert(util::FlatTable::k_max_entries < k_none);
  auto id = static_cast<uint32_t>(pieces_.size());
  pieces_.push_back(Piece{names_.append(text), parent, static_cast<uint32_t>(text.size())});
  index_.fill(spot, id);
  return id;
}

uint32_t InternedTexts::find(uint32_t parent, std::string_view text) const {
  const uint32_t id = index_.find(hash_of(parent, text), [&](uint32_t at) {
    const Piece& piece = pieces_[at];
    return piece.parent == parent && name(piece) == text;
  });
  return id == util::FlatTable::k_none ? k_none : id;
}

void FileClaims::reserve(size_t claims) {
  table_.reserve(claims, hash_of());
  claims_.reserve(claims);
}

void FileClaims::insert(uint32_t hash, uint32_t number) {
  table_.insert(spread(hash), static_cast<uint32_t>(claims_.size()), hash_of());
  claims_.push_back(Claim{hash, number});
}

uint32_t TargetIdentityRegistry::hash_claim(uint32_t folder, std::string_view name) {
  // Names come from documents: they are hashed with this process's key.
  const uint64_t h = hashing::keyed_hash64(name) ^ util::FlatTable::mix(folder);
  return static_cast<uint32_t>(h >> 32);
}

uint32_t InternedTexts::append_pieces(uint32_t id, std::string_view text) {
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    id = child(id, text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return id;
    start = slash + 1;
  }
}

uint32_t InternedTexts::append(uint32_t id, std::string_view text) {
  // A text ending in '/' is one whose last piece is empty and not its only one.
  if (id != k_none && pieces_[id].size == 0 && pieces_[id].parent != k_none) id = pieces_[id].parent;
  return append_pieces(id, text);
}

uint32_t InternedTexts::intern(std::string_view text, Recent& recent) {
  // The pieces shared with the last text: those ending where both texts still agree and where
  // this text's piece ends too.
  size_t common = static_cast<size_t>(
      std::mismatch(text.begin(), text.end(), recent.text.begin(), recent.text.end()).first - text.begin());
  size_t kept = 0;
  while (kept < recent.ends.size()) {
    size_t end = recent.ends[kept];
    if (end > common || (end < text.size() && text[end] != '/')) break;
    ++kept;
  }
  recent.ends.resize(kept);
  recent.ids.resize(kept);
  uint32_t id = kept == 0 ? k_none : recent.ids.back();
  size_t start = kept == 0 ? 0 : recent.ends.back() + 1;
  if (kept == 0 || recent.ends.back() < text.size()) {
    for (;;) {
      size_t slash = text.find('/', start);
      size_t end = slash == std::string_view::npos ? text.size() : slash;
      id = child(id, text.substr(start, end - start));
      recent.ends.push_back(end);
      recent.ids.push_back(id);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  recent.text.assign(text);
  return id;
}

std::vector<uint32_t> InternedTexts::prefixes(std::string_view text, std::vector<size_t>& ends, Recent& recent) {
  intern(text, recent);
  std::vector<uint32_t> ids;
  ends.clear();
  for (size_t i = 0; i < recent.ids.size(); ++i) {
    size_t end = recent.ends[i];
    uint32_t id = recent.ids[i];
    if (end == 0 && !text.empty()) {
      id = child(id, "");  // a leading separator: "/" is the pieces "" and ""
      end = 1;
    }
    if (!ends.empty() && ends.back() == end) continue;
    ids.push_back(id);
    ends.push_back(end);
  }
  return ids;
}

std::string InternedTexts::text(uint32_t id) const {
  std::vector<std::string_view> names;
  size_t size = 0;
  for (; id != k_none; id = pieces_[id].parent) {
    names.push_back(name(pieces_[id]));
    size += names.back().size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) out += '/';
    out += *it;
  }
  return out;
}

}  // namespace qs::restore_target

namespace qs::restore_target::target_identity {

namespace {

constexpr std::string_view k_short_name =
    "Restore target {} contains a DOS short-name-shaped component that is ambiguous on this case-insensitive "
    "target volume. Choose a different destination.";
constexpr std::string_view k_collision =
    "Restore target collision: {} and {} resolve to the same file or incompatible parent at {}. Choose a different "
    "selection or destination.";
constexpr std::string_view k_not_started = "{} No files were started.";

std::atomic<uint64_t> g_probe_counter{0};

// NFKC of `in`; the text unchanged when the normaliser is unavailable.
void nfkc(const icu::UnicodeString& in, icu::UnicodeString& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) out = n->normalize(in, status);
  if (U_FAILURE(status)) out = in;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `path` with its leading components equal to `prefix` removed; nothing when it does not start
// with them.
std::optional<std::filesystem::path> strip_prefix(const std::filesystem::path& path,
                                                  const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator of the prefix
    if (p == path.end() || *p != *q) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// `folder` (canonical) opened for the case probe from the handle of the restore root that holds
// it, one name at a time and never through a link; a missing root lends its creation anchor,
// the existing folder it will be made in. Nothing for a folder outside every root.
//
// The folder last opened beneath an existing root is kept: a folder beneath it is opened from it,
// so the folders of a deep chain, probed top down, cost one open each instead of one per level.
std::optional<fs::BoundDirectory> open_probe_folder(const std::vector<std::filesystem::path>& roots,
                                                    const std::filesystem::path& folder,
                                                    std::optional<fs::BoundDirectory>& nearest) {
  auto keep = [&](fs::BoundDirectory opened) -> std::optional<fs::BoundDirectory> {
    auto copy = opened.duplicate();
    if (copy.ok()) nearest.emplace(std::move(copy).value());
    return opened;
  };
  if (nearest) {
    if (auto rest = strip_prefix(folder, nearest->path()); rest && !rest->empty()) {
      auto opened = fs::confined_fs::open_confined_subdirectory(*nearest, *rest, fs::confined_fs::Create::no);
      if (opened.ok()) return keep(std::move(opened).value());
    }
  }
  for (const auto& root : roots) {
    std::filesystem::path anchor = root;
    bool root_exists = true;
    while (true) {
      if (platform::stat_path_nofollow(anchor).ok()) break;  // bound as binding a root would
      root_exists = false;
      std::filesystem::path parent = anchor.parent_path();
      if (parent == anchor) break;
      // A relative root lies beneath the current folder.
      anchor = parent.empty() ? std::filesystem::path(".") : parent;
    }
    auto top = platform::canonical_path(anchor);
    if (!top.ok()) continue;
    auto rest = strip_prefix(folder, *top);
    if (!rest || (!root_exists && !rest->empty())) continue;
    auto fd = fs::confined_fs::open_directory_no_reparse(*top);
    if (!fd.ok()) continue;
    fs::BoundDirectory bound(*top, std::move(fd).value());
    auto opened =
        fs::confined_fs::open_confined_subdirectory(bound, *rest, fs::confined_fs::Create::no);
    if (!opened.ok()) continue;
    if (root_exists) return keep(std::move(opened).value());
    return std::move(opened).value();
  }
  return std::nullopt;
}

}  // namespace

std::string fold_for_compare(std::string_view text) {
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString first;
  nfkc(source, first);
  first.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString second;
  nfkc(first, second);
  std::string out;
  second.toUTF8String(out);
  return out;
}

std::string sanitize_folder_name(std::string_view input) {
  std::string_view trimmed = util::text::trim(input);
  std::string replaced;
  size_t pos = 0;
  while (pos < trimmed.size()) {
    size_t start = pos;
    char32_t c = util::text::decode_utf8(trimmed, pos);
    bool bad = c == 0 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
               c == '\\' || c == '|' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (bad) {
      replaced += '_';
    } else {
      replaced.append(trimmed.substr(start, pos - start));
    }
  }
  std::string_view s = util::text::trim(replaced);
  auto strip_dots_spaces = [](std::string_view v, bool front) {
    while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
    while (front && !v.empty() && (v.front() == '.' || v.front() == ' ')) v.remove_prefix(1);
    return v;
  };
  s = strip_dots_spaces(s, true);
  size_t cut = 0;
  for (int chars = 0; cut < s.size() && chars < 80; ++chars) util::text::decode_utf8(s, cut);
  std::string name(strip_dots_spaces(s.substr(0, cut), false));
  if (name.empty()) return "Source";
  if (!path_text::is_portable_name(name)) return util::fmt("{}_source", name);
  return name;
}

restore_target::SourceRootFolderNames build_source_root_folder_names(
    const records::repo_records::Snapshot& snapshot) {
  std::vector<std::pair<std::string, std::string>> ids;  // id, name; first-seen order
  hashing::KeyedTextSet seen;
  for (const auto& entry : snapshot.entries) {
    if (!entry.source_root_id) continue;
    std::string id(util::text::trim(*entry.source_root_id));
    if (id.empty() || seen.contains(id)) continue;
    seen.insert(id);
    ids.emplace_back(id, sanitize_folder_name(entry.source_root_label ? *entry.source_root_label : id));
  }
  restore_target::SourceRootFolderNames out;
  if (ids.size() < 2) return out;
  auto key_of = [](const std::string& name) {
    std::string slashed = name;
    for (char& c : slashed) {
      if (c == '\\') c = '/';
    }
    return fold_for_compare(slashed);
  };
  hashing::KeyedTextMap<int> carriers;
  for (const auto& [id, name] : ids) ++carriers[key_of(name)];
  for (const auto& [id, name] : ids) {
    if (carriers[key_of(name)] == 1) {
      out.names.emplace(id, name);
    } else {
      std::string digest = hashing::blake3_hex(std::string_view(id)).substr(0, 8);
      out.names.emplace(
          id, util::fmt("{} ({})", name, util::fmt("{}-{}", sanitize_folder_name(id), digest)));
    }
  }
  out.enabled = true;
  return out;
}

namespace {

// Whether the open folder is case-sensitive, by creating a probe file in it; nothing when no
// probe can be created.
std::optional<bool> probe_case_by_writing(const platform::Fd& dir) {
  uint64_t n = g_probe_counter.fetch_add(1);
  uint32_t pid = platform::process_id();
  std::string lower = util::fmt(".quorrelstone-case-probe-{}-{}-a", pid, n);
  std::string upper = util::fmt(".QUORRELSTONE-CASE-PROBE-{}-{}-A", pid, n);
  auto probe = fs::confined_fs::open_child_file(dir, lower, fs::confined_fs::Access::write,
                                                fs::confined_fs::Disposition::create_new);
  if (!probe.ok()) return std::nullopt;
  // The probe file is removed whatever the answer, also when the lookup below fails.
  struct Remove {
    const platform::Fd& dir;
    const std::string& name;
    ~Remove() { (void)platform::unlink_at(dir, name, platform::UnlinkKind::file); }
  } remove{dir, lower};
  probe->reset();
  return !platform::stat_at_nofollow(dir, upper).ok();
}

// Whether the existing folder `folder` (canonical) and what is made in it are case-sensitive,
// found without writing: its own name (or, for a name without letters, the nearest ancestor's
// on the same volume) is looked up in the other case from its parent. Nothing when no such
// name answers.
std::optional<bool> probe_case_by_name(std::filesystem::path folder) {
  auto own = platform::stat_path_nofollow(folder);
  if (!own.ok()) return std::nullopt;
  const uint64_t device = own->dev;
  while (true) {
    std::filesystem::path parent = folder.parent_path();
    std::string name = folder.filename().string();
    if (name.empty() || parent == folder) return std::nullopt;
    std::string other = name;
    bool flipped = false;
    for (char& c : other) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
        flipped = true;
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
        flipped = true;
      }
    }
    if (flipped) {
      auto same = platform::stat_path_nofollow(folder);
      auto looked = platform::stat_path_nofollow(parent / other);
      if (!same.ok()) return std::nullopt;
      if (looked.ok()) return !(looked->dev == same->dev && looked->ino == same->ino);
      if (looked.error().is_io_not_found()) return true;
      return std::nullopt;
    }
    auto above = platform::stat_path_nofollow(parent);
    if (!above.ok() || above->dev != device) return std::nullopt;
    folder = std::move(parent);
  }
}

}  // namespace

bool probe_case_sensitive(const platform::Fd& dir) { return probe_case_by_writing(dir).value_or(false); }

namespace {

const restore_target::FolderFacts* known_missing(const TargetIdentityRegistry& registry, std::string_view folder);

// The facts of the nearest existing folder at or above `folder` ("." when none is found), from
// the registry when this pass asked before. Only existing folders are kept, with the highest
// missing folder of the last walk: every folder beneath it is missing too and shares its facts,
// while a missing level kept under its whole path would cost memory and time with the square of
// the depth.
const restore_target::FolderFacts& facts_of_folder(TargetIdentityRegistry& registry, std::string_view text) {
  if (auto it = registry.folder_facts.find(text); it != registry.folder_facts.end()) return it->second;
  if (const restore_target::FolderFacts* missing = known_missing(registry, text)) return *missing;
  // The walk up: on the text for a plain path, where each folder above is a prefix of the text
  // (one step is a search, not a parse of the path); a path that is not plain is parsed per step.
  const bool plain = path_text::is_plain_path_text(text);
  std::string_view current = text;
  std::string parsed;  // the folder walked to, for a path that is not plain
  auto parent_of = [&](std::string_view folder) -> std::string_view {
    parsed = std::filesystem::path(folder).parent_path().native();
    return parsed;
  };
  std::string highest_missing;
  bool found = false;
  if (plain) {
    // A text too long for the system to look at is passed over unparsed: its look would answer
    // nothing but the length.
    const path_text::LookLimit limit = path_text::split_at_look_limit(text);
    if (!limit.first_too_long.empty()) {
      highest_missing = std::string(limit.first_too_long);
      current = limit.lookable;
    }
  }
  while (!current.empty()) {
    if (auto it = registry.folder_facts.find(current); it != registry.folder_facts.end()) {
      if (highest_missing.empty()) return it->second;
      registry.missing_top.emplace(std::move(highest_missing), it->second);
      return registry.missing_top->second;
    }
    auto st = platform::stat_text(current);
    if (st.ok() && st->kind == platform::FileKind::directory) {
      found = true;
      break;
    }
    std::string below(current);  // `parsed`, which current may view, is replaced by the step
    std::string_view parent = plain ? path_text::parent_text(current) : parent_of(below);
    if (parent == below) break;
    highest_missing = std::move(below);
    current = parent;
  }
  restore_target::FolderFacts facts;
  facts.probe = found ? std::filesystem::path(current) : std::filesystem::path(".");
  auto canonical_result = platform::canonical_path(facts.probe);
  facts.canonical = canonical_result.ok() ? *canonical_result : facts.probe;
  auto volume = destination_kind::destination_probe::compute_volume_identity(facts.canonical.native());
  facts.volume = volume.ok() ? *volume : std::string("unknown-volume");
  std::string canonical_text = facts.canonical.string();
  auto cached = registry.case_probe_cache.find(canonical_text);
  if (cached != registry.case_probe_cache.end()) {
    facts.case_sensitive = cached->second;
  } else {
    // A probe file is made only beneath the restore's own roots; elsewhere, or where none can be
    // made, the folder's name answers. Folded case is the last resort.
    std::optional<bool> rule;
    if (auto probe_folder = open_probe_folder(registry.probe_roots, facts.canonical, registry.nearest_probe_folder))
      rule = probe_case_by_writing(probe_folder->fd());
    if (!rule) rule = probe_case_by_name(facts.canonical);
    facts.case_sensitive = rule.value_or(false);
    registry.case_probe_cache.emplace(canonical_text, facts.case_sensitive);
  }
  std::string key = facts.probe.native();
  const restore_target::FolderFacts& kept = registry.folder_facts.emplace(std::move(key), std::move(facts)).first->second;
  if (highest_missing.empty()) return kept;
  registry.missing_top.emplace(std::move(highest_missing), kept);
  return registry.missing_top->second;
}

TargetIdentity identity_of_text(const restore_target::FolderFacts& facts, const std::string& target) {
  std::string key = util::text::to_valid_utf8(target);
  if (!facts.case_sensitive) key = fold_for_compare(key);
  return {util::fmt("{}:{}{}", facts.volume.size(), facts.volume, key), facts.case_sensitive};
}

// The identity of the plain path text `path` below the folder of `facts`, or nothing when the
// text does not lie below it.
std::optional<TargetIdentity> identity_below(const restore_target::FolderFacts& facts, std::string_view path) {
  auto rest = path_text::text_below(path, facts.probe.native());
  if (!rest) return std::nullopt;
  // facts.canonical / rest, for a relative rest that is not empty.
  std::string target = facts.canonical.native();
  if (!target.empty() && target.back() != '/') target += '/';
  target += *rest;
  return identity_of_text(facts, target);
}

TargetIdentity identity_under(const restore_target::FolderFacts& facts, std::string_view text) {
  if (auto below = identity_below(facts, text)) return *std::move(below);
  // Only a path that is not plain text (or lies outside the folder) is parsed.
  std::filesystem::path path(text);
  if (auto rest_path = strip_prefix(path, facts.probe)) return identity_of_text(facts, (facts.canonical / *rest_path).string());
  return identity_of_text(facts, path.string());
}

// The facts shared by every folder at or below the highest missing folder of the last walk, when
// `folder` (plain path text) is one of them.
const restore_target::FolderFacts* known_missing(const TargetIdentityRegistry& registry, std::string_view folder) {
  if (!registry.missing_top) return nullptr;
  const std::string& top = registry.missing_top->first;
  if (!folder.starts_with(top) || (folder.size() != top.size() && folder[top.size()] != '/')) return nullptr;
  return &registry.missing_top->second;
}

// Whether a folder's text is plain: known for a prefix of a plain text (a prefix of a plain path
// ending before a separator is plain too), worked out for any other.
enum class Plain { known, ask };

// The identity of a folder above a claimed path (its text `folder`, its id `folder_id`, and the id
// of the folder above it, or k_none), once per pass.
TargetIdentityRegistry::FolderIdentity identify_ancestor(TargetIdentityRegistry& registry, uint32_t folder_id,
                                                         uint32_t parent_id, std::string_view folder, Plain plain) {
  if (const auto* known = registry.folder_identities.find(folder_id)) return *known;
  // A folder known to be missing needs no look; and none of its text is parsed as a path, which
  // would cost each level of a deep path its whole depth. Nor is a text already known to be plain
  // scanned again: the folders of a deep path would cost it the square of its length.
  std::optional<TargetIdentityRegistry::FolderIdentity> identity;
  if (plain == Plain::known || path_text::is_plain_path_text(folder)) {
    if (const restore_target::FolderFacts* missing = known_missing(registry, folder)) {
      // A missing folder is no link: its identity is its parent's and its own name, so a deep
      // chain costs each level its name, not its whole path.
      std::string_view parent = path_text::parent_text(folder);
      const TargetIdentityRegistry::FolderIdentity* above =
          parent.empty() || parent == folder || parent_id == InternedTexts::k_none
              ? nullptr
              : registry.folder_identities.find(parent_id);
      if (above != nullptr && above->case_sensitive == missing->case_sensitive) {
        std::string name = util::text::to_valid_utf8(folder.substr(parent.size() + (parent == "/" ? 0 : 1)));
        identity = {registry.texts.append(above->text, missing->case_sensitive ? name : fold_for_compare(name)),
                    missing->case_sensitive};
      } else if (auto below = identity_below(*missing, folder)) {
        identity = {registry.texts.intern(below->text), below->case_sensitive};
      }
    }
  }
  if (!identity) {
    TargetIdentity looked = identify_target(registry, folder);
    identity = {registry.texts.intern(looked.text), looked.case_sensitive};
  }
  registry.folder_identities.emplace(folder_id, *identity);
  return *identity;
}

}  // namespace

namespace {

// Whether `path` is a folder once a final link is followed, from its look without following one:
// only a link needs a second look (what cannot be looked at without following cannot be with it).
bool is_folder(std::string_view path, const engine_error::Result<platform::FileStat>& own) {
  if (!own.ok()) return false;
  if (own->kind != platform::FileKind::symlink) return own->kind == platform::FileKind::directory;
  auto st = platform::stat_text(path);
  return st.ok() && st->kind == platform::FileKind::directory;
}

// The identity of `path`, told whether it is a folder.
TargetIdentity identify_looked_at(TargetIdentityRegistry& registry, std::string_view path, bool folder) {
  if (folder) return identity_under(facts_of_folder(registry, path), path);
  // The parent of a plain path is found on its text, and parsed only the first time it is seen.
  if (path_text::is_plain_path_text(path)) {
    std::string_view parent = path_text::parent_text(path);
    if (!parent.empty() && parent != path) {
      auto known = registry.folder_facts.find(parent);
      if (known != registry.folder_facts.end()) return identity_under(known->second, path);
      if (const restore_target::FolderFacts* missing = known_missing(registry, parent)) return identity_under(*missing, path);
      return identity_under(facts_of_folder(registry, parent), path);
    }
  }
  const std::filesystem::path parsed(path);
  std::filesystem::path parent = parsed.parent_path();
  if (parsed.empty() || parent == parsed) return identity_under(facts_of_folder(registry, std::string_view()), path);
  return identity_under(facts_of_folder(registry, parent.native()), path);
}

// Who claims a target: a label text, or the caller's number for it.
struct Claimant {
  std::string_view text;
  std::optional<uint64_t> number;
};

// How a claim is kept: its identity interned in `claimed`, or (a file claim by number, whose
// target the registry can give again and whose identity was found without its path being a
// folder) as a hash and its number in `file_claims`.
enum class Kept { interned, by_number };

std::optional<std::string> register_identity(TargetIdentityRegistry& registry, std::string_view path,
                                             ClaimKind kind, Claimant label, TargetIdentity identity,
                                             Kept kept = Kept::interned);

}  // namespace

TargetIdentity identify_target(TargetIdentityRegistry& registry, std::string_view path) {
  // The path itself is looked at every time (it may be the only thing that differs between two
  // claims); the folders above it come from what this pass already learned.
  auto st = path.empty()
                ? engine_error::Result<platform::FileStat>(engine_error::EngineError::io_os(ENOENT))
                : platform::stat_text(path);
  return identify_looked_at(registry, path, st.ok() && st->kind == platform::FileKind::directory);
}

TargetIdentity identify_target(TargetIdentityRegistry& registry, const std::filesystem::path& path) {
  return identify_target(registry, std::string_view(path.native()));
}

std::optional<TargetIdentity> recorded_folder_identity(TargetIdentityRegistry& registry, std::string_view folder) {
  const auto* known = registry.folder_identities.find(registry.texts.intern(folder));
  if (known == nullptr) return std::nullopt;
  return TargetIdentity{registry.texts.text(known->text), known->case_sensitive};
}

bool is_short_name_shaped(std::string_view component) {
  size_t dot = component.find('.');
  std::string_view stem = component.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view ext = component.substr(dot + 1);
    if (ext.empty() || ext.size() > 3) return false;
    for (char c : ext) {
      if (!is_alnum(c)) return false;
    }
  }
  size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos) return false;
  std::string_view before = stem.substr(0, tilde);
  std::string_view after = stem.substr(tilde + 1);
  if (before.empty() || before.size() > 6 || after.empty() || after.size() > 6) return false;
  for (char c : before) {
    if (!is_alnum(c)) return false;
  }
  bool nonzero = false;
  for (char c : after) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           ClaimKind kind, std::string_view label) {
  return register_identity(registry, path, kind, Claimant{label, std::nullopt}, identify_target(registry, path));
}

std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           ClaimKind kind, std::string_view label,
                                           const engine_error::Result<platform::FileStat>& own) {
  bool folder = !path.empty() && is_folder(path, own);
  return register_identity(registry, path, kind, Claimant{label, std::nullopt},
                           identify_looked_at(registry, path, folder));
}

std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           ClaimKind kind, uint64_t label,
                                           const engine_error::Result<platform::FileStat>& own) {
  bool folder = !path.empty() && is_folder(path, own);
  const Kept kept = kind == ClaimKind::file && !folder && registry.target_of && label < FileClaims::k_empty ? Kept::by_number
                                                                                                : Kept::interned;
  return register_identity(registry, path, kind, Claimant{{}, label}, identify_looked_at(registry, path, folder),
                           kept);
}

std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           ClaimKind kind, std::string_view label) {
  return register_target(registry, std::string_view(path.native()), kind, label);
}

std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           ClaimKind kind, std::string_view label,
                                           const engine_error::Result<platform::FileStat>& own) {
  return register_target(registry, std::string_view(path.native()), kind, label, own);
}

std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           ClaimKind kind, uint64_t label,
                                           const engine_error::Result<platform::FileStat>& own) {
  return register_target(registry, std::string_view(path.native()), kind, label, own);
}

namespace {

std::optional<std::string> register_identity(TargetIdentityRegistry& registry, std::string_view path,
                                             ClaimKind kind, Claimant label, TargetIdentity identity, Kept kept) {
  using Registry = TargetIdentityRegistry;
  auto text_of = [&](uint64_t claimant) {
    claimant &= ~Registry::k_directory;
    if ((claimant & Registry::k_caller) == 0) return registry.texts.text(static_cast<uint32_t>(claimant));
    return registry.label_of ? registry.label_of(claimant & ~Registry::k_caller) : std::string();
  };
  auto collision = [&](uint64_t earlier) {
    std::string now = label.number ? text_of(*label.number | Registry::k_caller) : std::string(label.text);
    return util::fmt(k_collision, text_of(earlier), now, platform::display_path(std::filesystem::path(path)));
  };
  const bool plain = path_text::is_plain_path_text(path);
  if (!identity.case_sensitive) {
    auto shaped = [](std::string_view name) {
      return !(name.empty() || name == "/" || name == "." || name == ".." || !util::text::is_valid_utf8(name)) &&
             is_short_name_shaped(name);
    };
    if (plain) {
      // The components of a plain text are its pieces between separators: no path is parsed.
      std::string_view text = path;
      for (size_t start = 0;;) {
        size_t slash = text.find('/', start);
        if (shaped(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
          return util::fmt(k_short_name, platform::display_path(std::filesystem::path(path)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
    } else {
      const std::filesystem::path parsed(path);
      for (const auto& component : parsed) {
        if (shaped(component.string())) return util::fmt(k_short_name, platform::display_path(parsed));
      }
    }
  }
  // The identity as the id of its text up to the last separator and the piece after it, as the
  // texts store it. A claim kept by number interns only the former, shared by a folder's files:
  // its own text is looked up, never stored (k_none when nobody stored it).
  const size_t slash = identity.text.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(identity.text) : std::string_view(identity.text).substr(slash + 1);
  uint32_t id = InternedTexts::k_none;
  uint32_t folder = InternedTexts::k_none;
  if (kept == Kept::by_number) {
    if (slash != std::string::npos)
      folder = registry.texts.intern(std::string_view(identity.text).substr(0, slash), registry.recent_identity);
    id = registry.texts.find(folder, last);
  } else {
    id = registry.texts.intern(identity.text, registry.recent_identity);
    folder = registry.texts.parent_of(id);
  }
  // An earlier file claim kept by number with the identity `text` (whose pieces are `above` and
  // `name`): a claim under the same hash is that one only when its identity, worked out again
  // from its target, is the same text.
  auto earlier_by_number = [&](uint32_t above, std::string_view name, auto&& text) -> std::optional<uint64_t> {
    if (registry.file_claims.size() == 0) return std::nullopt;
    auto found = registry.file_claims.find(registry.claim_hash(above, name), [&](uint32_t number) {
      return identify_looked_at(registry, registry.target_of(number), false).text == text();
    });
    if (!found) return std::nullopt;
    return uint64_t{*found} | Registry::k_caller;
  };
  if (id != InternedTexts::k_none) {
    if (const uint64_t* earlier = registry.claimed.find(id)) return collision(*earlier);
  }
  if (auto earlier = earlier_by_number(folder, last, [&]() -> const std::string& { return identity.text; }))
    return collision(*earlier);
  if (kind == ClaimKind::file && id != InternedTexts::k_none) {
    if (const uint64_t* earlier = registry.ancestors.find(id)) return collision(*earlier);
  }
  // A label text is stored once the claim needs it, as a claim; a number is stored as it is.
  std::optional<uint64_t> claimant;
  auto claimant_of = [&] {
    if (!claimant) {
      claimant = label.number ? *label.number | Registry::k_caller
                              : uint64_t{registry.texts.intern(label.text, registry.recent_label)};
    }
    return *claimant;
  };
  auto claim_ancestor = [&](uint32_t folder_id, uint32_t parent_id, std::string_view ancestor,
                            Plain ancestor_plain) -> std::optional<std::string> {
    const Registry::FolderIdentity a = identify_ancestor(registry, folder_id, parent_id, ancestor, ancestor_plain);
    if (const uint64_t* earlier = registry.claimed.find(a.text); earlier && (*earlier & Registry::k_directory) == 0) {
      return collision(*earlier);
    }
    std::optional<std::string> folder_text;
    auto text = [&]() -> const std::string& {
      if (!folder_text) folder_text = registry.texts.text(a.text);
      return *folder_text;
    };
    if (auto earlier = earlier_by_number(registry.texts.parent_of(a.text), registry.texts.last_piece(a.text), text))
      return collision(*earlier);
    if (!registry.ancestors.contains(a.text)) registry.ancestors.emplace(a.text, claimant_of());
    return std::nullopt;
  };
  auto claim = [&] {
    if (kept == Kept::by_number) {
      registry.file_claims.insert(registry.claim_hash(folder, last), static_cast<uint32_t>(*label.number));
    } else {
      registry.claimed.emplace(id, claimant_of() | (kind == ClaimKind::folder ? Registry::k_directory : 0));
    }
  };
  if (plain) {
    // The folders above a plain path are the prefixes of its text, each an id: an ancestor whose
    // walk once went through is not walked again (nothing above it is claimed as a file, such a
    // claim being refused as a recorded ancestor, and its identities are recorded already).
    // Only the folders are interned: the path's own text is never asked for again.
    std::string_view text = path;
    std::string_view parent = path_text::parent_text(text);
    std::vector<size_t> ends;
    std::vector<uint32_t> ids;
    if (!parent.empty() && parent != text) ids = registry.texts.prefixes(parent, ends, registry.recent_path);
    const size_t own = ids.size();
    size_t first = own;
    while (first > 0 && !registry.walked_ancestors.contains(ids[first - 1])) --first;
    // From the top down, so that each folder finds its parent's identity already known (at most
    // one ancestor can be claimed as a file: a file claim refuses any path beneath it).
    for (size_t k = first; k < own; ++k) {
      if (auto refusal = claim_ancestor(ids[k], k > 0 ? ids[k - 1] : InternedTexts::k_none, text.substr(0, ends[k]),
                                        Plain::known))
        return refusal;
    }
    for (size_t k = first; k < own; ++k) registry.walked_ancestors.emplace(ids[k], true);
    claim();
    return std::nullopt;
  }
  std::filesystem::path ancestor(path);
  while (true) {
    std::filesystem::path parent = ancestor.parent_path();
    if (parent.empty() || parent == ancestor) break;
    ancestor = parent;
    if (auto refusal = claim_ancestor(registry.texts.intern(ancestor.native()), InternedTexts::k_none, ancestor.native(),
                                      Plain::ask))
      return refusal;
  }
  claim();
  return std::nullopt;
}

}  // namespace

PlannedTargetCheck::PlannedTargetCheck(const std::vector<std::filesystem::path>& roots) {
  registry_.probe_roots = roots;
}

engine_error::Result<void> PlannedTargetCheck::claim(const std::filesystem::path& target) {
  if (auto refusal = register_target(
          registry_, target, ClaimKind::file, util::fmt("planned file {}", platform::display_path(target)))) {
    return engine_error::EngineError::message(util::fmt(k_not_started, *refusal));
  }
  return engine_error::success();
}

PlannedTargetCheck::PlannedTargetCheck(const std::vector<std::filesystem::path>& roots,
                                       std::function<std::filesystem::path(uint64_t)> target_of) {
  registry_.probe_roots = roots;
  registry_.label_of = [target_of](uint64_t number) {
    return util::fmt("planned file {}", platform::display_path(target_of(number)));
  };
  registry_.target_of = [target_of = std::move(target_of)](uint64_t number) {
    return target_of(number).native();
  };
}

engine_error::Result<void> PlannedTargetCheck::claim(const std::filesystem::path& target, uint64_t number) {
  return claim(std::string_view(target.native()), number);
}

engine_error::Result<void> PlannedTargetCheck::claim(std::string_view target, uint64_t number) {
  auto own = target.empty() ? engine_error::Result<platform::FileStat>(engine_error::EngineError::io_os(ENOENT))
                            : platform::stat_text_nofollow(target);
  if (auto refusal = register_target(registry_, target, ClaimKind::file, number, own)) {
    return engine_error::EngineError::message(util::fmt(k_not_started, *refusal));
  }
  return engine_error::success();
}

engine_error::Result<void> check_planned_targets(const std::vector<std::filesystem::path>& targets,
                                                 const std::vector<std::filesystem::path>& roots) {
  PlannedTargetCheck check(roots);
  for (const auto& target : targets) QS_CHECK(check.claim(target));
  return engine_error::success();
}

}  // namespace qs::restore_target::target_identity
