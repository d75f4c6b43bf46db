/*
 * Opens a backup repository for reading, checks that it is still the one that was opened, and
 * unlocks it when it is encrypted. open_repository captures the parsed `config.json` in the
 * reader; revalidate_identity parses the file anew and compares it with that copy, and
 * IdentityWatch skips the parse while the file's stat stays the same. An encrypted reader is
 * locked until unlock_repository fills its key_set, which the lock checks and
 * open_repository_store both go by. A store opened before that carries no keys, so unlocking comes
 * first for callers that need them.
 */
#include "restore_reader/restore_reader.h"

#include "backend/local/local_backend.h"
#include "crypto/keys/key_file.h"
#include "platform/platform.h"
#include "restore_reader/repo_config.h"
#include "keychain/keychain.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore_reader {

namespace {

namespace msg {
constexpr std::string_view identity_changed =
    "Repository identity or storage format changed after it was opened; close and reopen the backup location.";
constexpr std::string_view locked = "This backup location is encrypted and locked. Unlock it in Quorrelstone and try again.";
constexpr std::string_view no_lineage =
    "This repository predates immutable lineage identities. Refresh its recovery kit before using a remote "
    "provider that requires machine-local coordination.";
constexpr std::string_view older_format =
    "This backup location uses an older repository format and is read-only until it is migrated in Quorrelstone.";
constexpr std::string_view secret_empty = "restore reader secret is empty";
constexpr std::string_view not_encrypted = "not an encrypted repository";
}  // namespace msg

engine_error::EngineError message(std::string_view text) {
  return engine_error::EngineError::message(std::string(text));
}

}  // namespace

engine_error::Result<RestoreReader> open_repository(const std::filesystem::path& folder) {
  std::string computer = QS_TRY(platform::computer_name());
  std::filesystem::path root = QS_TRY(repo_config::find_repository_container(folder, computer));
  records::repo_records::RepoConfig config =
      QS_TRY(repo_config::load_repo_config_file(root / "config.json"));
  RestoreReader reader;
  reader.path = std::move(root);
  reader.machine_name = config.machine_name;
  // A config without an encryption block names no pack format; such a repository counts as format
  // 2.
  reader.pack_format = config.encryption ? config.encryption->pack_format : 2;
  reader.encrypted = config.encryption.has_value();
  // Moved last, because the fields above are read from it.
  reader.captured_config = std::move(config);
  return reader;
}

engine_error::Result<records::repo_records::RepoConfig> read_repository_config(
    const RestoreReader& reader) {
  return repo_config::load_repo_config_file(reader.path / "config.json");
}

engine_error::Result<records::repo_records::RepoConfig> revalidate_identity(
    const RestoreReader& reader) {
  records::repo_records::RepoConfig fresh = QS_TRY(read_repository_config(reader));
  // The parsed records are compared, not the bytes: a rewritten file that parses to an equal
  // record still passes.
  if (!(fresh == reader.captured_config)) return message(msg::identity_changed);
  return fresh;
}

engine_error::Result<std::optional<records::repo_records::EncryptionConfig>>
current_encryption_config(const RestoreReader& reader) {
  records::repo_records::RepoConfig fresh = QS_TRY(revalidate_identity(reader));
  return std::move(fresh.encryption);
}

bool is_locked(const RestoreReader& reader) { return reader.encrypted && !reader.key_set; }

// Identity is checked before the lock, so a locked repository whose config was changed reports the
// change, not the lock.
engine_error::Result<void> require_unlocked(const RestoreReader& reader) {
  QS_TRY(revalidate_identity(reader));
  if (is_locked(reader)) return message(msg::locked);
  return engine_error::success();
}

namespace {

// A file put in place by a rename usually shows by its inode, an edit in place by its size or
// modification time, down to the nanoseconds.
bool same_file_version(const platform::FileStat& a, const platform::FileStat& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec;
}

}  // namespace

engine_error::Result<void> IdentityWatch::check() const {
  // Looked at before it is read: a file replaced between the two leaves the older look behind, so
  // the next check reads again rather than trusting a look at a file it never read.
  engine_error::Result<platform::FileStat> now = platform::stat_path(reader_.path / "config.json");
  // Held across the reread too, so threads that arrive together take turns and the later ones can
  // use what the first one agreed on.
  std::lock_guard lock(mutex_);
  if (now.ok() && agreed_ && same_file_version(*agreed_, *now)) return engine_error::success();
  // Cleared before the reread, so a failed check leaves nothing agreed and the next call reads the
  // file again.
  agreed_.reset();
  QS_TRY(revalidate_identity(reader_));
  // Without a stat there is nothing to remember: the reread alone decides this call, and the next
  // one rereads as well.
  if (now.ok()) agreed_ = *now;
  return engine_error::success();
}

engine_error::Result<void> require_unlocked(const IdentityWatch& identity) {
  QS_CHECK(identity.check());
  if (is_locked(identity.reader())) return message(msg::locked);
  return engine_error::success();
}

// Answers from the config captured at opening, without touching the disk. The encryption block's
// repo_id wins over lineage_id; with neither, the call fails, whereas describe_repository_identity
// returns an empty lineage.
engine_error::Result<std::string> require_lineage_identity(const RestoreReader& reader) {
  const auto& config = reader.captured_config;
  if (config.encryption) return config.encryption->repo_id;
  if (config.lineage_id) return *config.lineage_id;
  return message(msg::no_lineage);
}

engine_error::Result<RepositoryIdentity> describe_repository_identity(const RestoreReader& reader) {
  records::repo_records::RepoConfig fresh = QS_TRY(revalidate_identity(reader));
  RepositoryIdentity identity;
  identity.lineage_id = fresh.encryption ? std::optional<std::string>(fresh.encryption->repo_id) : fresh.lineage_id;
  identity.legacy_repo_ids = std::move(fresh.legacy_repo_ids);
  return identity;
}

std::string format_repository_scope(const RestoreReader& reader) {
  return util::fmt("{}::{}", reader.machine_name, reader.path.string());
}

store::RepositoryStore open_repository_store(const RestoreReader& reader) {
  store::RepositoryStore store;
  store.backend = backend::local::open_local_backend(reader.path);
  store.keys = reader.key_set;
  // Format 3 needs both the keys and a repository above format 2: a reader with pack_format 3
  // gives 2 while locked and 3 once unlocked.
  store.pack_format = (reader.key_set && reader.pack_format > 2) ? 3 : 2;
  if (reader.captured_config.version != 2) {
    store = store::repo_store::make_read_only(std::move(store), std::string(msg::older_format));
  }
  return store;
}

std::filesystem::path image_manifests_dir(const RestoreReader& reader) {
  return reader.path / "metadata" / "image-manifests";
}

// Replaces each lower-case match, left to right: "wrong passphrase" is matched at 6, gives "wrong
// secret", and resumes at 16, the end of the text, where the tail is empty. "Passphrase" with a
// capital stays as it is.
std::string passphrase_as_secret(std::string_view text) {
  constexpr std::string_view from = "passphrase";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("secret");
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The config is revalidated first, so the repo_id returned with the master key belongs to the
// repository that was opened. An unencrypted one is refused before `keys.json` is read.
engine_error::Result<OpenedKeySlots> open_key_slots(const RestoreReader& reader,
                                                    std::string_view secret) {
  std::optional<records::repo_records::EncryptionConfig> encryption =
      QS_TRY(current_encryption_config(reader));
  if (!encryption) return message(msg::not_encrypted);
  records::repo_records::KeyFile key_file =
      QS_TRY(crypto::keys::load_key_file(reader.path / "keys.json"));
  crypto::keys::MasterKey master = QS_TRY(crypto::keys::unlock_master_key(key_file, secret));
  return OpenedKeySlots{std::move(encryption->repo_id), std::move(master)};
}

engine_error::Result<void> unlock_repository(RestoreReader& reader, std::string_view secret,
                                             keychain::KeychainCache& key_cache) {
  OpenedKeySlots opened = QS_TRY(open_key_slots(reader, secret));
  // Caching comes before key_set is assigned: if it fails, the reader keeps the lock state it had.
  QS_CHECK(keychain::put_cached_key(key_cache, opened.repo_id, opened.master_key.view()));
  reader.key_set = crypto::derive_repo_key_set(opened.master_key.view(), opened.repo_id);
  return engine_error::success();
}

engine_error::Result<void> unlock_with_secret(RestoreReader& reader, std::string_view secret) {
  std::string_view trimmed = util::text::trim(secret);
  if (trimmed.empty()) return message(msg::secret_empty);
  // A cache already set on the reader is kept; a new one is made only when there is none, and it
  // stays for the next try even if this unlock fails.
  if (!reader.key_cache) reader.key_cache = std::make_shared<keychain::KeychainCache>();
  auto unlocked = unlock_repository(reader, trimmed, *reader.key_cache);
  // Only the text of the error survives, reworded to say "secret"; its original kind is not passed
  // on.
  if (!unlocked.ok())
    return engine_error::EngineError::message(passphrase_as_secret(unlocked.error().to_string()));
  return engine_error::success();
}

}  // namespace qs::restore_reader
