// The write operations of LocalBackend. Every write goes through a temporary file in the
// object's own folder that is written, flushed and renamed onto the final name, so a reader
// never sees a partly written object; the folder is flushed afterwards and, when that stays
// uncertain, the commit step reads the object back to say what is in place.
#include <atomic>
#include <limits>

#include "backend/local/commit.h"
#include "backend/local/local_backend.h"
#include "fs/local_fs.h"
#include "util/format.h"

namespace qs::backend::local {

namespace {

// Both patterns start with `.tmp-`, the prefix that `is_skipped_file_name` in the listings looks
// for. A pattern without it would make unfinished writes show up as objects. The two holes take
// the process id and a counter, so process 412 with counter 7 gives `.tmp-412-7`.
constexpr const char* k_put_temp_name = ".tmp-{}-{}";
constexpr const char* k_create_temp_name = ".tmp-create-{}-{}";
namespace msg {
constexpr const char* key_no_parent = "repository key has no parent";
constexpr const char* key_no_file_name = "repository key has no file name";
constexpr const char* stream_key_no_parent = "key has no parent";
constexpr const char* stream_key_no_file_name = "key has no file name";
constexpr const char* size_overflow = "repository object size overflowed";
}  // namespace msg

constexpr size_t k_stream_chunk = 1024 * 1024;

// Unique within the process by these counters, across processes by the process id; a name
// that exists anyway is passed over for the next one.
std::atomic<uint64_t> g_put_counter{0};
std::atomic<uint64_t> g_create_counter{0};

// `fetch_add` hands out the old value and advances the counter in one atomic step, so two threads
// sharing a counter cannot get the same number.
std::string next_temp_name(const char* pattern, std::atomic<uint64_t>& counter) {
  return util::fmt(pattern, platform::process_id(), counter.fetch_add(1));
}

struct Target {
  std::filesystem::path path;
  std::filesystem::path parent;
  std::string name;
};

// The two messages are parameters because both puts share these checks but word their errors
// differently.
engine_error::Result<Target> split_target(const LocalBackend& backend, std::string_view key,
                                          const char* no_parent, const char* no_file_name) {
  std::filesystem::path path = QS_TRY(resolve_repository_key(backend, key));
  // A root such as `/` is its own parent, so `has_parent_path` alone would let it through.
  if (!path.has_parent_path() || path.parent_path() == path) {
    return engine_error::EngineError::message(no_parent);
  }
  // A path ending in a separator, such as `a/b/`, has the parent `a/b` and an empty file name, and
  // is refused here.
  if (!path.has_filename()) return engine_error::EngineError::message(no_file_name);
  std::filesystem::path parent = path.parent_path();
  std::string name = path.filename().native();
  return Target{std::move(path), std::move(parent), std::move(name)};
}

// The name is kept beside the descriptor because flushing needs the descriptor while removal goes
// by name. Nothing here deletes the file when the struct goes away, so a failure before the rename
// has to remove it explicitly.
struct TempFile {
  std::string name;
  platform::Fd fd;
};

engine_error::Result<TempFile> create_put_temp(const fs::BoundDirectory& dir) {
  for (;;) {
    std::string name = next_temp_name(k_put_temp_name, g_put_counter);
    QS_CHECK(fs::confined_fs::check_child_name(name));
    auto fd = fs::confined_fs::create_temp_child(dir.fd(), name);
    if (fd.ok()) return TempFile{std::move(name), std::move(fd).value()};
    // Only a taken name is worth another round; any other error would probably repeat, and the
    // loop has no limit of its own.
    if (!fd.error().is_io_already_exists()) return std::move(fd).take_error();
  }
}

// Closes and removes a temporary file after a failure; the removal's own error is dropped so
// that the caller sees the first failure.
void discard(const fs::BoundDirectory& dir, TempFile& temp) {
  // The descriptor goes first because some systems refuse to delete a file that is still open.
  temp.fd.reset();
  (void)fs::confined_fs::delete_child(dir, temp.name);
}

// Steps shared by both puts once the bytes are written: flush the file, rename it over the
// final name, flush the folder.
engine_error::Result<fs::confined_fs::ParentFlushState> finish_put(const fs::BoundDirectory& dir,
                                                                   TempFile& temp,
                                                                   const Target& target) {
  // The content is flushed before the rename; in the other order a crash could leave the final
  // name pointing at data that never reached the disk.
  if (auto flushed = fs::local_fs::flush_file(temp.fd); !flushed.ok()) {
    discard(dir, temp);
    return std::move(flushed).take_error();
  }
  // Source and destination are in the same folder, so this is a rename within one file system and
  // not a copy. `Replace::yes` lets a put overwrite an existing object.
  auto renamed = fs::confined_fs::rename_open_handle(temp.name, temp.fd, dir, target.name,
                                                     fs::confined_fs::Replace::yes);
  if (!renamed.ok()) {
    if (!fs::local_fs::is_retryable(renamed.error())) {
      discard(dir, temp);
      return std::move(renamed).take_error();
    }
    // Still busy after the retries: let go of our descriptor and move the file by name.
    temp.fd.reset();
    auto by_name = fs::confined_fs::rename_child(dir, temp.name, dir, target.name,
                                                 fs::confined_fs::Replace::yes);
    if (!by_name.ok()) {
      discard(dir, temp);
      return std::move(by_name).take_error();
    }
  }
  // From here on the object stands under its final name and the temporary name is gone, so there
  // is nothing left to discard. The flush result is passed on as a state for the caller's commit
  // step, not treated as a failure here.
  fs::confined_fs::ParentFlushState state =
      fs::confined_fs::flush_parent_directory(target.path, dir.fd());
  temp.fd.reset();
  return state;
}

}  // namespace

engine_error::Result<void> put_object_atomic(const LocalBackend& backend, std::string_view key,
                                             std::span<const uint8_t> bytes) {
  Target target = QS_TRY(split_target(backend, key, msg::key_no_parent, msg::key_no_file_name));
  fs::BoundDirectory dir =
      QS_TRY(open_key_parent_directory(backend, target.parent, fs::confined_fs::Create::yes));
  TempFile temp = QS_TRY(create_put_temp(dir));
  if (auto written = platform::write_all(temp.fd, bytes); !written.ok()) {
    discard(dir, temp);
    return std::move(written).take_error();
  }
  fs::confined_fs::ParentFlushState state = QS_TRY(finish_put(dir, temp, target));
  // The folder is opened again from its path, so the commit step works on what the path names now
  // and not on the descriptor used for writing. `Create::no` keeps a folder that has since
  // vanished from being made anew.
  fs::BoundDirectory fresh =
      QS_TRY(open_key_parent_directory(backend, target.parent, fs::confined_fs::Create::no));
  return commit::commit_object_with_readback(state, fresh, target.name, target.path, bytes);
}

// The stream is never held whole: size and digest build up chunk by chunk and stand in for the
// bytes in the commit step. A source of 2.5 MiB that fills each buffer gives chunks of 1048576,
// 1048576 and 524288 bytes, then 0, for a total of 2621440.
engine_error::Result<void> put_object_streamed(const LocalBackend& backend, std::string_view key,
                                               ByteSource& source) {
  Target target =
      QS_TRY(split_target(backend, key, msg::stream_key_no_parent, msg::stream_key_no_file_name));
  hashing::Blake3Hasher hasher;
  fs::BoundDirectory dir =
      QS_TRY(open_key_parent_directory(backend, target.parent, fs::confined_fs::Create::yes));
  TempFile temp = QS_TRY(create_put_temp(dir));
  std::vector<uint8_t> buffer(k_stream_chunk);
  uint64_t total = 0;
  for (;;) {
    auto got = source.read(buffer);
    if (!got.ok()) {
      discard(dir, temp);
      return std::move(got).take_error();
    }
    // A source that ends at once still goes on to the rename and stores an empty object.
    if (*got == 0) break;
    // Only the first `*got` bytes belong to this chunk; after a short read the rest of the buffer
    // still holds older data.
    std::span<const uint8_t> chunk(buffer.data(), *got);
    if (auto written = platform::write_all(temp.fd, chunk); !written.ok()) {
      discard(dir, temp);
      return std::move(written).take_error();
    }
    hasher.update(chunk);
    // Tested before adding, because the unsigned sum would wrap silently: with a total of the
    // maximum less 10 and 11 more bytes, it would become 0.
    if (total > std::numeric_limits<uint64_t>::max() - *got) {
      discard(dir, temp);
      return engine_error::EngineError::message(msg::size_overflow);
    }
    total += *got;
  }
  fs::confined_fs::ParentFlushState state = QS_TRY(finish_put(dir, temp, target));
  fs::BoundDirectory fresh =
      QS_TRY(open_key_parent_directory(backend, target.parent, fs::confined_fs::Create::no));
  return commit::commit_streamed_object_with_readback(state, fresh, target.name, target.path,
                                                      total, hasher.finalize());
}

// Answers true when this call created the object and false when the name was already taken. The
// content is complete and flushed before the name is claimed.
engine_error::Result<bool> commit_object_no_replace(const fs::BoundDirectory& dir,
                                                    std::string_view name,
                                                    const std::filesystem::path& path,
                                                    std::span<const uint8_t> bytes) {
  TempFile temp;
  for (;;) {
    temp.name = next_temp_name(k_create_temp_name, g_create_counter);
    QS_CHECK(fs::confined_fs::check_child_name(temp.name));
    auto fd = fs::confined_fs::open_child_file(dir.fd(), temp.name, fs::confined_fs::Access::write,
                                               fs::confined_fs::Disposition::create_new);
    if (fd.ok()) {
      temp.fd = std::move(fd).value();
      break;
    }
    if (!fd.error().is_io_already_exists()) return std::move(fd).take_error();
  }
  engine_error::Result<void> written = platform::write_all(temp.fd, bytes);
  // The flush runs only after a full write, and both failures share the cleanup below.
  if (written.ok()) written = fs::local_fs::flush_file(temp.fd);
  if (!written.ok()) {
    discard(dir, temp);
    return std::move(written).take_error();
  }
  temp.fd.reset();
  // This rename is itself the test for an existing object. Looking beforehand would leave a gap in
  // which another writer could take the name.
  auto renamed =
      fs::confined_fs::rename_child(dir, temp.name, dir, name, fs::confined_fs::Replace::no);
  if (!renamed.ok()) {
    (void)fs::local_fs::delete_child_with_retries(dir.fd(), temp.name);
    // The temporary file is already gone by now, whichever error came back; only a taken name
    // turns into the answer false.
    if (!renamed.error().is_io_already_exists()) return std::move(renamed).take_error();
    // Another object holds the key; it stays as it is.
    QS_CHECK(fs::local_fs::flush_directory_best_effort(dir.fd()));
    return false;
  }
  fs::confined_fs::ParentFlushState state = fs::confined_fs::flush_parent_directory(path, dir.fd());
  // An error here comes after the rename, so it does not mean that the name is still free.
  QS_CHECK(commit::commit_object_with_readback(state, dir, name, path, bytes));
  return true;
}

engine_error::Result<bool> create_exclusive(const LocalBackend& backend, std::string_view key,
                                            std::span<const uint8_t> bytes) {
  std::filesystem::path path = QS_TRY(resolve_repository_key(backend, key));
  if (!path.has_parent_path() || path.parent_path() == path) {
    return engine_error::EngineError::message(msg::key_no_parent);
  }
  fs::BoundDirectory dir =
      QS_TRY(open_key_parent_directory(backend, path.parent_path(), fs::confined_fs::Create::yes));
  if (!path.has_filename()) return engine_error::EngineError::message(msg::key_no_file_name);
  return commit_object_no_replace(dir, path.filename().native(), path, bytes);
}

engine_error::Result<void> delete_object(const LocalBackend& backend, std::string_view key) {
  auto where = resolve_key_parent(backend, key);
  if (!where.ok()) {
    if (where.error().is_io_not_found()) return engine_error::success();  // its folder is missing
    return std::move(where).take_error();
  }
  QS_CHECK(fs::confined_fs::check_child_name(where->name));
  auto deleted = fs::local_fs::delete_child_with_retries(where->parent.fd(), where->name);
  if (deleted.ok()) {
    // The removal changes the folder, so the folder is what gets flushed, and the flush state
    // decides the result.
    fs::confined_fs::ParentFlushState state =
        fs::confined_fs::flush_parent_directory(where->path, where->parent.fd());
    return fs::confined_fs::reconcile_parent_directory_flush(state);
  }
  // An object that is already missing counts as deleted. The folder is still flushed, as the
  // removal may be recent and not yet on disk.
  if (deleted.error().is_io_not_found()) {
    return fs::local_fs::flush_directory_best_effort(where->parent.fd());
  }
  return deleted;
}

}  // namespace qs::backend::local
