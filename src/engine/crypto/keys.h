// The cryptographic steps of unlocking a key slot of keys.json, on plain parameters: turning the
// secret a user typed into a key-encryption key (Argon2id for the passphrase slot; normalisation,
// Crockford base-32 decoding and BLAKE3 key derivation for the recovery slot) and unwrapping the
// sealed master key with it. Reading and checking keys.json itself is not done here.
//
// Every working copy of key material (key-encryption keys, decoded recovery keys, unwrapped
// plaintexts) lives in self-wiping buffers and is zeroed on failure paths too. Stateless; safe
// from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/secret.h"
#include "engine_error/result.h"

namespace qs::crypto::keys {

using MasterKey = crypto::SecretKey<32>;
using KeyEncryptionKey = crypto::SecretKey<32>;

// Argon2id version 0x13 over the secret's bytes exactly as received, with no secret value and no
// associated data, 32 bytes of output. `m_cost_kib` is the memory cost in KiB, `t_cost` the
// number of passes, `p_cost` the number of lanes (only 1 is available). Fails with
// "argon2 params: {}" for parameters Argon2 refuses and "argon2: {}" when the hashing fails.
engine_error::Result<KeyEncryptionKey> derive_passphrase_kek(std::string_view secret,
                                                             std::span<const uint8_t, 16> salt,
                                                             uint32_t m_cost_kib, uint32_t t_cost,
                                                             uint32_t p_cost);

// Keeps every letter or number of `secret` (Alphabetic, or general category Nd, Nl or No) and
// replaces each by its full upper-case mapping in the root locale; everything else (spaces,
// hyphens, punctuation, symbols, invalid UTF-8) is dropped. The result is UTF-8 text.
crypto::SecretBytes normalize_recovery_key(std::string_view secret);

// The recovery key's bytes: the normalised text decoded as Crockford base-32, or nothing when it
// does not decode.
std::optional<crypto::SecretBytes> decode_recovery_key(std::string_view secret);

// The recovery slot's key-encryption key: BLAKE3 derive_key with the recovery context over the
// decoded recovery key, whatever its length; nothing when the secret does not decode.
std::optional<KeyEncryptionKey> derive_recovery_kek(std::string_view secret);

// Opens a wrapped master key (a sealed buffer under the key-slot label). Nothing when it does
// not open or its plaintext is not exactly 32 bytes; the reason is deliberately dropped, since a
// wrong secret must look the same whichever slot refused it.
std::optional<MasterKey> unwrap_master_key(std::span<const uint8_t, 32> kek, std::span<const uint8_t> wrapped);

// One attempt on a passphrase slot: nothing when the secret does not open it; an error only for
// an Argon2 failure, which ends the whole unlock.
engine_error::Result<std::optional<MasterKey>> try_passphrase_slot(
    std::string_view secret, std::span<const uint8_t, 16> salt, uint32_t m_cost_kib,
    uint32_t t_cost, uint32_t p_cost, std::span<const uint8_t> wrapped);

// One attempt on a recovery slot: nothing when the secret does not decode or does not open it.
std::optional<MasterKey> try_recovery_slot(std::string_view secret, std::span<const uint8_t> wrapped);

}  // namespace qs::crypto::keys
