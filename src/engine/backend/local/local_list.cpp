// The listings of LocalBackend. A listing is complete or fails: any problem anywhere in the walk
// fails the whole call. It never passes through a link: a symbolic link, or any entry that is
// neither a regular file nor a folder, fails the call, so a listing cannot report objects from
// outside the root. Temporary files of unfinished writes and the folder metadata files of other
// systems are passed over.
#include <algorithm>
#include <functional>

#include "backend/local/local_backend.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::local {

namespace {

constexpr const char* k_prefix_uninspectable =
    "Could not inspect repository prefix {}: {}. No partial listing was accepted.";
constexpr const char* k_prefix_is_link =
    "Repository prefix {} is a link or reparse point. Refusing a listing that could escape the "
    "repository.";
constexpr const char* k_incomplete =
    "Could not completely list repository prefix {}: {}. No partial listing was accepted.";
constexpr const char* k_walk_error = "IO error for operation on {}: {}";
constexpr const char* k_entry_is_link =
    "Repository entry {} is a link or reparse point. Refusing a listing that could escape the "
    "repository.";
constexpr const char* k_entry_uninspectable =
    "Could not inspect repository entry {} for a reparse point: {}. No partial listing was "
    "accepted.";
constexpr const char* k_listed_path_escaped = "listed path escaped backend root";

enum class Flow { next, stop };
// Called for each listed object with its full path and size.
using Visit = std::function<Result<Flow>(const std::filesystem::path&, uint64_t)>;

bool is_skipped_file_name(std::string_view name) {
  return name.starts_with(".tmp-") || name.starts_with("._") || name == ".DS_Store";
}

class Walk {
 public:
  Walk(const LocalBackend& backend, std::string_view prefix, const Visit& visit)
      : backend_(backend), prefix_(prefix), visit_(visit) {}

  Result<void> run() {
    std::filesystem::path start = QS_TRY(resolve_repository_key(backend_, prefix_));
    auto st = platform::stat_path_nofollow(start);
    if (!st.ok()) {
      if (st.error().is_io_not_found()) return success();  // an empty repository area
      return EngineError::message(fmt(k_prefix_uninspectable, quoted_prefix(),
                                      confined_fs::io_text(st.error())));
    }
    if (st->kind == platform::FileKind::symlink) {
      return EngineError::message(fmt(k_prefix_is_link, quoted_prefix()));
    }
    if (st->kind != platform::FileKind::directory) {
      QS_TRY(object(start, start.filename().native(), *st));
      return success();
    }
    const bound::CreationAnchor* anchor = backend_.creation_anchor();
    if (anchor == nullptr) return EngineError::message(backend_.anchor_failure());
    auto dir = bound::check_creation_anchor(*anchor, start, confined_fs::Create::no);
    if (!dir.ok()) return incomplete(start, dir.error());
    QS_TRY(folder(dir->fd(), start));
    return success();
  }

 private:
  std::string quoted_prefix() const { return text::escape_quoted(prefix_); }

  EngineError incomplete(const std::filesystem::path& path, const EngineError& error) const {
    std::string walk_error = fmt(k_walk_error, path.native(), confined_fs::io_text(error));
    return EngineError::message(fmt(k_incomplete, quoted_prefix(), walk_error));
  }

  Result<Flow> folder(const platform::Fd& dir, const std::filesystem::path& dir_path) {
    auto reader = platform::DirReader::open(dir);
    if (!reader.ok()) return incomplete(dir_path, reader.error());
    for (;;) {
      auto entry = reader->next();
      if (!entry.ok()) return incomplete(dir_path, entry.error());
      if (!entry->has_value()) return Flow::next;
      const platform::DirEntry& e = **entry;
      std::filesystem::path path = dir_path / e.name;
      if (e.kind_known && e.kind == platform::FileKind::symlink) {
        return EngineError::message(fmt(k_entry_is_link, path.native()));
      }
      // A temporary file may be renamed away at any moment; the enumeration already says what
      // it is, so it is passed over without another look.
      if (e.kind_known && e.kind == platform::FileKind::regular && is_skipped_file_name(e.name)) {
        continue;
      }
      auto st = platform::stat_at_nofollow(dir, e.name);
      if (!st.ok()) {
        // Removed by another process since it was enumerated: not part of this listing.
        if (st.error().is_io_not_found()) continue;
        return EngineError::message(
            fmt(k_entry_uninspectable, path.native(), confined_fs::io_text(st.error())));
      }
      Flow flow = Flow::next;
      if (st->kind == platform::FileKind::directory) {
        auto child = confined_fs::open_child_directory(dir, e.name);
        if (!child.ok()) return incomplete(path, child.error());
        flow = QS_TRY(folder(*child, path));
      } else {
        flow = QS_TRY(object(path, e.name, *st));
      }
      if (flow == Flow::stop) return flow;
    }
  }

  // A non-folder entry: a regular file is offered to the visitor; anything else (a symbolic
  // link, FIFO, device or socket) fails the listing.
  Result<Flow> object(const std::filesystem::path& path, std::string_view name,
                      const platform::FileStat& st) {
    if (st.kind != platform::FileKind::regular) {
      return EngineError::message(fmt(k_entry_is_link, path.native()));
    }
    if (is_skipped_file_name(name)) return Flow::next;
    return visit_(path, st.size);
  }

  const LocalBackend& backend_;
  std::string_view prefix_;
  const Visit& visit_;
};

Result<void> walk(const LocalBackend& backend, std::string_view prefix, const Visit& visit) {
  return Walk(backend, prefix, visit).run();
}

// The key of a listed path: relative to the root, as valid UTF-8, with forward slashes.
Result<std::string> key_of(const LocalBackend& backend, const std::filesystem::path& path) {
  auto relative = bound::strip_path_prefix(path, backend.root());
  if (!relative) return EngineError::message(k_listed_path_escaped);
  std::string key = text::to_valid_utf8(relative->native());
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

}  // namespace

Result<std::vector<ListedObject>> list_with_sizes(const LocalBackend& backend,
                                                  std::string_view prefix) {
  std::vector<ListedObject> out;
  QS_CHECK(walk(backend, prefix, [&](const std::filesystem::path& path, uint64_t size) -> Result<Flow> {
    out.push_back(ListedObject{QS_TRY(key_of(backend, path)), size});
    return Flow::next;
  }));
  std::sort(out.begin(), out.end(),
            [](const ListedObject& a, const ListedObject& b) { return a.key < b.key; });
  return out;
}

Result<std::vector<std::string>> list_keys(const LocalBackend& backend, std::string_view prefix) {
  std::vector<std::string> out;
  QS_CHECK(walk(backend, prefix, [&](const std::filesystem::path& path, uint64_t) -> Result<Flow> {
    out.push_back(QS_TRY(key_of(backend, path)));
    return Flow::next;
  }));
  std::sort(out.begin(), out.end());
  return out;
}

Result<bool> any_matching(const LocalBackend& backend, std::string_view prefix,
                          const KeyPredicate& predicate) {
  bool found = false;
  QS_CHECK(walk(backend, prefix, [&](const std::filesystem::path& path, uint64_t) -> Result<Flow> {
    std::string key = QS_TRY(key_of(backend, path));
    if (!predicate(key)) return Flow::next;
    found = true;
    return Flow::stop;
  }));
  return found;
}

Result<uint64_t> count_matching(const LocalBackend& backend, std::string_view prefix,
                                const KeyPredicate& predicate) {
  uint64_t count = 0;
  QS_CHECK(walk(backend, prefix, [&](const std::filesystem::path& path, uint64_t) -> Result<Flow> {
    std::string key = QS_TRY(key_of(backend, path));
    if (predicate(key)) ++count;
    return Flow::next;
  }));
  return count;
}

Result<PrefixUsage> prefix_usage(const LocalBackend& backend, std::string_view prefix) {
  PrefixUsage usage;
  QS_CHECK(walk(backend, prefix, [&](const std::filesystem::path&, uint64_t size) -> Result<Flow> {
    ++usage.object_count;
    usage.total_bytes += size;
    return Flow::next;
  }));
  return usage;
}

}  // namespace qs::local
