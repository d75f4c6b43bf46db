// file_target: one restored file. The content never touches the target's own name: it is
// written into a uniquely named staging file beside the target, through the folder's validated
// descriptor, with a BLAKE3 hasher following every byte. Only a staging file of exactly the
// recorded size and digest is renamed to the target's name, by a rename that never replaces
// (unless the job overwrites on purpose); the folder is then flushed (or, for a run of many files,
// once after the run's last file in it, or by one sync of its whole file system at the run's end
// where that sync covers it), and a flush that fails twice is accepted only after the published
// files have been read back and proved. A staging file that is not published is
// removed on every road out.
//
// Threads: each job owns its StagingFile; only the process-wide sequence counter of the staging
// names (atomic), the caches passed in and the folders awaiting their flush (guarded by a mutex)
// are shared between the workers of a restore.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "blob_store/pack_reader_cache.h"
#include "blob_store/range_restore.h"
#include "engine_error/result.h"
#include "fs/confined_fs.h"
#include "pack_index/blob_location.h"
#include "restore/plan.h"
#include "restore_target/target_roots.h"
#include "store/object_store.h"
#include "store/repo_store/repository_store.h"

namespace qs::restore {

// Whether a restored file gets its recorded last-write time.
enum class FileMetadata { leave, restore };

// How a file's chunks are read from their packs: through the pack read whole (and its caches),
// or in ranges of the chunks alone.
enum class PackRead { whole_pack, ranges };

// A staging file from its creation to its publication or removal. Dropping one that was not
// published closes its handle and deletes its name beneath the parent folder (a failure of that
// deletion is ignored). A staging file that waits for its batch's sync may let go of its folder's
// handle and take the folder again from the roots, checked against the identity recorded for it,
// when it is published or dropped: a batch whose share of the open-files limit is spent then
// holds no further handle for the folders it writes into. Taking a folder again costs each file
// a look (and an open where the roots no longer keep it), so a batch lets go only past its share.
// Movable, not copyable.
class StagingFile {
 public:
  StagingFile(platform::Fd handle, std::filesystem::path target_path,
              std::shared_ptr<const fs::BoundDirectory> parent, std::string staging_name,
              std::string target_name, fs::confined_fs::Replace replace);
  ~StagingFile();
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // The open staging file, taken out once by the content writer.
  std::optional<platform::Fd> take_handle();
  const std::filesystem::path& target_path() const { return target_path_; }
  // The folder's handle; none while the folder is let go of.
  const fs::BoundDirectory& parent() const { return *parent_; }
  const std::shared_ptr<const fs::BoundDirectory>& parent_handle() const { return parent_; }
  // Closes this file's hold on its folder; take_parent_again opens it again from `roots`, which
  // outlive the staging file.
  void let_go_of_parent(restore_target::RestoreTargetRoots& roots);
  engine_error::Result<void> take_parent_again();
  const std::string& staging_name() const { return staging_name_; }
  const std::string& target_name() const { return target_name_; }
  // Whether its publication replaces a file at the target (an overwrite the preview decided).
  fs::confined_fs::Replace replace() const { return replace_; }
  bool published() const { return published_; }
  void mark_published() { published_ = true; }

 private:
  std::optional<platform::Fd> handle_;
  std::filesystem::path target_path_;
  std::shared_ptr<const fs::BoundDirectory> parent_;
  restore_target::RestoreTargetRoots* roots_ = nullptr;  // set while the folder is let go of
  std::string staging_name_;
  std::string target_name_;
  fs::confined_fs::Replace replace_ = fs::confined_fs::Replace::no;
  bool published_ = false;
  bool owns_name_ = true;  // false once moved from
};

// What flushing the pending folders found: a warning per file whose folder could not be flushed
// twice but which read back intact, and the files that did not.
struct FolderFlushOutcome {
  std::vector<std::string> warnings;
  std::vector<std::pair<size_t, std::string>> failures;  // job index, sentence
};

// A folder that received published files, and those files' jobs, as their indices in the run's
// job list (which must outlive the set).
struct WaitingFolder {
  std::shared_ptr<const fs::BoundDirectory> folder;
  std::vector<size_t> published;
};

// The folders that received published files whose flush is left for later. Each holds an open
// handle, so only a bounded number wait (as many as the folder cache keeps open): past it, the
// folder waiting longest is handed back to be flushed at once, and what that flush found is kept
// for the final report.
class PendingFolderFlushes {
 public:
  PendingFolderFlushes();
  explicit PendingFolderFlushes(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}
  std::optional<WaitingFolder> add(std::shared_ptr<const fs::BoundDirectory> folder, size_t index);
  std::vector<WaitingFolder> take();
  void keep(FolderFlushOutcome outcome);
  FolderFlushOutcome take_kept();

 private:
  size_t limit_;
  std::mutex mutex_;
  std::unordered_map<const fs::BoundDirectory*, WaitingFolder> folders_;
  std::list<const fs::BoundDirectory*> order_;  // first added first
  FolderFlushOutcome kept_;
};

// The file systems whose one syncfs makes durable the names a run published into their folders,
// in place of a flush of each folder: each is synced once at the run's end, through the first
// descriptor a batch opened on it before writing (so that the sync answers every write error the
// run met there). Shared by the workers of a run (guarded by a mutex).
class OwedFileSystemSyncs {
 public:
  // Keeps a descriptor for each file system not yet owed, taken from a batch that published into it.
  void owe(uint64_t device, platform::Fd& handle);
  bool empty();
  // Syncs each owed file system, retrying once; the first failure that stayed.
  engine_error::Result<void> sync();

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, platform::Fd>> file_systems_;
};

}  // namespace qs::restore

namespace qs::restore::file_target {

inline constexpr int k_staging_name_attempts = 32;
inline constexpr size_t k_legacy_copy_piece = 8192;
inline constexpr size_t k_readback_piece = 1048576;
// From this size on, a file covered by its batch's sync is still handed to the device as soon as
// it is written, so that the device works while the batch's next files are written.
inline constexpr uint64_t k_writeback_hint_bytes = 1048576;

// ".{target name}.quorrelstone-{process id}-{sequence}.tmp"
std::string staging_name_for(std::string_view target_name, uint32_t process_id, uint64_t sequence);
// The staging name in a folder whose names hold at most `max_name` bytes: the name above where it
// fits; else the same with the target's name cut, on a character boundary, to its longest
// beginning that fits, so that a target name the folder holds never fails for want of room
// beside it. The process id and sequence still make it unique, and it keeps the shape the sweep
// recognises. Nothing when not even the cut form fits.
std::optional<std::string> staging_name_within(std::string_view target_name, uint32_t process_id,
                                               uint64_t sequence, uint64_t max_name);
// How many bytes a staging name adds to its target's name, at most: also the longest a staging
// name cut to nothing of its target's name can be.
size_t staging_name_overhead();

// The process id a staging name (whole or cut) carries; nothing for a name of any other form.
std::optional<uint64_t> staging_name_process(std::string_view name);

// Whether the restore running now places a file of its own under `name` in the folder swept.
using PlacedHere = std::function<bool(std::string_view name)>;

// Removes the staging files an interrupted restore left in `folder`: regular files of the
// staging naming (whole or cut) whose process, on this computer, has provably exited (the lock
// owners' test), unless `placed` claims the name: a snapshot may hold a file of that form (its
// folder was backed up while a restore ran in it, or its owner named it so), and what stands
// there is then that file, restored before, or a file the restore must not replace.
// Nothing else is touched, and nothing at all on a network location, where another computer may
// be running a process of the same number. Answers how many were removed; failures are ignored.
size_t remove_dead_staging_files(const fs::BoundDirectory& folder, const PlacedHere& placed);

// Where the folder flush after a publication happens: at once, recorded for
// flush_pending_folders (with the job's index into the run's jobs), or left to the sync of the
// folder's whole file system that the caller owes.
struct FolderFlushNow {};
struct FolderFlushPending {
  restore::PendingFolderFlushes& pending;
  const restore::FileJobList& jobs;
  size_t job = 0;
};
struct FolderFlushByFileSystem {};
using FolderFlush = std::variant<FolderFlushNow, FolderFlushPending, FolderFlushByFileSystem>;

// The flush shared by a batch of staged files: one syncfs of each file system the batch writes
// into, through a descriptor opened before the first of its files there is written, so that a
// write error of any of them is answered. A file system whose syncfs does not cover its files
// (network, FUSE, unknown, an old kernel) leaves its files to their own flush. Belongs to one
// worker; not shared between threads.
class BatchSync {
 public:
  // Whether a file about to be written into `folder` is made durable by flush() rather than by
  // its own flush.
  bool enrol(const std::shared_ptr<const fs::BoundDirectory>& folder);
  // One syncfs of each covering file system enrolled; the first error.
  engine_error::Result<void> flush();
  // Hands the covering file systems to `owed`, whose sync at the run's end makes durable the
  // names published into their folders.
  void owe_folder_flushes(restore::OwedFileSystemSyncs& owed);

 private:
  struct FileSystem {
    uint64_t dev = 0;
    std::optional<platform::Fd> handle;  // nothing: its files flush themselves
  };
  std::vector<FileSystem> file_systems_;
  // The answer for each folder enrolled, so that its next files cost no look at it. Watched, not
  // held: the batch may let go of a folder's handle before it is flushed, and a folder let go of
  // whose memory then serves another is no longer found here.
  std::unordered_map<const fs::BoundDirectory*, std::pair<std::weak_ptr<const fs::BoundDirectory>, bool>> folders_;
};

// A restored file whose bytes are written and proved, and its time set, but not yet flushed or
// published. Splitting the two halves lets a worker write several files before it waits for the
// device to take them; dropping one removes its staging file. A file made durable by its batch's
// flush holds no open handle of its own; it holds its folder's until the batch lets go of it.
struct StagedFile {
  restore::StagingFile staging;
  platform::Fd handle;
  uint64_t length = 0;
  bool batch_flushed = false;
};

// One file to write: the job, where its bytes are read from, and the roots its target is under.
// It refers to what the caller holds, which outlives the call.
struct FileWrite {
  // The loose objects of an older repository; none where no job of the run is stored so.
  std::optional<std::reference_wrapper<const store::ObjectStore>> legacy_store;
  const store::RepositoryStore& store;
  const pack_index::BlobLocationMap& locations;
  const restore_entries::RestoreFileJob& job;
  blob_store::pack_reader_cache::SharedPackReaderCache& packs;
  blob_store::range_restore::SegmentIndexCache& segment_indexes;
  restore_target::RestoreTargetRoots& roots;
  restore::FileMetadata file_metadata = restore::FileMetadata::leave;
  // The chunks read ahead for a restore of a few files; none otherwise.
  std::optional<std::reference_wrapper<const blob_store::range_restore::PrefetchedBlobs>> prefetched;
  restore::PackRead pack_read = restore::PackRead::whole_pack;
};

// The first half of restore_file: staging file, content, size and digest checks, time, and a
// start of the write-back.
engine_error::Result<StagedFile> stage_file(const FileWrite& write);
// As above, enrolled in `batch` before its first byte is written, and closed at the end when the
// batch's flush covers it.
engine_error::Result<StagedFile> stage_file(const FileWrite& write, BatchSync& batch);
// The second half: the file's flush (unless its batch's flush covers it: that must have
// succeeded first), then its no-replace publication and its folder's flush (at once, or recorded
// in `flush`).
engine_error::Result<std::optional<std::string>> finish_staged_file(
    StagedFile staged, const restore_entries::RestoreFileJob& job, const FolderFlush& flush = FolderFlushNow{});

// Both halves in one. Returns the warning of a file published without a proven folder flush, or
// nothing.
engine_error::Result<std::optional<std::string>> restore_file(const FileWrite& write);

// Flushes each pending folder once (on up to `workers` threads); a folder whose flush fails twice
// has each of its published files read back and proved, as a single publication does.
restore::FolderFlushOutcome flush_pending_folders(restore::PendingFolderFlushes& pending,
                                                  const restore::FileJobList& jobs, size_t workers);
// Flushes, one folder at a time, each folder holding a job of `published` (indices into `jobs`),
// as flush_pending_folders does: for names whose file system could not be synced as a whole.
restore::FolderFlushOutcome flush_folders_of(restore_target::RestoreTargetRoots& roots,
                                             const restore::FileJobList& jobs,
                                             const std::vector<size_t>& published);

engine_error::Result<restore::StagingFile> open_staging_file(const restore_entries::RestoreFileJob& job,
                                                             restore_target::RestoreTargetRoots& roots);

engine_error::Result<std::optional<std::string>> publish_restored_file(
    restore::StagingFile staging, uint64_t expected_size, std::string_view expected_digest);

// Sets the last-write time of an open file to whole seconds since 1970-01-01 UTC.
engine_error::Result<void> set_file_modified_time(const platform::Fd& file, int64_t unix_seconds);

}  // namespace qs::restore::file_target
