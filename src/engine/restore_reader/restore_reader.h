// restore_reader: the opened repository as the reader sees it, and the operations that open it,
// prove it is still the repository that was opened, and unlock it.
//
// Opening finds this computer's repository root inside the folder the user named, reads and
// checks `config.json` and captures it. The captured configuration is the repository's identity:
// the operations that act on the repository read `config.json` again and refuse a repository
// whose configuration changed in any field. Unlocking turns a secret into the repository's key
// set; every store built from the reader afterwards carries it.
//
// Ownership and threads: a RestoreReader is owned by the command on the main thread and lent to
// the operations it calls. Its key set is shared read-only (reference counted) with every store
// built from it; its key cache guards itself. Nothing is cached between calls: each identity
// check reads `config.json`, each store binds a new backend. The one exception is an
// IdentityWatch, which an operation reading many documents makes to check the identity before
// each read for the price of a look at the file; it guards itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key_set.h"
#include "engine_error/result.h"
#include "records/repo/repo_config.h"
#include "keychain/keychain.h"
#include "platform/platform.h"
#include "store/repo_store/repository_store.h"

namespace qs::restore_reader {

struct RestoreReader {
  std::filesystem::path path;
  std::string machine_name;
  records::repo_records::RepoConfig captured_config;
  std::shared_ptr<const crypto::UnlockedKeySet> key_set;
  uint32_t pack_format = 2;
  bool encrypted = false;
  std::shared_ptr<keychain::KeychainCache> key_cache = std::make_shared<keychain::KeychainCache>();
};

struct RepositoryIdentity {
  std::optional<std::string> lineage_id;
  std::vector<std::string> legacy_repo_ids;
};

// ---- opening and identity ----

engine_error::Result<RestoreReader> open_repository(const std::filesystem::path& folder);
engine_error::Result<records::repo_records::RepoConfig> read_repository_config(
    const RestoreReader& reader);
engine_error::Result<records::repo_records::RepoConfig> revalidate_identity(
    const RestoreReader& reader);
engine_error::Result<std::optional<records::repo_records::EncryptionConfig>>
current_encryption_config(const RestoreReader& reader);
// True for an encrypted repository without a key set.
bool is_locked(const RestoreReader& reader);
engine_error::Result<void> require_unlocked(const RestoreReader& reader);

// The identity check of one operation that reads many documents and must notice a repository
// changed under it, as revalidate_identity would, without reading `config.json` for each. The
// first check reads it; later checks look at the file's identity (device, inode, size,
// modification time) and read it again only when that differs from what it was at the last read
// that agreed with the captured configuration. A file rewritten with the same configuration is
// thus read once more and accepted; any other change fails as revalidate_identity fails.
// Borrows the reader, which must outlive it; checks may run from several threads.
class IdentityWatch {
 public:
  explicit IdentityWatch(const RestoreReader& reader) : reader_(reader) {}
  IdentityWatch(const IdentityWatch&) = delete;
  IdentityWatch& operator=(const IdentityWatch&) = delete;

  const RestoreReader& reader() const { return reader_; }
  [[nodiscard]] engine_error::Result<void> check() const;

 private:
  const RestoreReader& reader_;
  mutable std::mutex mutex_;
  // The file as it was looked at just before the last read that agreed.
  mutable std::optional<platform::FileStat> agreed_;
};

// require_unlocked with its identity check made through `identity`.
engine_error::Result<void> require_unlocked(const IdentityWatch& identity);
engine_error::Result<std::string> require_lineage_identity(const RestoreReader& reader);
engine_error::Result<RepositoryIdentity> describe_repository_identity(const RestoreReader& reader);
std::string format_repository_scope(const RestoreReader& reader);
store::RepositoryStore open_repository_store(const RestoreReader& reader);
std::filesystem::path image_manifests_dir(const RestoreReader& reader);

// ---- unlocking ----

// Trims the secret, unlocks, and shows every failure as a Message with "passphrase" read as
// "secret".
engine_error::Result<void> unlock_with_secret(RestoreReader& reader, std::string_view secret);
engine_error::Result<void> unlock_repository(RestoreReader& reader, std::string_view secret,
                                             keychain::KeychainCache& key_cache);
struct OpenedKeySlots {
  std::string repo_id;
  crypto::SecretKey<32> master_key;
};
engine_error::Result<OpenedKeySlots> open_key_slots(const RestoreReader& reader,
                                                    std::string_view secret);

// Every "passphrase" in `text` replaced by "secret" (exact, left to right, not overlapping).
std::string passphrase_as_secret(std::string_view text);
}  // namespace qs::restore_reader
