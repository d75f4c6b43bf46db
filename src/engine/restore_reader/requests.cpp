#include "restore_reader/requests.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "hashing/blake3.h"
#include "restore_reader/repo_config.h"
#include "restore_reader/snapshots.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore_reader {

using json::field;
using json::Presence;
using json::Strictness;
using json::WhenAbsent;

const json::RecordDef<RepositoryInfo>& json_record_def(const RepositoryInfo*) {
  static const json::RecordDef<RepositoryInfo> def{"RepositoryInfo", Strictness::strict, {
      field<&RepositoryInfo::repo_path>("repo_path", Presence::required),
      field<&RepositoryInfo::repo_version>("repo_version", Presence::required),
      field<&RepositoryInfo::reader_repo_version>("reader_repo_version", Presence::required),
      field<&RepositoryInfo::machine_name>("machine_name", Presence::required),
      field<&RepositoryInfo::encrypted>("encrypted", Presence::required),
      field<&RepositoryInfo::unlocked>("unlocked", Presence::required),
      field<&RepositoryInfo::snapshot_count>("snapshot_count", Presence::optional),
  }};
  return def;
}

const json::RecordDef<SourceRootSummary>& json_record_def(const SourceRootSummary*) {
  static const json::RecordDef<SourceRootSummary> def{"SourceRootSummary", Strictness::strict, {
      field<&SourceRootSummary::id>("id", Presence::required),
      field<&SourceRootSummary::label>("label", Presence::defaulted_optional, WhenAbsent::omit),
      field<&SourceRootSummary::root_path>("root_path", Presence::defaulted_optional, WhenAbsent::omit),
  }};
  return def;
}

const json::RecordDef<DefinitionSummary>& json_record_def(const DefinitionSummary*) {
  static const json::RecordDef<DefinitionSummary> def{"DefinitionSummary", Strictness::strict, {
      field<&DefinitionSummary::definition_id>("definition_id", Presence::optional),
      field<&DefinitionSummary::definition_name>("definition_name", Presence::optional),
      field<&DefinitionSummary::source_path>("source_path", Presence::required),
      field<&DefinitionSummary::source_roots>("source_roots", Presence::required),
      field<&DefinitionSummary::snapshot_count>("snapshot_count", Presence::required),
      field<&DefinitionSummary::latest_snapshot_id>("latest_snapshot_id", Presence::optional),
  }};
  return def;
}

const json::RecordDef<ListResult>& json_record_def(const ListResult*) {
  static const json::RecordDef<ListResult> def{"ListResult", Strictness::strict, {
      field<&ListResult::definitions>("definitions", Presence::required),
      field<&ListResult::snapshots>("snapshots", Presence::required),
  }};
  return def;
}

const json::RecordDef<SearchHit>& json_record_def(const SearchHit*) {
  static const json::RecordDef<SearchHit> def{"SearchHit", Strictness::strict, {
      field<&SearchHit::snapshot_id>("snapshot_id", Presence::required),
      field<&SearchHit::snapshot_timestamp>("snapshot_timestamp", Presence::required),
      field<&SearchHit::source_path>("source_path", Presence::required),
      field<&SearchHit::source_root_id>("source_root_id", Presence::optional),
      field<&SearchHit::source_root_label>("source_root_label", Presence::optional),
      field<&SearchHit::source_root_path>("source_root_path", Presence::optional),
      field<&SearchHit::path>("path", Presence::required),
      field<&SearchHit::file_type>("file_type", Presence::required),
      field<&SearchHit::size>("size", Presence::required),
      field<&SearchHit::mtime>("mtime", Presence::required),
      field<&SearchHit::mode>("mode", Presence::required),
  }};
  return def;
}

namespace {

namespace msg {
constexpr std::string_view locked = "repository is encrypted; unlock with --secret-env or --secret-file";
}  // namespace msg

std::vector<std::string> manifest_keys(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& key) { return !classify_snapshot_key(key); });
  return keys;
}

// Absent first, then by bytes.
bool optional_less(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && b;
  return *a < *b;
}

// Whether `haystack` holds `folded` (already in ASCII lower case) with ASCII case ignored. Asked of
// every path of every manifest: a place is looked at further only where its first byte matches.
bool contains_folded(std::string_view haystack, std::string_view folded) {
  if (folded.empty()) return true;
  if (folded.size() > haystack.size()) return false;
  const char first = folded.front();
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  for (size_t start = 0; start + folded.size() <= haystack.size(); ++start) {
    if (haystack[start] != first && haystack[start] != first_upper) continue;
    size_t i = 1;
    while (i < folded.size() && util::text::ascii_lower(haystack[start + i]) == folded[i]) ++i;
    if (i == folded.size()) return true;
  }
  return false;
}

// The longest source-root text (id, label or path) that list and search keep and show whole.
// The longest is a root's path: Windows takes paths of up to 32,767 UTF-16 units, at most 98,301
// bytes of UTF-8, the other systems far less (4,096 bytes on Linux, 1,024 on macOS), and a root's
// id and label are shorter than its path. A longer text names no folder of any system; it is
// kept and shown shortened, so that a manifest of many such roots (up to the reader's 1 MiB each)
// costs a tenth of their bytes, not all of them, and prints no megabyte of one text.
constexpr size_t k_longest_root_text = 98301;

std::optional<std::string> shown_root_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::text::shortened(*text, k_longest_root_text);
}

// Whether `kept` is what shown_root_text keeps of `text`: a text short enough is compared as it
// stands, without a copy.
bool keeps_root_text(const std::optional<std::string>& kept, const std::optional<std::string>& text) {
  if (!text || text->size() <= k_longest_root_text) return kept == text;
  return kept && *kept == util::text::shortened(*text, k_longest_root_text);
}

// What tells a source root apart from the others: its whole trimmed id. An id too long to keep
// whole is told by what is shown of it and the digest of all of it, so that two ids alike in their
// shown bytes stay two roots while only a bounded part of each is kept.
std::string root_identity(std::string_view id) {
  std::string identity;
  if (id.size() <= k_longest_root_text) {
    identity.reserve(id.size() + 1);
    identity += 'w';
    identity += id;
    return identity;
  }
  const hashing::Digest digest = hashing::blake3(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
  identity = 's' + hashing::digest_hex(digest);
  identity += util::text::shortened(id, k_longest_root_text);
  return identity;
}

struct DefinitionGroup {
  DefinitionSummary summary;
  std::set<std::string> root_ids;  // root_identity of each root
};

// The source roots of one manifest, first occurrence of each trimmed id in entry order.
struct ManifestRoots {
  std::set<std::string, std::less<>> ids;  // root_identity of each root
  std::vector<std::pair<std::string, SourceRootSummary>> roots;

  void add(const records::repo_records::ManifestEntry& entry) {
    if (!entry.source_root_id) return;
    const std::string_view id = util::text::trim(*entry.source_root_id);
    if (id.empty()) return;
    std::string identity = root_identity(id);
    if (!ids.insert(identity).second) return;
    roots.emplace_back(std::move(identity),
                       SourceRootSummary{util::text::shortened(id, k_longest_root_text),
                                         shown_root_text(entry.source_root_label),
                                         shown_root_text(entry.source_root_path)});
  }
};

void merge_source_roots(DefinitionGroup& group, ManifestRoots& manifest) {
  for (auto& [identity, root] : manifest.roots) {
    if (!group.root_ids.insert(std::move(identity)).second) continue;
    group.summary.source_roots.push_back(std::move(root));
  }
}

}  // namespace

namespace {

// One key per distinct source-root triple: presence, length and bytes of each field, so that no
// two triples share a key.
void append_root_key_part(std::string& key, const std::optional<std::string>& part) {
  if (!part) {
    key += '\0';
    return;
  }
  key += '\1';
  uint64_t length = part->size();
  key.append(reinterpret_cast<const char*>(&length), sizeof length);
  key += *part;
}

}  // namespace

SearchHits::SearchHits() = default;
SearchHits::~SearchHits() = default;
SearchHits::SearchHits(SearchHits&&) = default;
SearchHits& SearchHits::operator=(SearchHits&&) = default;

uint32_t SearchHits::folder_of(std::string_view folder) {
  // Entries come folder by folder, so the folder of the hit before is the likely one.
  if (!hits_.empty() && hits_.back().folder != k_no_folder && folders_.text(hits_.back().folder) == folder)
    return hits_.back().folder;
  return folders_.id_of(folder);
}

uint32_t SearchHits::root_of(const records::repo_records::ManifestEntry& entry) {
  if (!hits_.empty()) {
    uint32_t last = hits_.back().root;
    const Root& root = roots_[last];
    if (keeps_root_text(root.id, entry.source_root_id) && keeps_root_text(root.label, entry.source_root_label) &&
        keeps_root_text(root.path, entry.source_root_path))
      return last;
  }
  Root shown{shown_root_text(entry.source_root_id), shown_root_text(entry.source_root_label),
             shown_root_text(entry.source_root_path)};
  std::string key;
  append_root_key_part(key, shown.id);
  append_root_key_part(key, shown.label);
  append_root_key_part(key, shown.path);
  auto [it, inserted] = root_ids_.try_emplace(std::move(key), static_cast<uint32_t>(roots_.size()));
  if (inserted) roots_.push_back(std::move(shown));
  return it->second;
}

void SearchHits::add(const records::repo_records::ManifestEntry& entry) {
  std::string_view path = entry.path;
  size_t slash = path.rfind('/');
  uint32_t folder = slash == std::string_view::npos ? k_no_folder : folder_of(path.substr(0, slash));
  std::string_view name = texts_.store(slash == std::string_view::npos ? path : path.substr(slash + 1));
  Hit hit{};
  hit.name = name.data();
  hit.name_length = name.size();
  hit.file_type = static_cast<uint64_t>(entry.file_type);
  hit.size = entry.size;
  hit.mtime = entry.mtime;
  hit.folder = folder;
  hit.root = root_of(entry);
  hit.mode = entry.mode;
  hits_.push_back(hit);
}

void SearchHits::end_manifest(const records::repo_records::Snapshot& snapshot) {
  size_t begin = manifests_.empty() ? 0 : manifests_.back().end;
  if (begin == hits_.size()) return;
  manifests_.push_back(ManifestFields{hits_.size(), snapshot.id, snapshot.timestamp, snapshot.source_path});
}

void SearchHits::fill(size_t index, SearchHit& out) const {
  const Hit& hit = hits_[index];
  auto manifest = std::upper_bound(manifests_.begin(), manifests_.end(), index,
                                   [](size_t i, const ManifestFields& m) { return i < m.end; });
  out.snapshot_id = manifest->id;
  out.snapshot_timestamp = manifest->timestamp;
  out.source_path = manifest->source_path;
  const Root& root = roots_[hit.root];
  out.source_root_id = root.id;
  out.source_root_label = root.label;
  out.source_root_path = root.path;
  out.path.clear();
  if (hit.folder != k_no_folder) {
    out.path.append(folders_.text(hit.folder));
    out.path += '/';
  }
  out.path.append(hit.name, hit.name_length);
  out.file_type = static_cast<records::repo_records::EntryKind>(hit.file_type);
  out.size = hit.size;
  out.mtime = hit.mtime;
  out.mode = hit.mode;
}

SearchHit SearchHits::operator[](size_t index) const {
  SearchHit hit;
  fill(index, hit);
  return hit;
}

engine_error::Result<void> require_reader_unlocked(const RestoreReader& reader) {
  if (is_locked(reader)) return engine_error::EngineError::message(std::string(msg::locked));
  return engine_error::success();
}

engine_error::Result<RepositoryInfo> repository_info(const RestoreReader& reader) {
  records::repo_records::RepoConfig fresh = QS_TRY(revalidate_identity(reader));
  RepositoryInfo info;
  info.repo_path = reader.path.string();
  info.repo_version = fresh.version;
  info.reader_repo_version = repo_config::k_reader_repo_version;
  info.machine_name = fresh.machine_name;
  info.encrypted = fresh.encryption.has_value();
  info.unlocked = !is_locked(reader);
  if (info.unlocked) {
    store::RepositoryStore store = open_repository_store(reader);
    info.snapshot_count = QS_TRY(store::repo_store::count_objects_matching(
        store, "snapshots/", [](std::string_view key) { return classify_snapshot_key(key); }));
  }
  return info;
}

engine_error::Result<std::vector<records::repo_records::SnapshotMeta>> list_snapshots(
    const RestoreReader& reader) {
  QS_CHECK(require_reader_unlocked(reader));
  return load_snapshot_metas(reader);
}

namespace {

// `metas` (when given) receives what the snapshot half of `list` takes from the manifests read here.
engine_error::Result<std::vector<DefinitionSummary>> definitions_of(const RestoreReader& reader,
                                                                   ManifestMetas* metas) {
  QS_CHECK(require_reader_unlocked(reader));
  store::RepositoryStore store = open_repository_store(reader);
  std::vector<std::string> keys =
      manifest_keys(QS_TRY(store::repo_store::list_keys(store, "snapshots/")));
  std::sort(keys.begin(), keys.end());

  using GroupKey = std::pair<std::optional<std::string>, std::string>;
  auto key_less = [](const GroupKey& a, const GroupKey& b) {
    if (a.first != b.first) return optional_less(a.first, b.first);
    return a.second < b.second;
  };
  std::map<GroupKey, DefinitionGroup, decltype(key_less)> groups(key_less);
  for (const auto& key : keys) {
    ManifestRoots roots;
    records::repo_records::Snapshot snapshot = QS_TRY(parse_stored_snapshot_manifest(
        store, key, [&](const records::repo_records::ManifestEntry& entry) { roots.add(entry); }, metas));
    GroupKey group_key{snapshot.definition_id, std::string(util::text::trim(snapshot.source_path))};
    auto [it, inserted] = groups.try_emplace(group_key);
    DefinitionSummary& summary = it->second.summary;
    if (inserted) {
      summary.definition_id = snapshot.definition_id;
      summary.source_path = group_key.second;
    }
    ++summary.snapshot_count;
    if (!summary.definition_name) summary.definition_name = snapshot.definition_name;
    summary.latest_snapshot_id = snapshot.id;
    merge_source_roots(it->second, roots);
  }

  std::vector<DefinitionSummary> out;
  for (auto& [key, group] : groups) {
    auto& roots = group.summary.source_roots;
    std::stable_sort(roots.begin(), roots.end(), [](const SourceRootSummary& a, const SourceRootSummary& b) {
      if (a.label != b.label) return optional_less(a.label, b.label);
      if (a.id != b.id) return a.id < b.id;
      return optional_less(a.root_path, b.root_path);
    });
    out.push_back(std::move(group.summary));
  }
  return out;
}

}  // namespace

engine_error::Result<std::vector<DefinitionSummary>> list_definitions(const RestoreReader& reader) {
  return definitions_of(reader, nullptr);
}

engine_error::Result<ListResult> list_repository(const RestoreReader& reader) {
  ManifestMetas metas;
  ListResult result;
  result.definitions = QS_TRY(definitions_of(reader, &metas));
  QS_CHECK(require_reader_unlocked(reader));
  result.snapshots = QS_TRY(load_snapshot_metas(reader, &metas));
  return result;
}

engine_error::Result<SearchHits> search_entries(const RestoreReader& reader, std::string_view query,
                                               uint64_t limit) {
  QS_CHECK(require_reader_unlocked(reader));
  std::string_view needle = util::text::trim(query);
  SearchHits hits;
  if (limit == 0 || needle.empty()) return hits;
  store::RepositoryStore store = open_repository_store(reader);
  std::vector<std::string> keys =
      manifest_keys(QS_TRY(store::repo_store::list_keys(store, "snapshots/")));
  std::sort(keys.begin(), keys.end(), std::greater<>());
  const std::string folded = util::text::ascii_lower(needle);
  for (const auto& key : keys) {
    // Only the hits are kept while the manifest is read; they count once it has passed its checks.
    records::repo_records::Snapshot snapshot = QS_TRY(stream_snapshot_manifest_by_key(
        store, key, [&](records::repo_records::ManifestEntry& entry) {
          if (hits.size() == limit || !contains_folded(entry.path, folded)) return;
          hits.add(entry);
        }));
    hits.end_manifest(snapshot);
    if (hits.size() == limit) return hits;
  }
  return hits;
}

}  // namespace qs::restore_reader
