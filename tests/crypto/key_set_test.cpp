/*
 * Pins the keys, names and labels derived from one fixed master key, so that a change which would
 * make existing repositories unreadable fails here. derive_repo_key_set turns the master key and a
 * repository id into a set with two subkeys: the encryption subkey seals data and feeds the
 * per-pack subkeys, while the name subkey turns object ids into stored names. The repository id
 * enters only the labels, which sealing binds to the data as associated data. Literal expected
 * values matter because a round trip would still succeed if both directions changed together.
 */
#include "crypto/key_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "crypto/constants.h"
#include "crypto/stored_artifact.h"
#include "crypto/sealed_file.h"
#include "util/text.h"

namespace qs {
namespace {

// Fixed master key 00 01 .. 1f. The expected values below were computed once with the
// independent b3sum tool:
//   b3sum --derive-key "<context>" over the 32 master-key bytes (subkeys),
//   b3sum --keyed with the name subkey over the 64 ASCII characters "abab…ab" (object name),
//   b3sum --derive-key "<pack v3 context>" over encryption subkey || pack id (pack subkeys).
std::array<uint8_t, 32> master_key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

std::string hex(std::span<const uint8_t> b) { return util::text::to_hex(b); }

TEST(KeySet, SubkeysMatchIndependentlyComputedValues) {
  auto set = crypto::derive_repo_key_set(master_key(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(hex(set->encryption_subkey()), "ea906ebd49cb2503851a9526a81b5c9cb10b2a48de51299732834a93e7ef943f");
  EXPECT_EQ(hex(set->name_subkey()), "44ecb48e45cdc24ec6e498e0bd5dbd1de6668b341f21075a0120306dd2a1e5f8");

  std::string ab;
  // 32 pairs make 64 characters; the name is computed over this text, not over the 32 bytes it
  // spells.
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(crypto::keyed_object_name(*set, ab), "6eaea0ceb573bba8632e58097824768c85cd850abe4fb7597313ad8f32c0c98e");

  // Two pack ids, f0 to ff and e0 to ef, under the same key set must give unrelated subkeys, each
  // matching its own expected value.
  std::array<uint8_t, 16> pack_a{}, pack_b{};
  for (size_t i = 0; i < 16; ++i) {
    pack_a[i] = static_cast<uint8_t>(0xf0 + i);
    pack_b[i] = static_cast<uint8_t>(0xe0 + i);
  }
  EXPECT_EQ(hex(crypto::derive_pack_v3_subkey(*set, pack_a).view()),
            "76215793c44fa22aa4484ee64d5c0bc9c9c6c8a2c0edc1725b11ac6bfdc8001c");
  EXPECT_EQ(hex(crypto::derive_pack_v3_subkey(*set, pack_b).view()),
            "2dec35d379e13774d453ea1629004b706cc5fba11d740d79c1fa1ff6e5e223b2");
}

TEST(KeySet, LabelsFollowTheRepositoryIdAndKind) {
  auto set = crypto::derive_repo_key_set(master_key(), "abc");
  EXPECT_EQ(set->repo_id(), "abc");
  // A label is the repository id, the kind and "1", joined by bars. The kind is spelled with
  // hyphens where the enumerator has an underscore, and since labels are authenticated, changing
  // one would stop data sealed under it from opening.
  const std::pair<crypto::ArtifactKind, std::string> want[] = {
      {crypto::ArtifactKind::pack, "abc|pack|1"},
      {crypto::ArtifactKind::index, "abc|index|1"},
      {crypto::ArtifactKind::snapshot, "abc|snapshot|1"},
      {crypto::ArtifactKind::image_manifest, "abc|image-manifest|1"},
      {crypto::ArtifactKind::image_object, "abc|image-object|1"},
      {crypto::ArtifactKind::report, "abc|report|1"},
  };
  for (const auto& [kind, label] : want) EXPECT_EQ(set->label(kind), label);
  EXPECT_EQ(static_cast<int>(crypto::ArtifactKind::report), 5);
}

TEST(KeySet, RepositoryIdChangesLabelsButNotSubkeys) {
  auto a = crypto::derive_repo_key_set(master_key(), "repo-a");
  auto again = crypto::derive_repo_key_set(master_key(), "repo-a");
  auto b = crypto::derive_repo_key_set(master_key(), "repo-b");
  EXPECT_EQ(hex(a->encryption_subkey()), hex(again->encryption_subkey()));
  EXPECT_EQ(a->label(crypto::ArtifactKind::index), again->label(crypto::ArtifactKind::index));
  // With the same master key two repositories share both subkeys; what keeps their sealed data
  // apart is the repository id in the label.
  EXPECT_EQ(hex(a->encryption_subkey()), hex(b->encryption_subkey()));
  EXPECT_EQ(hex(a->name_subkey()), hex(b->name_subkey()));
  EXPECT_NE(a->label(crypto::ArtifactKind::pack), b->label(crypto::ArtifactKind::pack));
}

TEST(KeySet, ObjectNamesDependOnTheNameSubkeyAndNeverEchoTheId) {
  auto mk2 = master_key();
  // Flips a single bit, turning the first byte from 00 to 01, which is enough to change the
  // derived name.
  mk2[0] ^= 1;
  auto a = crypto::derive_repo_key_set(master_key(), "r");
  auto b = crypto::derive_repo_key_set(mk2, "r");
  const std::string id = std::string(64, 'a');
  auto name_a = crypto::keyed_object_name(*a, id);
  EXPECT_TRUE(util::text::is_lower_hex(name_a, 64));
  EXPECT_NE(name_a, id);
  EXPECT_NE(name_a, crypto::keyed_object_name(*b, id));
  EXPECT_NE(hex(a->encryption_subkey()), hex(a->name_subkey()));
}

TEST(KeySet, SubkeysAreWipedWhenTheSetIsDropped) {
  auto set = crypto::derive_repo_key_set(master_key(), "r");
  // Keep the storage alive past the set's destructor to look at what it left behind.
  alignas(crypto::UnlockedKeySet) static unsigned char storage[sizeof(crypto::UnlockedKeySet)];
  auto* copy = new (storage) crypto::UnlockedKeySet(
      {}, "r", crypto::SecretKey<32>(set->encryption_subkey()), crypto::SecretKey<32>(set->name_subkey()));
  // The addresses must be taken now, as the accessors may not be called once the object is
  // destroyed.
  const uint8_t* enc = copy->encryption_subkey().data();
  const uint8_t* name = copy->name_subkey().data();
  // Placement new has no matching delete, so the destructor is called by hand, exactly once. The
  // subkeys were not zero before, so 32 zero bytes in each can only come from the wipe.
  copy->~UnlockedKeySet();
  EXPECT_EQ(std::count(enc, enc + 32, 0), 32);
  EXPECT_EQ(std::count(name, name + 32, 0), 32);
}

TEST(RepoArtifacts, OpenSealedOrPlain) {
  auto set = crypto::derive_repo_key_set(master_key(), "repo");
  const std::vector<uint8_t> plain = {'{', '}'};
  auto sealed = crypto::sealed_file::seal_buffer(set->encryption_subkey(),
                                                 set->label(crypto::ArtifactKind::snapshot), plain);
  ASSERT_TRUE(sealed.ok());

  auto opened = crypto::stored_artifact::open_sealed_or_plain(
      set.get(), crypto::ArtifactKind::snapshot, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);

  // The key is right but the label is now "repo|report|1" instead of "repo|snapshot|1", so
  // authentication fails. This stops one kind of artifact from being passed off as another.
  auto wrong_kind = crypto::stored_artifact::open_sealed_or_plain(
      set.get(), crypto::ArtifactKind::report, *sealed);
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().to_string(), "aead decrypt failed (wrong key, tampered, or wrong aad)");

  // Without keys the bytes come back as stored, even though they look sealed.
  auto as_is = crypto::stored_artifact::open_sealed_or_plain(nullptr, crypto::ArtifactKind::snapshot,
                                                            *sealed);
  ASSERT_TRUE(as_is.ok());
  EXPECT_EQ(*as_is, *sealed);
}

TEST(CryptoConstants, LengthsAndDistinctness) {
  namespace c = crypto::constants;
  // These strings feed key derivation and authentication, so an accidental edit would change the
  // results; the lengths catch an added or lost character.
  EXPECT_EQ(c::k_encryption_subkey_context.size(), 19u);
  EXPECT_EQ(c::k_name_subkey_context.size(), 20u);
  EXPECT_EQ(c::k_pack_v3_subkey_context.size(), 32u);
  EXPECT_EQ(c::k_key_slot_label.size(), 23u);
  EXPECT_EQ(c::k_recovery_context.size(), 24u);
  EXPECT_EQ(c::k_pack_v3_segment_index_label.size(), 14u);
  EXPECT_EQ(c::k_pack_v3_frame_label.size(), 11u);
  const std::string_view all[] = {c::k_encryption_subkey_context, c::k_name_subkey_context,
                                  c::k_pack_v3_subkey_context,    c::k_key_slot_label,
                                  c::k_recovery_context,          c::k_pack_v3_segment_index_label,
                                  c::k_pack_v3_frame_label};
  // A set drops duplicates, so equal sizes mean that all seven strings differ. Two uses sharing
  // one context would derive the same key from the same input.
  EXPECT_EQ(std::set<std::string_view>(std::begin(all), std::end(all)).size(), std::size(all));
  for (auto s : all) {
    // Allows printable ASCII only, 0x20 to 0x7e. A byte of 0x80 or more fails whether char is
    // signed or not: it is either negative or above the upper limit.
    for (char ch : s) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << s;
  }
}

}  // namespace
}  // namespace qs
