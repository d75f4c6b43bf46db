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

namespace qs::backend::local {

namespace {

namespace msg {
constexpr const char* prefix_uninspectable =
    "Could not inspect repository prefix {}: {}. No partial listing was accepted.";
constexpr const char* prefix_is_link =
    "Repository prefix {} is a link or reparse point. Refusing a listing that could escape the "
    "repository.";
constexpr const char* incomplete =
    "Could not completely list repository prefix {}: {}. No partial listing was accepted.";
constexpr const char* walk_error = "IO error for operation on {}: {}";
constexpr const char* entry_is_link =
    "Repository entry {} is a link or reparse point. Refusing a listing that could escape the "
    "repository.";
constexpr const char* entry_uninspectable =
    "Could not inspect repository entry {} for a reparse point: {}. No partial listing was "
    "accepted.";
constexpr const char* listed_path_escaped = "listed path escaped backend root";
}  // namespace msg

enum class Flow { next, stop };
// Called for each listed object with its full path and size.
using Visit = std::function<engine_error::Result<Flow>(const std::filesystem::path&, uint64_t)>;

bool is_skipped_file_name(std::string_view name) {
  return name.starts_with(".tmp-") || name.starts_with("._") || name == ".DS_Store";
}

class Walk {
 public:
  Walk(const LocalBackend& backend, std::string_view prefix, const Visit& visit)
      : backend_(backend), prefix_(prefix), visit_(visit) {}

  engine_error::Result<void> run() {
    std::filesystem::path start = QS_TRY(resolve_repository_key(backend_, prefix_));
    auto st = platform::stat_path_nofollow(start);
    if (!st.ok()) {
      if (st.error().is_io_not_found()) return engine_error::success();  // an empty repository area
      return engine_error::EngineError::message(
          util::fmt(msg::prefix_uninspectable, quoted_prefix(), fs::confined_fs::io_text(st.error())));
    }
    if (st->kind == platform::FileKind::symlink) {
      return engine_error::EngineError::message(util::fmt(msg::prefix_is_link, quoted_prefix()));
    }
    if (st->kind != platform::FileKind::directory) {
      QS_TRY(object(start, start.filename().native(), *st));
      return engine_error::success();
    }
    const fs::bound::CreationAnchor* anchor = backend_.creation_anchor();
    if (anchor == nullptr) return engine_error::EngineError::message(backend_.anchor_failure());
    auto dir = fs::bound::check_creation_anchor(*anchor, start, fs::confined_fs::Create::no);
    if (!dir.ok()) return incomplete(start, dir.error());
    QS_TRY(folder(dir->fd(), start));
    return engine_error::success();
  }

 private:
  std::string quoted_prefix() const { return util::text::escape_quoted(prefix_); }

  engine_error::EngineError incomplete(const std::filesystem::path& path,
                                       const engine_error::EngineError& error) const {
    std::string walk_error =
        util::fmt(msg::walk_error, path.native(), fs::confined_fs::io_text(error));
    return engine_error::EngineError::message(util::fmt(msg::incomplete, quoted_prefix(), walk_error));
  }

  engine_error::Result<Flow> folder(const platform::Fd& dir,
                                    const std::filesystem::path& dir_path) {
    auto reader = platform::DirReader::open(dir);
    if (!reader.ok()) return incomplete(dir_path, reader.error());
    for (;;) {
      auto entry = reader->next();
      if (!entry.ok()) return incomplete(dir_path, entry.error());
      if (!entry->has_value()) return Flow::next;
      const platform::DirEntry& e = **entry;
      std::filesystem::path path = dir_path / e.name;
      if (e.kind_known && e.kind == platform::FileKind::symlink) {
        return engine_error::EngineError::message(util::fmt(msg::entry_is_link, path.native()));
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
        return engine_error::EngineError::message(
            util::fmt(msg::entry_uninspectable, path.native(), fs::confined_fs::io_text(st.error())));
      }
      Flow flow = Flow::next;
      if (st->kind == platform::FileKind::directory) {
        auto child = fs::confined_fs::open_child_directory(dir, e.name);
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
  engine_error::Result<Flow> object(const std::filesystem::path& path, std::string_view name,
                                    const platform::FileStat& st) {
    if (st.kind != platform::FileKind::regular) {
      return engine_error::EngineError::message(util::fmt(msg::entry_is_link, path.native()));
    }
    if (is_skipped_file_name(name)) return Flow::next;
    return visit_(path, st.size);
  }

  const LocalBackend& backend_;
  std::string_view prefix_;
  const Visit& visit_;
};

engine_error::Result<void> walk(const LocalBackend& backend, std::string_view prefix,
                                const Visit& visit) {
  return Walk(backend, prefix, visit).run();
}

// The key of a listed path: relative to the root, as valid UTF-8, with forward slashes.
engine_error::Result<std::string> key_of(const LocalBackend& backend,
                                         const std::filesystem::path& path) {
  auto relative = fs::bound::strip_path_prefix(path, backend.root());
  if (!relative) return engine_error::EngineError::message(msg::listed_path_escaped);
  std::string key = util::text::to_valid_utf8(relative->native());
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

}  // namespace

engine_error::Result<std::vector<ListedObject>> list_with_sizes(const LocalBackend& backend,
                                                                std::string_view prefix) {
  std::vector<ListedObject> out;
  QS_CHECK(
      walk(backend, prefix,
           [&](const std::filesystem::path& path, uint64_t size) -> engine_error::Result<Flow> {
             out.push_back(ListedObject{QS_TRY(key_of(backend, path)), size});
             return Flow::next;
           }));
  std::sort(out.begin(), out.end(),
            [](const ListedObject& a, const ListedObject& b) { return a.key < b.key; });
  return out;
}

engine_error::Result<std::vector<std::string>> list_keys(const LocalBackend& backend,
                                                         std::string_view prefix) {
  std::vector<std::string> out;
  QS_CHECK(walk(backend, prefix,
                [&](const std::filesystem::path& path, uint64_t) -> engine_error::Result<Flow> {
                  out.push_back(QS_TRY(key_of(backend, path)));
                  return Flow::next;
                }));
  std::sort(out.begin(), out.end());
  return out;
}

engine_error::Result<bool> any_matching(const LocalBackend& backend, std::string_view prefix,
                                        const KeyPredicate& predicate) {
  bool found = false;
  QS_CHECK(walk(backend, prefix,
                [&](const std::filesystem::path& path, uint64_t) -> engine_error::Result<Flow> {
                  std::string key = QS_TRY(key_of(backend, path));
                  if (!predicate(key)) return Flow::next;
                  found = true;
                  return Flow::stop;
                }));
  return found;
}

engine_error::Result<uint64_t> count_matching(const LocalBackend& backend, std::string_view prefix,
                                              const KeyPredicate& predicate) {
  uint64_t count = 0;
  QS_CHECK(walk(backend, prefix,
                [&](const std::filesystem::path& path, uint64_t) -> engine_error::Result<Flow> {
                  std::string key = QS_TRY(key_of(backend, path));
                  if (predicate(key)) ++count;
                  return Flow::next;
                }));
  return count;
}

engine_error::Result<PrefixUsage> prefix_usage(const LocalBackend& backend,
                                               std::string_view prefix) {
  PrefixUsage usage;
  QS_CHECK(walk(backend, prefix,
                [&](const std::filesystem::path&, uint64_t size) -> engine_error::Result<Flow> {
                  ++usage.object_count;
                  usage.total_bytes += size;
                  return Flow::next;
                }));
  return usage;
}

}  // namespace qs::backend::local
