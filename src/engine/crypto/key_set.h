// UnlockedKeySet: what an unlocked encrypted repository works with once its master key has been
// unwrapped: the repository id, one associated-data label per ArtifactKind, the encryption
// subkey (seals and opens every object) and the name subkey (keys the hash that names stored
// objects). The master key itself is not kept.
//
// A set is built once per unlock by derive_repo_key_set and shared read-only, by reference
// counting (std::shared_ptr<const UnlockedKeySet>), between the reader, the store and worker
// threads; nothing in it changes after construction, so it may be read from any number of
// threads at once. Both subkeys are overwritten with zeros when the last reference goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/artifact_kind.h"
#include "crypto/secret.h"

namespace qs::crypto {

class UnlockedKeySet {
  struct Token {};  // only derive_repo_key_set builds sets

 public:
  UnlockedKeySet(Token, std::string repo_id, SecretKey<32> encryption_subkey, SecretKey<32> name_subkey);
  ~UnlockedKeySet();
  UnlockedKeySet(const UnlockedKeySet&) = delete;
  UnlockedKeySet& operator=(const UnlockedKeySet&) = delete;

  const std::string& repo_id() const { return repo_id_; }
  // The associated data of objects of `kind`: "<repo id>|<kind word>|1".
  const std::string& label(ArtifactKind kind) const { return labels_[static_cast<size_t>(kind)]; }
  std::span<const uint8_t, 32> encryption_subkey() const { return encryption_subkey_.view(); }
  std::span<const uint8_t, 32> name_subkey() const { return name_subkey_.view(); }

 private:
  friend std::shared_ptr<const UnlockedKeySet> derive_repo_key_set(std::span<const uint8_t, 32>, std::string_view);
  friend void wipe_subkeys(UnlockedKeySet& set);

  std::string repo_id_;
  std::array<std::string, k_artifact_kind_count> labels_;
  SecretKey<32> encryption_subkey_;
  SecretKey<32> name_subkey_;
};

// Derives the key set of a repository from its master key. Cannot fail.
std::shared_ptr<const UnlockedKeySet> derive_repo_key_set(std::span<const uint8_t, 32> master_key,
                                                          std::string_view repo_id);

// The stored name of an object in an encrypted repository: the keyed BLAKE3 hash, under the
// name subkey, of the id's 64 ASCII characters, as 64 lowercase hexadecimal characters.
// Checks nothing: callers pass only ids already known to be canonical.
std::string keyed_object_name(const UnlockedKeySet& set, std::string_view object_id);

// The key that seals the segment index and frames of one format-3 pack.
SecretKey<32> derive_pack_v3_subkey(const UnlockedKeySet& set, std::span<const uint8_t, 16> pack_id);

// Zeroes both subkeys; run by the destructor when the last reference to a set goes.
void wipe_subkeys(UnlockedKeySet& set);

}  // namespace qs::crypto
