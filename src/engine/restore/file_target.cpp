/*
 * Restores a file in two halves: stage_into creates a staging file, streams the content through a
 * hashing writer and checks length and digest, then finish_staged_file flushes it and renames it
 * onto the target. StagingFile carries the duty to delete the staging name between the halves, so
 * any early return cleans up until the rename marks it published. BatchSync, OwedFileSystemSyncs
 * and PendingFolderFlushes let many files share flushes. The order is fixed: enrol before writing,
 * bytes durable before the rename, folder flush after it. A folder whose flush fails leads to
 * reading its published files back.
 */
#include "restore/file_target.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "fs/local_fs.h"
#include "platform/file_system_sync.h"
#include "platform/open_files.h"
#include "repo_lock/lock_common.h"
#include "hashing/blake3.h"
#include "restore_target/dirs.h"
#include "util/format.h"
#include "util/text.h"
#include "util/worker_pool.h"

namespace qs::restore {

// The staging file must already exist under `staging_name` in `parent`: from here on the object
// owns that name, and its destructor deletes it unless mark_published was called first.
StagingFile::StagingFile(platform::Fd handle, std::filesystem::path target_path,
                         std::shared_ptr<const fs::BoundDirectory> parent, std::string staging_name,
                         std::string target_name, fs::confined_fs::Replace replace)
    : handle_(std::move(handle)),
      target_path_(std::move(target_path)),
      parent_(std::move(parent)),
      staging_name_(std::move(staging_name)),
      target_name_(std::move(target_name)),
      replace_(replace) {}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : handle_(std::move(other.handle_)),
      target_path_(std::move(other.target_path_)),
      parent_(std::move(other.parent_)),
      roots_(other.roots_),
      staging_name_(std::move(other.staging_name_)),
      target_name_(std::move(other.target_name_)),
      replace_(other.replace_),
      published_(other.published_),
      owns_name_(other.owns_name_) {
  // Moving from an optional leaves it holding a moved-from descriptor, so it is emptied
  // explicitly. Clearing owns_name_ makes the destructor of `other` return at once; otherwise it
  // would delete the name this object now owns, through a parent pointer that has been moved away.
  other.handle_.reset();
  other.owns_name_ = false;
}

StagingFile::~StagingFile() {
  if (!owns_name_ || published_) return;
  // Closes the file before its name is deleted. A handle already taken out through take_handle is
  // its holder's to close, and nothing happens here.
  handle_.reset();
  // A folder that cannot be taken again keeps the staging name; the next restore's sweep of dead
  // staging files removes it.
  if (!take_parent_again().ok()) return;
  (void)fs::local_fs::delete_child_with_retries(parent_->fd(), staging_name_);
}

// The roots are remembered before the handle is dropped, because take_parent_again needs them to
// reopen the folder. Until that call succeeds, parent() must not be used: it dereferences a null
// pointer.
void StagingFile::let_go_of_parent(restore_target::RestoreTargetRoots& roots) {
  roots_ = &roots;
  parent_.reset();
}

// Does nothing while the folder is still held, so callers may call it without asking. Otherwise
// roots_ must have been set by let_go_of_parent. On failure parent_ stays null and the call can be
// made again, as the destructor does.
engine_error::Result<void> StagingFile::take_parent_again() {
  if (parent_) return engine_error::success();
  parent_ = QS_TRY(restore_target::target_roots::open_existing_folder(*roots_, target_path_.parent_path()));
  return engine_error::success();
}

// The explicit reset makes a second call answer nothing instead of a moved-from descriptor.
std::optional<platform::Fd> StagingFile::take_handle() {
  std::optional<platform::Fd> out = std::move(handle_);
  handle_.reset();
  return out;
}

PendingFolderFlushes::PendingFolderFlushes()
    : PendingFolderFlushes(restore_target::folder_cache_limit(platform::open_files_soft_limit())) {}

// Folders are told apart by the address of their BoundDirectory. The entry holds the shared
// pointer, so that address cannot come to mean another folder while it waits. With a limit of 2,
// adding files in A, B, A and C makes three entries on the last call, and A comes back with both
// of its files. The caller must flush what is returned, since the set has forgotten it.
std::optional<WaitingFolder> PendingFolderFlushes::add(std::shared_ptr<const fs::BoundDirectory> folder,
                                                       size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::BoundDirectory* key = folder.get();
  auto [it, inserted] = folders_.try_emplace(key);
  if (inserted) {
    it->second.folder = std::move(folder);
    // Queued only on first sight: later files of the same folder do not renew its place, so the
    // front is the folder that has waited longest, and each key in order_ has exactly one entry in
    // folders_.
    order_.push_back(key);
  }
  it->second.published.push_back(index);
  if (folders_.size() <= limit_) return std::nullopt;
  auto oldest = folders_.find(order_.front());
  order_.pop_front();
  WaitingFolder out = std::move(oldest->second);
  folders_.erase(oldest);
  return out;
}

std::vector<WaitingFolder> PendingFolderFlushes::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WaitingFolder> out;
  out.reserve(folders_.size());
  // Walking order_ rather than the map gives the folders in the order they were first added.
  for (const fs::BoundDirectory* key : order_) out.push_back(std::move(folders_[key]));
  folders_.clear();
  order_.clear();
  return out;
}

void PendingFolderFlushes::keep(FolderFlushOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& warning : outcome.warnings) kept_.warnings.push_back(std::move(warning));
  for (auto& failure : outcome.failures) kept_.failures.push_back(std::move(failure));
}

// Leaves an empty outcome behind, so each kept warning or failure is handed out once.
FolderFlushOutcome PendingFolderFlushes::take_kept() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(kept_, {});
}

// The handle is moved out of the caller's hands only when the device is new. For a device already
// owed it stays with the caller, and the earlier descriptor, which has been open longer, remains
// the one that is synced.
void OwedFileSystemSyncs::owe(uint64_t device, platform::Fd& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& owed : file_systems_) {
    if (owed.first == device) return;
  }
  file_systems_.emplace_back(device, std::move(handle));
}

bool OwedFileSystemSyncs::empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_systems_.empty();
}

// The lock is held through the syncs, so owe and empty wait for them. A file system whose second
// attempt also fails ends the loop with that attempt's error, and those after it in the list are
// not synced; an error therefore tells the caller nothing about which of the others are durable.
engine_error::Result<void> OwedFileSystemSyncs::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [device, handle] : file_systems_) {
    (void)device;
    if (platform::sync_file_system(handle).ok()) continue;
    QS_CHECK(platform::sync_file_system(handle));
  }
  return engine_error::success();
}

}  // namespace qs::restore

namespace qs::restore::file_target {

namespace {

namespace msg {
constexpr std::string_view size_mismatch = "file size mismatch restoring {}: expected {}, got {}";
constexpr std::string_view hash_mismatch = "file hash mismatch restoring {}: expected {}, got {}";
constexpr std::string_view no_file_name = "restore target has no file name";
constexpr std::string_view already_exists = "restore target already exists: {}";
constexpr std::string_view non_file = "restore target is a symlink, reparse point, or non-file at {}: {}";
constexpr std::string_view name_too_long = "restore target name is too long for the target file system: {}";
constexpr std::string_view not_inspected = "restore target {} could not be inspected: {}";
constexpr std::string_view no_legacy_store = "legacy object store is unavailable while restoring {}";
constexpr std::string_view staging_no_file_name = "restore staging path has no file name";
constexpr std::string_view no_unique_staging = "could not allocate a unique restore staging file beside {}";
constexpr std::string_view appeared = "restore target appeared while restoring and was not replaced: {}";
constexpr std::string_view publish_failed =
    "could not atomically publish restored file {} without replacing an existing path: {}";
constexpr std::string_view readback_failed =
    "restored file was committed at {}, but durability reconciliation and authoritative readback failed: {}";
constexpr std::string_view readback_kind =
    "restored file commit at {} could not be reconciled and its authoritative file type or size no longer matches";
constexpr std::string_view readback_hash =
    "restored file commit at {} could not be reconciled and its authoritative hash no longer matches";
constexpr std::string_view unsynchronized =
    "Restored file {} was atomically published with the exact verified bytes, but the target directory could not be "
    "synchronized after two attempts. Do not repeat the restore solely for this warning; verify the target volume "
    "before relying on power-loss durability.";
}  // namespace msg

// Each attempt at a staging name takes a number, including attempts that fail, so two threads of
// this process do not try the same one. The process id in the name separates concurrent processes.
std::atomic<uint64_t> g_staging_sequence{0};

std::string shown(const std::filesystem::path& path) { return path.string(); }

// Creating a file where a folder stands can answer EISDIR instead of "already exists";
// open_staging_file treats both as a taken name and tries the next.
bool is_directory_error(const engine_error::EngineError& error) {
  return platform::os_error(error) == EISDIR;
}

bool is_not_found(const engine_error::EngineError& error) { return error.is_io_not_found(); }

// The sentence for a target (or its staging name beside it) that could not be opened, by cause:
// only an object of the wrong kind is called one.
engine_error::EngineError describe_target_failure(const std::filesystem::path& target,
                                                  const engine_error::EngineError& error) {
  if (platform::os_error(error) == ENAMETOOLONG)
    return engine_error::EngineError::message(util::fmt(msg::name_too_long, shown(target)));
  // An error that does not come from I/O has no io_error and falls through to the general "could
  // not be inspected" sentence.
  const engine_error::IoError* io = error.io_error();
  if (io != nullptr && io->kind() == engine_error::IoErrorKind::invalid_input) {
    return engine_error::EngineError::message(
        util::fmt(msg::non_file, shown(target), error.to_string()));
  }
  return engine_error::EngineError::message(
      util::fmt(msg::not_inspected, shown(target), error.to_string()));
}

// The staging file's writer: a buffer of up to 4 MiB over the file, sized to the bytes expected,
// and the hasher of everything accepted.
class RestoreContentWriter {
 public:
  RestoreContentWriter(const platform::Fd& file, uint64_t expected_bytes)
      : buffer_(file, store::k_restore_write_buffer_size, expected_bytes) {}
  engine_error::Result<void> write(std::span<const uint8_t> bytes) {
    // The buffer takes the bytes first, so a failed write leaves digest and count untouched. Both
    // cover what was accepted, which may still sit in the buffer; they describe the file only
    // after flush() has succeeded.
    QS_CHECK(buffer_.write(bytes));
    hasher_.update(bytes);
    accepted_ += bytes.size();
    return engine_error::success();
  }
  engine_error::Result<void> flush() { return buffer_.flush(); }
  std::string digest_hex() const { return hasher_.finalize_hex(); }
  // Once flushed, the staging file's length: it was created empty, written from its start by this
  // writer alone, and never extended or cut.
  uint64_t length() const { return accepted_; }

 private:
  store::BufferedFileWriter buffer_;
  hashing::Blake3Hasher hasher_;
  uint64_t accepted_ = 0;
};

// Streams the object in pieces of 8192 bytes until a read gives 0. If every read fills the piece,
// a 20,000-byte object arrives as 8192, 8192 and 3616 bytes. Only the `got` bytes are passed on,
// since the rest of the piece still holds data from the read before.
engine_error::Result<void> copy_legacy_object(const store::ObjectStore& legacy,
                                              std::string_view hash, RestoreContentWriter& writer) {
  store::ObjectReader reader = QS_TRY(store::read_object(legacy, hash));
  std::vector<uint8_t> piece(k_legacy_copy_piece);
  while (true) {
    size_t got = QS_TRY(reader.read(piece));
    if (got == 0) return engine_error::success();
    QS_CHECK(writer.write(std::span<const uint8_t>(piece.data(), got)));
  }
}

// Chooses the source of the bytes and passes them all through `writer`; length and digest are left
// to the caller to check. A job without chunks is a single object found by the file's own hash.
engine_error::Result<void> write_content(const FileWrite& write, RestoreContentWriter& writer) {
  const restore_entries::RestoreFileJob& job = write.job;
  const store::RepositoryStore& store = write.store;
  if (!job.chunks) {
    if (!write.legacy_store)
      return engine_error::EngineError::message(
          util::fmt(msg::no_legacy_store, shown(job.target_path)));
    return copy_legacy_object(write.legacy_store->get(), job.hash.text(), writer);
  }
  // The texts of this file's chunks only, while it is written.
  const std::vector<records::repo_records::ChunkRef> chunk_texts = job.chunks->texts();
  blob_store::range_restore::ChunkList chunks(chunk_texts);
  blob_store::range_restore::ContentWriter sink = [&writer](std::span<const uint8_t> bytes) {
    return writer.write(bytes);
  };
  // The order of these tests matters: a store with keys and pack format 3 or later takes this road
  // even when prefetched chunks or range reads were asked for. Prefetched chunks in turn win over
  // the pack_read choice.
  if (store.keys && store.pack_format >= 3) {
    QS_TRY(blob_store::range_restore::restore_chunks_from_v3_packs(store, write.locations, chunks,
                                                                   write.segment_indexes, write.packs, sink));
  } else if (write.prefetched) {
    QS_TRY(blob_store::range_restore::restore_prefetched_chunks(write.prefetched->get(), chunks, sink));
  } else if (write.pack_read == restore::PackRead::ranges) {
    QS_TRY(blob_store::range_restore::restore_chunks_with_range_reads(store, write.locations, chunks, sink));
  } else {
    QS_TRY(blob_store::range_restore::restore_chunks(store, write.locations, chunks, write.packs, sink));
  }
  return engine_error::success();
}

// The published file read back through the folder's descriptor and proved against the job.
engine_error::Result<void> prove_published_file(const fs::BoundDirectory& parent,
                                                std::string_view target_name,
                                                const std::filesystem::path& target,
                                                uint64_t expected_size,
                                                std::string_view expected_digest) {
  engine_error::Result<platform::Fd> opened =
      fs::confined_fs::open_child_file_for_read(parent, target_name);
  if (!opened.ok())
    return engine_error::EngineError::message(
        util::fmt(msg::readback_failed, shown(target), opened.error().to_string()));
  // Kind and size are looked at on the opened descriptor, not on the name, so they belong to the
  // same file whose bytes are hashed below. A wrong size is answered before any content is read.
  platform::FileStat stat = QS_TRY(platform::stat_fd(*opened));
  if (stat.kind != platform::FileKind::regular || stat.size != expected_size) {
    return engine_error::EngineError::message(util::fmt(msg::readback_kind, shown(target)));
  }
  hashing::Blake3Hasher hasher;
  // A small file needs no full piece: zeroing one per file cost more than reading the file.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(k_readback_piece, expected_size + 1)));
  // Reads to the real end and not just to the expected size, so bytes appended after the size
  // check change the digest and fail the proof.
  while (true) {
    size_t got = QS_TRY(platform::read(*opened, piece));
    if (got == 0) break;
    hasher.update(std::span<const uint8_t>(piece.data(), got));
  }
  if (hasher.finalize_hex() != expected_digest)
    return engine_error::EngineError::message(util::fmt(msg::readback_hash, shown(target)));
  return engine_error::success();
}

}  // namespace

// For "report.txt", process 4242 and sequence 7 this gives ".report.txt.quorrelstone-4242-7.tmp",
// 35 bytes of which 25 are not the target's. staging_name_process reads this shape back, so the
// two must change together.
std::string staging_name_for(std::string_view target_name, uint32_t process_id, uint64_t sequence) {
  return util::fmt(".{}.quorrelstone-{}-{}.tmp", util::text::to_valid_utf8(target_name), process_id,
                   sequence);
}

std::optional<std::string> staging_name_within(std::string_view target_name, uint32_t process_id,
                                               uint64_t sequence, uint64_t max_name) {
  std::string whole = staging_name_for(target_name, process_id, sequence);
  if (whole.size() <= max_name) return whole;
  // The length of everything but the target's name. With a limit of 255 and 25 fixed bytes, 230
  // remain for the target: a 250-byte name would make 275 and is cut to at most 230, or 229 when a
  // two-byte character straddles the cut.
  const size_t fixed = staging_name_for("", process_id, sequence).size();
  if (fixed > max_name) return std::nullopt;
  // Converted before it is cut, because replacing invalid bytes can change the length; a cut
  // measured on the raw name could still end up over the limit.
  const std::string text = util::text::to_valid_utf8(target_name);
  return staging_name_for(util::text::utf8_prefix(text, max_name - fixed), process_id, sequence);
}

engine_error::Result<void> set_file_modified_time(const platform::Fd& file, int64_t unix_seconds) {
  return platform::set_modified_time(file, unix_seconds);
}

// Looks at the target first, then creates an empty file under a fresh staging name in the same
// folder. The look only refuses hopeless jobs before any content is read; it reserves nothing, and
// rename_into_place has to guard the target again.
engine_error::Result<restore::StagingFile> open_staging_file(const restore_entries::RestoreFileJob& job,
                                                             restore_target::RestoreTargetRoots& roots) {
  // The job's text, made once for the file.
  const std::filesystem::path target_path = job.target_path;
  std::shared_ptr<const fs::BoundDirectory> parent =
      QS_TRY(restore_target::target_roots::open_validated_parent(roots, target_path));
  std::filesystem::path file_name = target_path.filename();
  // A path that ends in a separator has an empty last component and so names no file.
  if (file_name.empty()) return engine_error::EngineError::message(std::string(msg::no_file_name));
  std::string target_name = file_name.string();
  const fs::confined_fs::Replace replace = job.action == restore::RestoreItemAction::overwrite_existing
                                                ? fs::confined_fs::Replace::yes
                                                : fs::confined_fs::Replace::no;

  // One look at the name usually finds it free; whatever stands there is examined by opening it.
  engine_error::Result<platform::FileStat> look =
      fs::confined_fs::check_child_name(target_name).ok()
          ? platform::stat_at_nofollow(parent->fd(), target_name)
          : engine_error::Result<platform::FileStat>(engine_error::EngineError::io_os(EINVAL));
  // Only a clear "not found" skips the probe. A name that fails check_child_name is given EINVAL
  // above, so it lands here too and the opening decides the error that is reported.
  if (look.ok() || !is_not_found(look.error())) {
    engine_error::Result<platform::Fd> probe =
        fs::confined_fs::open_child_file_for_read(*parent, target_name);
    // A file that can be opened is refused unless the job overwrites, in which case it stays in
    // place until the rename replaces it. If the probe answers "not found", the file went away
    // between the two looks and the name counts as free.
    if (probe.ok()) {
      if (replace == fs::confined_fs::Replace::no)
        return engine_error::EngineError::message(
            util::fmt(msg::already_exists, shown(target_path)));
    } else if (!is_not_found(probe.error())) {
      return describe_target_failure(target_path, probe.error());
    }
  }

  // A name near the folder's limit leaves no room for what the staging name adds to it: once the
  // folder refuses the whole staging name, the limit is read and the names tried after are cut.
  std::optional<uint64_t> name_limit;
  for (int attempt = 0; attempt < k_staging_name_attempts; ++attempt) {
    const uint32_t process = platform::process_id();
    const uint64_t sequence = g_staging_sequence.fetch_add(1);
    std::string name = staging_name_for(target_name, process, sequence);
    // Set only after the folder has refused a whole name as too long. Names that fit anyway come
    // back uncut.
    if (name_limit) {
      std::optional<std::string> cut = staging_name_within(target_name, process, sequence, *name_limit);
      if (!cut) return engine_error::EngineError::message(util::fmt(msg::name_too_long, shown(target_path)));
      name = std::move(*cut);
    }
    if ((parent->path() / name).filename().empty()) {
      return engine_error::EngineError::message(std::string(msg::staging_no_file_name));
    }
    QS_CHECK(fs::confined_fs::check_child_name(name));
    engine_error::Result<platform::Fd> created = fs::confined_fs::create_new_child_file(parent->fd(), name);
    if (created.ok()) {
      return restore::StagingFile(std::move(created).value(), target_path, std::move(parent), std::move(name),
                                  std::move(target_name), replace);
    }
    // The name is taken, by a file or a folder. The next turn draws a new sequence number; after
    // 32 attempts in all the job fails.
    if (created.error().is_io_already_exists() || is_directory_error(created.error())) continue;
    if (platform::os_error(created.error()) == ENAMETOOLONG) {
      // The limit is read at most once. If the folder refuses a 275-byte name and reports 255, the
      // next turn tries a cut name, at the cost of one attempt. A cut name that is refused as well
      // ends the job with the "too long" sentence.
      if (!name_limit) {
        engine_error::Result<uint64_t> limit = platform::max_name_length(parent->fd());
        // A limit the refused name fits within is not the one that refused it.
        if (limit.ok() && *limit < name.size()) {
          name_limit = *limit;
          continue;
        }
      }
      return engine_error::EngineError::message(
          util::fmt(msg::name_too_long, shown(target_path)));
    }
    return std::move(created).take_error();
  }
  return engine_error::EngineError::message(
      util::fmt(msg::no_unique_staging, shown(target_path)));
}

// The sample sequence has ten digits, so with process 4242 the answer is 1 + 14 + 4 + 1 + 10 + 4 =
// 34 bytes. It depends on how many digits the current process id has.
size_t staging_name_overhead() {
  // The sequence is given room for ten digits, more than one process ever numbers.
  return staging_name_for("", platform::process_id(), 4'000'000'000).size();
}

// ".{name}.quorrelstone-{pid}-{sequence}.tmp", whole or with {name} cut.
std::optional<uint64_t> staging_name_process(std::string_view name) {
  constexpr std::string_view marker = ".quorrelstone-";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  // Searched from the end, because the target's own name may contain the marker: in
  // ".a.quorrelstone-1-2.tmp.quorrelstone-99-3.tmp" the process is 99, not 1.
  size_t at = name.rfind(marker);
  // The marker must come after the leading dot. A name cut to nothing, "..quorrelstone-5-6.tmp",
  // has it at 1 and is recognised; ".quorrelstone-5-6.tmp" has it at 0 and is not.
  if (at == std::string_view::npos || at < 1) return std::nullopt;
  std::string_view numbers = name.substr(at + marker.size());
  // Both numbers must parse, though only the first is returned: requiring the sequence as well
  // keeps names that merely resemble a staging name from being taken for one.
  size_t dash = numbers.find('-');
  if (dash == std::string_view::npos || !util::text::parse_decimal_u64(numbers.substr(dash + 1)))
    return std::nullopt;
  return util::text::parse_decimal_u64(numbers.substr(0, dash));
}

size_t remove_dead_staging_files(const fs::BoundDirectory& folder, const PlacedHere& placed) {
  if (restore_target::is_network_location(folder.path())) return 0;
  auto reader = platform::DirReader::open(folder.fd());
  if (!reader.ok()) return 0;
  // Names are gathered first and deleted after the walk, so the folder does not change while it is
  // being read.
  std::vector<std::string> dead;
  const uint32_t self = platform::process_id();
  while (true) {
    auto entry = reader->next();
    // A read error ends the walk just as the last entry does; the names found so far are still
    // dealt with.
    if (!entry.ok() || !*entry) break;
    auto pid = staging_name_process((*entry)->name);
    // Files of this very process may belong to its other workers and are left alone. The process
    // test comes last, and any answer other than a definite exit keeps the file.
    if (!pid || *pid == self || placed((*entry)->name)) continue;
    if (repo_lock::process_has_exited(*pid) != repo_lock::ProcessExit::exited) continue;
    dead.push_back(std::move((*entry)->name));
  }
  size_t removed = 0;
  for (const auto& name : dead) {
    // Looked at again just before deletion and without following links, so a symlink or folder
    // bearing such a name stays.
    auto st = platform::stat_at_nofollow(folder.fd(), name);
    if (!st.ok() || st->kind != platform::FileKind::regular) continue;
    if (platform::unlink_at(folder.fd(), name, platform::UnlinkKind::file).ok()) ++removed;
  }
  return removed;
}

namespace {

// The no-replace rename that publishes a staging file: the final guard against a file that
// appeared at the target after every look at it.
engine_error::Result<void> rename_into_place(restore::StagingFile& staging) {
  // The parent folder must be held at this point. Both names are resolved beneath that one folder,
  // so the rename stays within it.
  const std::filesystem::path& target = staging.target_path();
  engine_error::Result<void> renamed = fs::confined_fs::rename_child(
      staging.parent(), staging.staging_name(), staging.parent(), staging.target_name(), staging.replace());
  if (!renamed.ok()) {
    // The staging file goes with `staging` on return.
    if (staging.replace() == fs::confined_fs::Replace::yes) return std::move(renamed).take_error();
    const engine_error::EngineError& error = renamed.error();
    int code = platform::os_error(error);
    if (error.is_io_already_exists() || code == EISDIR || code == EEXIST || code == ENOTEMPTY) {
      return engine_error::EngineError::message(util::fmt(msg::appeared, shown(target)));
    }
    return engine_error::EngineError::message(
        util::fmt(msg::publish_failed, shown(target), error.to_string()));
  }
  // Set as soon as the rename succeeds and before anything else can fail: from here the destructor
  // must not try to delete the staging name, and a later flush error leaves the restored file in
  // place.
  staging.mark_published();
  return engine_error::success();
}

// Flushes a folder that received published files, retrying once; false when both attempts failed.
bool flush_folder(const fs::BoundDirectory& folder, const std::filesystem::path& shown_path) {
  fs::confined_fs::ParentFlushState flush =
      fs::confined_fs::flush_parent_directory(shown_path, folder.fd());
  if (flush.flushed) return true;
  return fs::confined_fs::reconcile_parent_directory_flush(flush).ok();
}

}  // namespace

// Takes the staging file by value, so a failed rename removes it on return. There are three
// endings: nothing when the folder was flushed, a warning when it was not but the bytes read back
// correctly, and an error otherwise. An error from the read-back comes after the rename, so the
// target then exists.
engine_error::Result<std::optional<std::string>> publish_restored_file(
    restore::StagingFile staging, uint64_t expected_size, std::string_view expected_digest) {
  const std::filesystem::path& target = staging.target_path();
  QS_CHECK(rename_into_place(staging));
  if (flush_folder(staging.parent(), target)) return std::optional<std::string>();
  QS_CHECK(prove_published_file(staging.parent(), staging.target_name(), target, expected_size, expected_digest));
  return std::optional<std::string>(util::fmt(msg::unsynchronized, shown(target)));
}

namespace {

// Flushes one waiting folder; when the flush fails twice, each file published into it is read
// back and proved, and what that finds is added to `outcome` under `mutex`.
void flush_waiting_folder(const restore::WaitingFolder& waiting, const restore::FileJobList& jobs,
                          restore::FolderFlushOutcome& outcome, std::mutex& mutex) {
  const auto& [folder, published] = waiting;
  // Any one target serves as the path for the folder's flush, and the first is used. When the
  // flush succeeds, no file is read back.
  if (published.empty() || flush_folder(*folder, jobs.target(published.front()))) return;
  for (size_t index : published) {
    const restore_entries::RestoreFileJob job = jobs[index];
    const std::filesystem::path target = job.target_path;
    engine_error::Result<void> proved =
        prove_published_file(*folder, target.filename().string(), target, job.size, job.hash.text());
    // Locked only after the proof, so that workers reading back different folders do not wait for
    // each other.
    std::lock_guard<std::mutex> lock(mutex);
    if (proved.ok()) {
      outcome.warnings.push_back(util::fmt(msg::unsynchronized, shown(target)));
    } else {
      outcome.failures.emplace_back(index, proved.error().to_string());
    }
  }
}

}  // namespace

// Empties `pending`, so it belongs after the last publication of the run: a folder added later
// would not be flushed by this call. The outcome starts with what early flushes kept through
// keep(), and the workers add to it in no fixed order.
restore::FolderFlushOutcome flush_pending_folders(restore::PendingFolderFlushes& pending,
                                                  const restore::FileJobList& jobs, size_t workers) {
  auto folders = pending.take();
  restore::FolderFlushOutcome outcome = pending.take_kept();
  std::mutex mutex;
  // Items never fail: what a folder finds is merged into the outcome.
  (void)util::worker_pool::run(workers, folders.size(), [&](size_t i) -> engine_error::Result<bool> {
    flush_waiting_folder(folders[i], jobs, outcome, mutex);
    return true;
  });
  return outcome;
}

restore::FolderFlushOutcome flush_folders_of(restore_target::RestoreTargetRoots& roots,
                                             const restore::FileJobList& jobs,
                                             const std::vector<size_t>& published) {
  // Each job's folder made once, not at every comparison.
  std::vector<std::pair<std::filesystem::path, size_t>> by_folder;
  by_folder.reserve(published.size());
  for (size_t index : published) by_folder.emplace_back(jobs.target(index).parent_path(), index);
  // Brings the files of one folder together and keeps their given order within it. Jobs 4, 7 and 9
  // in folders b, a and b become (a,7), (b,4), (b,9), which the loop below takes as the runs [0,1)
  // and [1,3).
  std::stable_sort(by_folder.begin(), by_folder.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  restore::FolderFlushOutcome outcome;
  std::mutex mutex;
  for (size_t first = 0; first < by_folder.size();) {
    const std::filesystem::path& folder = by_folder[first].first;
    size_t end = first;
    restore::WaitingFolder waiting;
    while (end < by_folder.size() && by_folder[end].first == folder) {
      waiting.published.push_back(by_folder[end].second);
      ++end;
    }
    engine_error::Result<std::shared_ptr<const fs::BoundDirectory>> opened =
        restore_target::target_roots::open_existing_folder(roots, folder);
    if (opened.ok()) {
      waiting.folder = std::move(opened).value();
      flush_waiting_folder(waiting, jobs, outcome, mutex);
    } else {
      // Without the folder its files can be neither flushed nor read back, so each is reported as
      // failed with the same reason.
      for (size_t index : waiting.published) outcome.failures.emplace_back(index, opened.error().to_string());
    }
    first = end;
  }
  return outcome;
}

// Meant for after the batch's last flush(): a descriptor that is accepted is moved out, and the
// batch can no longer sync through it. File systems without a handle owe nothing here.
void BatchSync::owe_folder_flushes(restore::OwedFileSystemSyncs& owed) {
  for (FileSystem& file_system : file_systems_) {
    if (file_system.handle) owed.owe(file_system.dev, *file_system.handle);
  }
}

// The remembered answer counts only while the folder object is alive. Once it has expired, the
// same address may belong to a different folder, so the device is looked up afresh and the entry
// overwritten.
bool BatchSync::enrol(const std::shared_ptr<const fs::BoundDirectory>& folder) {
  if (auto known = folders_.find(folder.get()); known != folders_.end() && !known->second.first.expired())
    return known->second.second;
  // Known by its device, not held: the folder's handle may close before the batch is flushed.
  engine_error::Result<platform::FileStat> stat = platform::stat_fd(folder->fd());
  // Without a device the file falls back to its own flush. The answer is not remembered, so the
  // next file in the folder tries again.
  if (!stat.ok()) return false;
  auto same = std::find_if(file_systems_.begin(), file_systems_.end(),
                           [&](const FileSystem& f) { return f.dev == stat->dev; });
  if (same == file_systems_.end()) {
    // A descriptor of its own: syncfs answers the errors met since this open, once per open file.
    FileSystem fresh{stat->dev, std::nullopt};
    engine_error::Result<platform::Fd> opened = platform::open_at(folder->fd(), ".", O_RDONLY | O_DIRECTORY);
    // If the descriptor cannot be opened or the sync does not cover files, the file system is
    // still recorded, without a handle, so later folders on that device get the answer "no"
    // without another open.
    if (opened.ok() && platform::file_system_sync_covers_files(*opened)) fresh.handle = std::move(opened).value();
    file_systems_.push_back(std::move(fresh));
    // push_back may have moved the vector's storage, so `same` is pointed at the new element
    // again.
    same = file_systems_.end() - 1;
  }
  folders_.insert_or_assign(folder.get(), std::make_pair(std::weak_ptr<const fs::BoundDirectory>(folder),
                                                         same->handle.has_value()));
  return same->handle.has_value();
}

// Stops at the first failure, with no second attempt, and no file of the batch marked
// batch_flushed may be published after that. The list is kept, so a batch used further syncs all
// its file systems again next time.
engine_error::Result<void> BatchSync::flush() {
  for (const FileSystem& file_system : file_systems_) {
    if (file_system.handle) QS_CHECK(platform::sync_file_system(*file_system.handle));
  }
  return engine_error::success();
}

namespace {

// Both stage_file forms: enrolled in a batch, or (none) flushed on its own.
engine_error::Result<StagedFile> stage_into(const FileWrite& write, BatchSync* batch) {
  const restore_entries::RestoreFileJob& job = write.job;
  restore::StagingFile staging = QS_TRY(open_staging_file(job, write.roots));
  // Asked before the first byte is written, because the batch's sync answers only for write errors
  // met after its descriptor was opened.
  const bool batch_flushed = batch != nullptr && batch->enrol(staging.parent_handle());
  // Declared after `staging`, so on an early return it is destroyed first and the file is closed
  // before its name is deleted.
  platform::Fd handle = std::move(*staging.take_handle());
  uint64_t length = 0;
  {
    // The writer works on `handle`, so its scope ends before the handle is closed or moved below.
    RestoreContentWriter writer(handle, job.size);
    QS_CHECK(write_content(write, writer));
    QS_CHECK(writer.flush());
    length = writer.length();
    // Compared first because a wrong length gives a plainer message than a digest mismatch, which
    // would follow from it anyway.
    if (length != job.size) {
      return engine_error::EngineError::message(
          util::fmt(msg::size_mismatch, shown(job.target_path), job.size, length));
    }
    std::string digest = writer.digest_hex();
    if (!(job.hash == digest)) {
      return engine_error::EngineError::message(
          util::fmt(msg::hash_mismatch, shown(job.target_path), job.hash.text(), digest));
    }
  }
  // Done after the final flush of the buffer, since any later write would set the modification
  // time to now.
  if (write.file_metadata == restore::FileMetadata::restore) QS_CHECK(set_file_modified_time(handle, job.mtime));
  // The device starts on the bytes now; the flush that makes them durable comes later and then
  // mostly waits for what is already under way. A small file its batch's sync covers is left to
  // that sync, which writes the batch's small files together instead of one by one.
  if (!batch_flushed || length >= k_writeback_hint_bytes) platform::start_writeback(handle);
  // Covered by the batch's flush, the file needs no descriptor until it is published: a batch of
  // many small files then holds no more open files than its folders. Whether it keeps its folder's
  // is the batch's choice (StagingFile::let_go_of_parent).
  if (batch_flushed) handle.reset();
  // Members are destroyed in reverse order, so dropping the StagedFile closes `handle` before
  // `staging` deletes the name.
  return StagedFile{std::move(staging), std::move(handle), length, batch_flushed};
}

}  // namespace

engine_error::Result<StagedFile> stage_file(const FileWrite& write) { return stage_into(write, nullptr); }

engine_error::Result<StagedFile> stage_file(const FileWrite& write, BatchSync& batch) {
  return stage_into(write, &batch);
}

engine_error::Result<std::optional<std::string>> finish_staged_file(
    StagedFile staged, const restore_entries::RestoreFileJob& job, const FolderFlush& flush) {
  // The bytes must be durable before the rename, or a power loss could leave the target's name on
  // incomplete content. For a batch_flushed file the handle is already closed, and the caller must
  // have seen BatchSync::flush succeed.
  if (!staged.batch_flushed) QS_CHECK(fs::local_fs::flush_file(staged.handle));
  // The rename goes through the folder's handle, which the batch may have let go of. A failure
  // returns here with nothing published, and the destructor makes one more attempt to reach the
  // folder and delete the name.
  QS_CHECK(staged.staging.take_parent_again());
  staged.handle.reset();
  if (std::holds_alternative<FolderFlushNow>(flush)) {
    return publish_restored_file(std::move(staged.staging), staged.length, job.hash.text());
  }
  QS_CHECK(rename_into_place(staged.staging));
  const FolderFlushPending* later = std::get_if<FolderFlushPending>(&flush);
  // The FolderFlushByFileSystem case: the name is in place but not yet durable, and the sync the
  // caller owes has to cover it.
  if (later == nullptr) return std::optional<std::string>();
  // A folder pushed out by the limit is flushed on this thread, and it is usually not the one just
  // published into. Its findings concern other files, so they go to keep() and not into this
  // call's result.
  if (std::optional<restore::WaitingFolder> due = later->pending.add(staged.staging.parent_handle(), later->job)) {
    restore::FolderFlushOutcome outcome;
    // Guards only the local outcome and is never contended; flush_waiting_folder asks for one
    // because flush_pending_folders shares its outcome between threads.
    std::mutex mutex;
    flush_waiting_folder(*due, later->jobs, outcome, mutex);
    later->pending.keep(std::move(outcome));
  }
  return std::optional<std::string>();
}

// Uses no batch and the default FolderFlushNow, so file and folder are both flushed before it
// returns.
engine_error::Result<std::optional<std::string>> restore_file(const FileWrite& write) {
  StagedFile staged = QS_TRY(stage_file(write));
  return finish_staged_file(std::move(staged), write.job);
}

}  // namespace qs::restore::file_target
