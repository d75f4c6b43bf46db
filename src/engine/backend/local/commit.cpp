/*
 * Settles what to report when an object was committed but the flush of its parent directory is in
 * doubt. Both functions succeed at once if the flush is known done or can be reconciled now.
 * Otherwise they read the object back, and from there every path returns an error: the readback
 * only decides which one, since matching content does not prove that the directory entry is
 * durable. One compares with the bytes still in memory, the other with a size and a digest.
 */
#include "backend/local/commit.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "util/format.h"

namespace qs::backend::commit {

namespace {

namespace msg {
constexpr const char* readback_open_failed =
    "repository object was committed at {}, but durability reconciliation and authoritative "
    "readback failed: {}";
constexpr const char* readback_wrong_object =
    "repository object authoritative readback at {} is not one regular non-reparse file of the "
    "expected size";
constexpr const char* bytes_differ =
    "repository object commit at {} could not be reconciled and its authoritative bytes no longer "
    "match";
// This and the fingerprint message below take the flush error as a second argument, because there
// the content is right and only durability is in doubt.
constexpr const char* bytes_present =
    "repository object was committed at {} and the exact requested bytes are present, but "
    "parent-directory durability remains uncertain: {}";
constexpr const char* fingerprint_present =
    "streamed repository object was committed at {} and its exact fingerprint is present, but "
    "parent-directory durability remains uncertain: {}";
constexpr const char* fingerprint_differs =
    "streamed repository object commit at {} could not be reconciled and its authoritative "
    "fingerprint no longer matches";
constexpr const char* size_overflow = "repository object size overflowed";
}  // namespace msg

constexpr size_t k_chunk = 1024 * 1024;

}  // namespace

// The object is opened by name under the bound parent; object_path serves only the messages.
engine_error::Result<void> commit_object_with_readback(fs::confined_fs::ParentFlushState& state,
                                                       const fs::BoundDirectory& parent,
                                                       std::string_view name,
                                                       const std::filesystem::path& object_path,
                                                       std::span<const uint8_t> written) {
  if (state.flushed) return engine_error::success();
  auto reconciled = fs::confined_fs::reconcile_parent_directory_flush(state);
  if (reconciled.ok()) return engine_error::success();
  const std::string uncertainty = fs::confined_fs::io_text(reconciled.error());
  const std::string path = object_path.native();

  auto file = fs::confined_fs::open_child_file_for_read(parent, name);
  if (!file.ok()) {
    return engine_error::EngineError::message(
        util::fmt(msg::readback_open_failed, path, fs::confined_fs::io_text(file.error())));
  }
  platform::FileStat st = QS_TRY(platform::stat_fd(*file));
  if (st.kind != platform::FileKind::regular || st.size != written.size()) {
    return engine_error::EngineError::message(util::fmt(msg::readback_wrong_object, path));
  }
  // One byte more than was written shows a file that grew since.
  std::vector<uint8_t> found(written.size() + 1);
  size_t total = 0;
  // A read may return less than was asked, so the loop goes on until the buffer is full or a read
  // gives 0, the end of the file.
  while (total < found.size()) {
    size_t got = QS_TRY(platform::read(*file, std::span<uint8_t>(found).subspan(total)));
    if (got == 0) break;
    total += got;
  }
  // With 10 bytes written the buffer holds 11: a file grown to 12 gives a total of 11, one cut to
  // 7 gives 7, and both fail here. The total is tested first, so the bytes are compared only when
  // all of them were read.
  if (total != written.size() || !std::equal(written.begin(), written.end(), found.begin())) {
    return engine_error::EngineError::message(util::fmt(msg::bytes_differ, path));
  }
  return engine_error::EngineError::message(util::fmt(msg::bytes_present, path, uncertainty));
}

// For an object whose bytes are no longer at hand: it is hashed again in pieces of k_chunk, so
// memory use does not grow with its size.
engine_error::Result<void> commit_streamed_object_with_readback(
    fs::confined_fs::ParentFlushState& state, const fs::BoundDirectory& parent,
    std::string_view name, const std::filesystem::path& object_path, uint64_t written_size,
    const hashing::Digest& written_digest) {
  if (state.flushed) return engine_error::success();
  auto reconciled = fs::confined_fs::reconcile_parent_directory_flush(state);
  if (reconciled.ok()) return engine_error::success();
  const std::string uncertainty = fs::confined_fs::io_text(reconciled.error());
  const std::string path = object_path.native();

  platform::Fd file = QS_TRY(fs::confined_fs::open_child_file_for_read(parent, name));
  platform::FileStat st = QS_TRY(platform::stat_fd(file));
  if (st.kind != platform::FileKind::regular || st.size != written_size) {
    return engine_error::EngineError::message(util::fmt(msg::readback_wrong_object, path));
  }
  hashing::Blake3Hasher hasher;
  std::vector<uint8_t> buffer(k_chunk);
  uint64_t count = 0;
  for (;;) {
    size_t got = QS_TRY(platform::read(file, buffer));
    if (got == 0) break;
    // Tested before the addition, since an unsigned sum would wrap round silently. The subtraction
    // cannot wrap, as got is at most the buffer's size.
    if (count > std::numeric_limits<uint64_t>::max() - got) {
      return engine_error::EngineError::message(msg::size_overflow);
    }
    count += got;
    hasher.update(std::span<const uint8_t>(buffer.data(), got));
  }
  // The file is read to its end, so one that grew or shrank after the size check fails on the
  // count, before the digest is computed.
  if (count == written_size && hasher.finalize() == written_digest) {
    return engine_error::EngineError::message(util::fmt(msg::fingerprint_present, path, uncertainty));
  }
  return engine_error::EngineError::message(util::fmt(msg::fingerprint_differs, path));
}

}  // namespace qs::backend::commit
