/*
 * Turns a repository's master key into the key set that sealing, opening and naming work from, and
 * derives further values from that set. derive_repo_key_set hashes the master key under two
 * different BLAKE3 contexts, so the two subkeys are independent of each other, and the constructor
 * builds the labels from the repository id. Object names then come from a hash keyed with the name
 * subkey, and pack keys from the encryption subkey joined with a pack id.
 */
#include "crypto/key_set.h"

#include <cstring>
#include <type_traits>

#include "crypto/constants.h"
#include "hashing/blake3.h"
#include "util/text.h"

namespace qs::crypto {

namespace {

namespace c = constants;

// The hasher's state holds the key or the input it was fed; it is plain data and is wiped
// together with the digest once the result has been copied out.
static_assert(std::is_trivially_copyable_v<hashing::Blake3Hasher>);

SecretKey<32> derive_key(std::string_view context, std::span<const uint8_t> material) {
  auto hasher = hashing::Blake3Hasher::derive_key(context);
  hasher.update(material);
  hashing::Digest digest = hasher.finalize();
  SecretKey<32> key{std::span<const uint8_t, 32>(digest)};
  secure_wipe(&hasher, sizeof(hasher));
  secure_wipe(digest.data(), digest.size());
  return key;
}

}  // namespace

UnlockedKeySet::UnlockedKeySet(Token, std::string repo_id, SecretKey<32> encryption_subkey, SecretKey<32> name_subkey)
    : repo_id_(std::move(repo_id)),
      encryption_subkey_(std::move(encryption_subkey)),
      name_subkey_(std::move(name_subkey)) {
  for (ArtifactKind kind : k_all_artifact_kinds) {
    // The enum value picks the slot, which is why label() can index without a search. With the
    // repository id "ab12", image_manifest fills slot 3 with "ab12|image-manifest|1".
    std::string& label = labels_[static_cast<size_t>(kind)];
    label = repo_id_;
    label += '|';
    label += artifact_kind_word(kind);
    label += "|1";
  }
}

UnlockedKeySet::~UnlockedKeySet() { wipe_subkeys(*this); }

void wipe_subkeys(UnlockedKeySet& set) {
  set.encryption_subkey_.wipe();
  set.name_subkey_.wipe();
}

std::shared_ptr<const UnlockedKeySet> derive_repo_key_set(std::span<const uint8_t, 32> master_key,
                                                          std::string_view repo_id) {
  return std::make_shared<const UnlockedKeySet>(UnlockedKeySet::Token{}, std::string(repo_id),
                                                derive_key(c::k_encryption_subkey_context, master_key),
                                                derive_key(c::k_name_subkey_context, master_key));
}

std::string keyed_object_name(const UnlockedKeySet& set, std::string_view object_id) {
  auto hasher = hashing::Blake3Hasher::keyed(set.name_subkey());
  hasher.update(object_id);
  std::string name = hasher.finalize_hex();
  secure_wipe(&hasher, sizeof(hasher));
  return name;
}

SecretKey<32> derive_pack_v3_subkey(const UnlockedKeySet& set, std::span<const uint8_t, 16> pack_id) {
  SecretKey<48> scratch;
  // Puts the encryption subkey in bytes 0 to 31 and the pack id in bytes 32 to 47. The order is
  // part of the derivation: with the halves swapped, existing packs would no longer open.
  std::memcpy(scratch.data(), set.encryption_subkey().data(), 32);
  std::memcpy(scratch.data() + 32, pack_id.data(), 16);
  return derive_key(c::k_pack_v3_subkey_context, scratch.view());
}

}  // namespace qs::crypto
