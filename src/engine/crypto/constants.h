// The fixed texts that bind sealed data to this system: key-derivation contexts, associated-data
// labels and the sealed-buffer header. Every program that reads or writes a repository must use
// exactly these bytes; changing one makes every existing encrypted repository unreadable.
// Their lengths are part of the format and are checked at compile time below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qs::crypto::constants {

// BLAKE3 derive_key context turning the master key into the encryption subkey.
inline constexpr std::string_view k_encryption_subkey_context = "quorrelstone enc v1";
// BLAKE3 derive_key context turning the master key into the object-name subkey.
inline constexpr std::string_view k_name_subkey_context = "quorrelstone name v1";
// BLAKE3 derive_key context turning the encryption subkey and a pack identifier into the key of
// one format-3 pack.
inline constexpr std::string_view k_pack_v3_subkey_context = "quorrelstone pack v3 subkey 2024";
// BLAKE3 derive_key context turning a decoded recovery key into a key-encryption key.
inline constexpr std::string_view k_recovery_context = "quorrelstone recovery v1";
// Associated data of every wrapped master key, for both slot kinds.
inline constexpr std::string_view k_key_slot_label = "quorrelstone keyslot v1";
// Labels inside the associated data of a format-3 pack's segment index and of its frames.
inline constexpr std::string_view k_pack_v3_segment_index_label = "qs-seg-index-1";
inline constexpr std::string_view k_pack_v3_frame_label = "qs-frame-v1";

static_assert(k_encryption_subkey_context.size() == 19);
static_assert(k_name_subkey_context.size() == 20);
static_assert(k_pack_v3_subkey_context.size() == 32);
static_assert(k_recovery_context.size() == 24);
static_assert(k_key_slot_label.size() == 23);
static_assert(k_pack_v3_segment_index_label.size() == 14);
static_assert(k_pack_v3_frame_label.size() == 11);

// Sealed-buffer header and envelope sizes.
inline constexpr std::string_view k_sealed_magic = "PCE1";
inline constexpr uint8_t k_sealed_version = 1;
inline constexpr size_t k_key_len = 32;
inline constexpr size_t k_nonce_len = 24;
inline constexpr size_t k_tag_len = 16;
inline constexpr size_t k_sealed_header_len = 4 + 1 + k_nonce_len;          // 29
inline constexpr size_t k_sealed_overhead = k_sealed_header_len + k_tag_len;  // 45
inline constexpr size_t k_segment_overhead = k_nonce_len + k_tag_len;         // 40

}  // namespace qs::crypto::constants
