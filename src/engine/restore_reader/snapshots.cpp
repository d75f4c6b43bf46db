#include "restore_reader/snapshots.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "json/reader.h"
#include "platform/platform.h"

#include "restore_reader/snapshot_checks.h"
#include "util/format.h"

namespace qs::restore_reader {

namespace {

namespace msg {
constexpr std::string_view non_canonical_key = "snapshot manifest has non-canonical storage key: {}";
constexpr std::string_view invalid_key = "snapshot manifest has invalid storage key: {}";
constexpr std::string_view corrupt = "corrupt snapshot manifest {}: could not parse JSON: {}";
constexpr std::string_view identity_mismatch = "snapshot manifest identity mismatch: {} does not contain id {}";
}  // namespace msg

std::string_view last_component(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string json_reason(const engine_error::EngineError& e) {
  return e.json_error() != nullptr ? e.json_error()->to_string() : e.to_string();
}

// The sidecar outcomes after which the manifest is read instead; any other read failure is real.
bool sidecar_falls_back(const engine_error::EngineError& e) {
  if (e.is_io_not_found() || e.kind() == engine_error::EngineError::Kind::NotFound) return true;
  return e.condition() == engine_error::EngineError::Condition::over_size_limit;
}

std::string_view bytes_view(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Plain manifests at least this large are read in ranges; smaller ones are read whole.
constexpr uint64_t k_stream_threshold = 4 * 1024 * 1024;
constexpr size_t k_stream_range = 1024 * 1024;

// A stored object read range by range, one range ahead: a helper thread reads the next range
// while the parser works through the one before, so that the copy out of the system's file cache
// runs beside the parsing rather than between its steps. The ranges are the ones the parser's
// window asks for, read in order. A read failure is kept and handed to the parser where it
// reaches that range, so that the caller reports the failure itself rather than the parser's
// account of it; from there on the stream reads in the parser's own thread, as the helper would
// have, so that a retried read asks for the same range again.
class ObjectRangeStream final : public json::InputStream {
 public:
  ObjectRangeStream(const store::RepositoryStore& store, std::string_view key, uint64_t size, size_t range)
      : store_(store), key_(key), size_(size), range_(range) {}
  ~ObjectRangeStream() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
  }
  ObjectRangeStream(const ObjectRangeStream&) = delete;
  ObjectRangeStream& operator=(const ObjectRangeStream&) = delete;

  engine_error::Result<size_t> read(uint8_t* buf, size_t n) override {
    if (in_caller_ || n == 0) return read_here(buf, n);
    std::unique_lock lock(mutex_);
    if (!helper_.joinable() && !start_helper()) {
      in_caller_ = true;
      lock.unlock();
      return read_here(buf, n);
    }
    changed_.wait(lock, [&] { return ready_; });
    if (ahead_error_) {
      // The helper has stopped at the failed range; pos_ stands at its start.
      in_caller_ = true;
      failure_ = std::move(*ahead_error_);
      return *failure_;
    }
    size_t take = std::min(n, ahead_len_ - ahead_used_);
    if (take != 0) std::memcpy(buf, ahead_.get() + ahead_used_, take);
    ahead_used_ += take;
    pos_ += take;
    if (ahead_used_ == ahead_len_ && ahead_len_ != 0) {
      ready_ = false;
      ahead_used_ = 0;
      changed_.notify_all();
    }
    return take;
  }
  const std::optional<engine_error::EngineError>& failure() const { return failure_; }

 private:
  // Reads at pos_ straight into the parser's window, in the calling thread.
  engine_error::Result<size_t> read_here(uint8_t* buf, size_t n) {
    uint64_t want = std::min<uint64_t>(n, size_ - pos_);
    if (want == 0) return size_t{0};
    auto got = store::repo_store::read_object_range_into(store_, key_, pos_,
                                                         std::span<uint8_t>(buf, static_cast<size_t>(want)));
    if (!got.ok()) {
      failure_ = got.error();
      return std::move(got).take_error();
    }
    pos_ += want;
    return static_cast<size_t>(want);
  }

  // Under mutex_. False when no thread could be started: the stream then reads in the caller's.
  bool start_helper() {
    try {
      ahead_ = std::make_unique<uint8_t[]>(range_);
    } catch (const std::exception&) {
      return false;
    }
    helper_pos_ = pos_;
    auto thread = platform::start_thread("manifest-read", [this] { read_ahead(); });
    if (!thread.ok()) {
      ahead_.reset();
      return false;
    }
    helper_ = std::move(thread).value();
    return true;
  }

  void read_ahead() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !ready_ || stop_; });
      if (stop_) return;
      const size_t len = static_cast<size_t>(std::min<uint64_t>(range_, size_ - helper_pos_));
      const uint64_t at = helper_pos_;
      engine_error::Result<void> got = engine_error::success();
      if (len != 0) {
        lock.unlock();
        got = store::repo_store::read_object_range_into(store_, key_, at, std::span<uint8_t>(ahead_.get(), len));
        lock.lock();
      }
      ahead_len_ = len;
      if (!got.ok()) ahead_error_ = std::move(got).take_error();
      ready_ = true;
      changed_.notify_all();
      if (len == 0 || ahead_error_) return;
      helper_pos_ += len;
    }
  }

  const store::RepositoryStore& store_;
  std::string key_;
  uint64_t size_;
  size_t range_;
  uint64_t pos_ = 0;  // what the parser has been given
  std::optional<engine_error::EngineError> failure_;

  // The range read ahead; guarded by mutex_ once the helper runs.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread helper_;
  std::unique_ptr<uint8_t[]> ahead_;
  bool in_caller_ = false;  // no helper, or one stopped by a failure: reads happen in read()
  uint64_t helper_pos_ = 0;
  size_t ahead_len_ = 0;
  size_t ahead_used_ = 0;
  bool ready_ = false;
  std::optional<engine_error::EngineError> ahead_error_;
  bool stop_ = false;
};

// Reads the manifest under `key` into `head` and the sink. A read failure is the returned error;
// the parse's own outcome (a JSON fault) is left in `parsed`. `checker`, when given, is sized
// from the document's length before the first entry.
engine_error::Result<void> read_manifest(const store::RepositoryStore& store, std::string_view key,
                                         records::repo_records::Snapshot& head,
                                         const records::repo_records::ManifestEntrySink& on_entry,
                                         engine_error::Result<void>& parsed,
                                         snapshot_checks::ManifestChecker* checker = nullptr) {
  if (!store.keys) {
    auto size = store::repo_store::object_size(store, key);
    if (size.ok() && *size >= k_stream_threshold) {
      if (checker != nullptr) checker->size_for_document(*size);
      ObjectRangeStream stream(store, key, *size, k_stream_range);
      parsed = records::repo_records::parse_snapshot_json(stream, head, on_entry, k_stream_range);
      if (stream.failure()) return *stream.failure();
      return engine_error::success();
    }
  }
  std::vector<uint8_t> bytes =
      QS_TRY(store::repo_store::read_artifact(store, key, crypto::ArtifactKind::snapshot));
  if (checker != nullptr) checker->size_for_document(bytes.size());
  parsed = records::repo_records::parse_snapshot_json(bytes_view(bytes), head, on_entry);
  return engine_error::success();
}

// What `list` takes from a snapshot's sidecar: its metadata; nothing, when the manifest is to be
// read instead; or the read failure that stops `list`.
engine_error::Result<std::optional<records::repo_records::SnapshotMeta>> usable_sidecar(
    const store::RepositoryStore& store, std::string_view id) {
  auto sidecar = store::repo_store::read_artifact_within_limit(
      store, util::fmt("snapshots/{}.meta.json", id), k_sidecar_limit);
  if (sidecar.ok()) {
    auto meta = records::repo_records::parse_snapshot_meta_json(bytes_view(*sidecar));
    if (meta.ok() && snapshot_checks::validate_snapshot_meta(*meta).ok() && meta->id == id) {
      return std::optional<records::repo_records::SnapshotMeta>(std::move(meta).value());
    }
    return std::optional<records::repo_records::SnapshotMeta>();
  }
  if (!sidecar_falls_back(sidecar.error())) return std::move(sidecar).take_error();
  return std::optional<records::repo_records::SnapshotMeta>();
}

// The verdict on a manifest read into `head` with every entry given to `checker`: its parse, its
// identity and its rules.
engine_error::Result<void> judge_manifest(const store::RepositoryStore& store, std::string_view key,
                                          std::string_view expected_id,
                                          const records::repo_records::Snapshot& head,
                                          snapshot_checks::ManifestChecker& checker,
                                          const engine_error::Result<void>& parsed) {
  if (!parsed.ok())
    return engine_error::EngineError::message(
        util::fmt(msg::corrupt, expected_id, json_reason(parsed.error())));
  if (head.id != expected_id)
    return engine_error::EngineError::message(util::fmt(msg::identity_mismatch, key, expected_id));
  return checker.finish(head, [&](const auto& each) -> engine_error::Result<void> {
    // Only a manifest with two entries of one fingerprint is read again, to tell the entries apart.
    records::repo_records::Snapshot again;
    engine_error::Result<void> reparsed = engine_error::success();
    QS_CHECK(read_manifest(store, key, again, [&](records::repo_records::ManifestEntry& entry) { each(entry); },
                           reparsed));
    if (!reparsed.ok())
      return engine_error::EngineError::message(
          util::fmt(msg::corrupt, expected_id, json_reason(reparsed.error())));
    return engine_error::success();
  });
}

// The file count and byte total of `list`, gathered while a manifest is read.
struct FileTotals {
  uint64_t file_count = 0;
  uint64_t total_bytes = 0;

  void add(const records::repo_records::ManifestEntry& entry) {
    if (entry.file_type != records::repo_records::EntryKind::File) return;
    ++file_count;
    total_bytes += entry.size;  // the manifest check proves the sum fits
  }
};

records::repo_records::SnapshotMeta meta_with_totals(const records::repo_records::Snapshot& head,
                                                     const FileTotals& totals);

}  // namespace

bool classify_snapshot_key(std::string_view key) {
  std::string_view name = last_component(key);
  return name.size() >= 5 && name.ends_with(".json") && !name.starts_with(".tmp-") && !name.ends_with(".meta.json");
}

std::optional<std::string> snapshot_id_from_key(std::string_view key) {
  if (!classify_snapshot_key(key)) return std::nullopt;
  std::string_view name = last_component(key);
  name.remove_suffix(5);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

engine_error::Result<std::string> canonical_snapshot_key(const store::RepositoryStore& store,
                                                         std::string_view key,
                                                         std::string_view id) {
  std::string formed = util::fmt("snapshots/{}.json", id);
  if (store::repo_store::join_prefix_and_key(store, formed) != key) {
    return engine_error::EngineError::message(util::fmt(msg::non_canonical_key, key));
  }
  return formed;
}

engine_error::Result<records::repo_records::Snapshot> stream_snapshot_manifest(
    const store::RepositoryStore& store, std::string_view key, std::string_view expected_id,
    const records::repo_records::ManifestEntrySink& on_entry) {
  records::repo_records::Snapshot head;
  snapshot_checks::ManifestChecker checker;
  engine_error::Result<void> parsed = engine_error::success();
  QS_CHECK(read_manifest(store, key, head, [&](records::repo_records::ManifestEntry& entry) {
    checker.add(entry);
    on_entry(entry);
  }, parsed, &checker));
  QS_CHECK(judge_manifest(store, key, expected_id, head, checker, parsed));
  return head;
}

engine_error::Result<records::repo_records::Snapshot> stream_snapshot_manifest_by_key(
    const store::RepositoryStore& store, std::string_view key,
    const records::repo_records::ManifestEntrySink& on_entry) {
  std::optional<std::string> id = snapshot_id_from_key(key);
  if (!id) return engine_error::EngineError::message(util::fmt(msg::invalid_key, key));
  std::string canonical = QS_TRY(canonical_snapshot_key(store, key, *id));
  return stream_snapshot_manifest(store, canonical, *id, on_entry);
}

engine_error::Result<records::repo_records::Snapshot> parse_stored_snapshot_manifest(
    const store::RepositoryStore& store, std::string_view key,
    const records::repo_records::ManifestEntrySink& on_entry, ManifestMetas* metas) {
  // Whether load_snapshot_metas would read this very manifest: a canonical key whose sidecar is
  // missing or unusable. A sidecar that cannot be read is left for it to report.
  std::optional<std::string> id = metas != nullptr ? snapshot_id_from_key(key) : std::nullopt;
  bool checked = false;
  if (id) {
    auto canonical = canonical_snapshot_key(store, key, *id);
    if (canonical.ok() && *canonical == key) {
      auto sidecar = usable_sidecar(store, *id);
      checked = sidecar.ok() && !sidecar->has_value();
    }
  }
  records::repo_records::Snapshot head;
  engine_error::Result<void> parsed = engine_error::success();
  if (!checked) {
    QS_CHECK(read_manifest(store, key, head, on_entry, parsed));
    QS_CHECK(std::move(parsed));
    return head;
  }
  snapshot_checks::ManifestChecker checker;
  FileTotals totals;
  QS_CHECK(read_manifest(store, key, head, [&](records::repo_records::ManifestEntry& entry) {
    checker.add(entry);
    totals.add(entry);
    on_entry(entry);
  }, parsed, &checker));
  if (!parsed.ok()) return parsed.error();
  engine_error::Result<void> judged = judge_manifest(store, key, *id, head, checker, parsed);
  if (judged.ok()) {
    metas->insert_or_assign(std::string(key), meta_with_totals(head, totals));
  } else {
    metas->insert_or_assign(std::string(key), std::move(judged).take_error());
  }
  return head;
}

engine_error::Result<records::repo_records::Snapshot> read_snapshot_manifest(
    const store::RepositoryStore& store, std::string_view key, std::string_view expected_id) {
  std::vector<records::repo_records::ManifestEntry> entries;
  records::repo_records::Snapshot snapshot = QS_TRY(stream_snapshot_manifest(
      store, key, expected_id, [&](records::repo_records::ManifestEntry& e) { entries.push_back(std::move(e)); }));
  snapshot.entries = std::move(entries);
  return snapshot;
}

engine_error::Result<records::repo_records::Snapshot> load_snapshot_manifest_by_key(
    const store::RepositoryStore& store, std::string_view key) {
  std::optional<std::string> id = snapshot_id_from_key(key);
  if (!id) return engine_error::EngineError::message(util::fmt(msg::invalid_key, key));
  std::string canonical = QS_TRY(canonical_snapshot_key(store, key, *id));
  return read_snapshot_manifest(store, canonical, *id);
}

engine_error::Result<records::repo_records::Snapshot> load_snapshot(const RestoreReader& reader,
                                                                    std::string_view id) {
  store::RepositoryStore store = open_repository_store(reader);
  return read_snapshot_manifest(store, util::fmt("snapshots/{}.json", id), id);
}

records::repo_records::SnapshotMeta snapshot_meta_from_manifest(
    const records::repo_records::Snapshot& s) {
  records::repo_records::SnapshotMeta meta{s.id,
                                           s.timestamp,
                                           s.source_path,
                                           s.definition_id,
                                           s.definition_name,
                                           s.backup_kind,
                                           s.backup_set_id,
                                           s.parent_snapshot_id,
                                           s.base_full_snapshot_id};
  for (const auto& entry : s.entries) {
    if (entry.file_type != records::repo_records::EntryKind::File) continue;
    ++meta.file_count;
    meta.total_bytes += entry.size;  // the manifest check proved the sum fits
  }
  return meta;
}

namespace {

records::repo_records::SnapshotMeta meta_with_totals(const records::repo_records::Snapshot& head,
                                                     const FileTotals& totals) {
  records::repo_records::SnapshotMeta meta = snapshot_meta_from_manifest(head);
  meta.file_count = totals.file_count;
  meta.total_bytes = totals.total_bytes;
  return meta;
}

}  // namespace

engine_error::Result<std::vector<records::repo_records::SnapshotMeta>> load_snapshot_metas(
    const RestoreReader& reader, ManifestMetas* known) {
  store::RepositoryStore store = open_repository_store(reader);
  std::vector<std::string> keys = QS_TRY(store::repo_store::list_keys(store, "snapshots/"));
  std::vector<records::repo_records::SnapshotMeta> metas;
  for (const auto& key : keys) {
    std::optional<std::string> id = snapshot_id_from_key(key);
    if (!id) continue;
    std::string canonical = QS_TRY(canonical_snapshot_key(store, key, *id));
    if (known != nullptr) {
      if (auto found = known->find(canonical); found != known->end()) {
        metas.push_back(QS_TRY(std::move(found->second)));
        continue;
      }
    }
    std::optional<records::repo_records::SnapshotMeta> sidecar = QS_TRY(usable_sidecar(store, *id));
    if (sidecar) {
      metas.push_back(std::move(*sidecar));
      continue;
    }
    // Only the counts are needed: the entries are not kept.
    FileTotals totals;
    records::repo_records::Snapshot head = QS_TRY(stream_snapshot_manifest(
        store, canonical, *id, [&](const records::repo_records::ManifestEntry& entry) { totals.add(entry); }));
    metas.push_back(meta_with_totals(head, totals));
  }
  std::stable_sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return metas;
}

}  // namespace qs::restore_reader
