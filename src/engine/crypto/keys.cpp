/*
 * Turns what a user typed into a master key, along one path for each kind of slot. A passphrase
 * goes through Argon2id with the slot's own costs; a recovery key is normalised, decoded and
 * hashed with BLAKE3. Both paths produce a 32-byte key-encryption key and meet in
 * unwrap_master_key, which opens the sealed master key with it. A secret that does not fit gives
 * an empty result on either path, while an error is kept for Argon2 itself. The functions share no
 * state.
 */
#include "crypto/keys.h"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>

#include "crypto/constants.h"
#include "crypto/sealed_file.h"
#include "crypto/sodium_ready.h"
#include "hashing/blake3.h"
#include "util/crockford.h"
#include "util/format.h"

namespace qs::crypto::keys {

namespace {

namespace c = crypto::constants;

// Every sentence this module can say.
namespace msg {
constexpr std::string_view argon2_params = "argon2 params: {}";
constexpr std::string_view argon2_failed = "argon2: {}";
constexpr std::string_view memory_too_small = "memory cost {} KiB is below the minimum of {} KiB";
constexpr std::string_view passes_too_few = "time cost {} is below the minimum of {} pass";
constexpr std::string_view lanes_unsupported = "parallelism {} is unsupported; only 1 lane is available";
constexpr std::string_view secret_too_long = "the secret is too long";
constexpr std::string_view out_of_memory = "not enough memory for the requested memory cost";
constexpr std::string_view hashing_failed = "the key derivation failed";
}  // namespace msg

constexpr uint32_t k_min_m_cost_kib = crypto_pwhash_argon2id_MEMLIMIT_MIN / 1024;  // 8
static_assert(crypto_pwhash_argon2id_SALTBYTES == 16);

bool is_letter_or_number(UChar32 ch) {
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(ch)) {
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

}  // namespace

engine_error::Result<KeyEncryptionKey> derive_passphrase_kek(std::string_view secret,
                                                             std::span<const uint8_t, 16> salt,
                                                             uint32_t m_cost_kib, uint32_t t_cost,
                                                             uint32_t p_cost) {
  // libsodium's Argon2id call takes no lane count and runs a single lane, so p_cost is checked
  // here and not passed on. Accepting 2 would derive a different key from the one the parameters
  // describe.
  if (p_cost != 1)
    return engine_error::EngineError::message(
        util::fmt(msg::argon2_params, util::fmt(msg::lanes_unsupported, p_cost)));
  if (m_cost_kib < k_min_m_cost_kib) {
    return engine_error::EngineError::message(
        util::fmt(msg::argon2_params, util::fmt(msg::memory_too_small, m_cost_kib, k_min_m_cost_kib)));
  }
  if (t_cost < crypto_pwhash_argon2id_OPSLIMIT_MIN) {
    return engine_error::EngineError::message(util::fmt(
        msg::argon2_params, util::fmt(msg::passes_too_few, t_cost, crypto_pwhash_argon2id_OPSLIMIT_MIN)));
  }
  if (secret.size() > crypto_pwhash_argon2id_PASSWD_MAX) {
    return engine_error::EngineError::message(util::fmt(msg::argon2_params, msg::secret_too_long));
  }
  // Reported under the "argon2" text, not "argon2 params": by this point the parameters have
  // passed their checks, and what failed is the library's setup.
  if (!crypto::sodium_ready())
    return engine_error::EngineError::message(util::fmt(msg::argon2_failed, msg::hashing_failed));
  // libsodium takes the memory cost in bytes; Argon2's own unit (and the key file's) is KiB.
  const size_t memlimit_bytes = static_cast<size_t>(m_cost_kib) * 1024u;
  KeyEncryptionKey kek;
  // Cleared first, so that an ENOMEM left behind by some earlier call cannot make another failure
  // read as a lack of memory below.
  errno = 0;
  int rc = crypto_pwhash(kek.data(), kek.size(), secret.data(), secret.size(), salt.data(), t_cost, memlimit_bytes,
                         crypto_pwhash_ALG_ARGON2ID13);
  if (rc != 0) {
    kek.wipe();
    return engine_error::EngineError::message(
        util::fmt(msg::argon2_failed, errno == ENOMEM ? msg::out_of_memory : msg::hashing_failed));
  }
  return kek;
}

crypto::SecretBytes normalize_recovery_key(std::string_view secret) {
  // A full upper-case mapping is at most three code points; in UTF-8 it never takes more than
  // three times the bytes of the character it replaces.
  crypto::SecretBytes out(secret.size() * 3 + 4);
  int32_t out_len = 0;
  const auto* src = reinterpret_cast<const uint8_t*>(secret.data());
  const auto src_len = static_cast<int32_t>(secret.size());
  // Room for a single character: at most two UTF-16 units going in, and at most three code points,
  // so six units, coming out.
  UChar one[2];
  UChar upper[8];
  // No increment is needed here: U8_NEXT moves i past at least one byte even on malformed input,
  // for which it yields a negative ch.
  for (int32_t i = 0; i < src_len;) {
    UChar32 ch;
    U8_NEXT(src, i, src_len, ch);
    if (ch < 0 || !is_letter_or_number(ch)) continue;
    int32_t one_len = 0;
    U16_APPEND_UNSAFE(one, one_len, ch);
    UErrorCode status = U_ZERO_ERROR;
    // Maps one character per call, and one may become several: "ß" gives "SS", whose two letters
    // the inner loop appends separately as UTF-8.
    int32_t upper_len = u_strToUpper(upper, 8, one, one_len, "", &status);
    if (U_FAILURE(status)) continue;
    for (int32_t j = 0; j < upper_len;) {
      UChar32 up;
      U16_NEXT(upper, j, upper_len, up);
      UBool failed = false;
      U8_APPEND(out.data(), out_len, static_cast<int32_t>(out.size()), up, failed);
      if (failed) break;
    }
  }
  crypto::secure_wipe(one, sizeof(one));
  crypto::secure_wipe(upper, sizeof(upper));
  // Cuts the worst-case buffer to what was written, since decode_recovery_key works out the
  // decoded length from this size. Input without a single letter or number ends up empty.
  out.shrink_to(static_cast<size_t>(out_len));
  return out;
}

std::optional<crypto::SecretBytes> decode_recovery_key(std::string_view secret) {
  crypto::SecretBytes text = normalize_recovery_key(secret);
  // The output size is needed before decoding, because decode_into writes into a buffer that
  // already exists. A text with no valid decoded length is refused before its characters are
  // looked at.
  auto len = util::crockford::decoded_len(text.size());
  if (!len) return std::nullopt;
  crypto::SecretBytes bytes(*len);
  if (!util::crockford::decode_into(text.text(), bytes.span())) return std::nullopt;
  return bytes;
}

std::optional<KeyEncryptionKey> derive_recovery_kek(std::string_view secret) {
  auto decoded = decode_recovery_key(secret);
  if (!decoded) return std::nullopt;
  auto hasher = hashing::Blake3Hasher::derive_key(c::k_recovery_context);
  hasher.update(decoded->view());
  hashing::Digest digest = hasher.finalize();
  KeyEncryptionKey kek{std::span<const uint8_t, 32>(digest)};
  crypto::secure_wipe(&hasher, sizeof(hasher));
  crypto::secure_wipe(digest.data(), digest.size());
  return kek;
}

std::optional<MasterKey> unwrap_master_key(std::span<const uint8_t, 32> kek, std::span<const uint8_t> wrapped) {
  auto opened = sealed_file::open_sealed_buffer(kek, c::k_key_slot_label, wrapped);
  if (!opened.ok()) return std::nullopt;
  // Takes over the opened plaintext at once, so that it is wiped on the wrong-length return below
  // as well as after the key has been taken from it.
  crypto::SecretBytes plain(std::move(opened).value());
  if (plain.size() != 32) return std::nullopt;
  return MasterKey{std::span<const uint8_t, 32>(plain.data(), 32)};
}

engine_error::Result<std::optional<MasterKey>> try_passphrase_slot(
    std::string_view secret, std::span<const uint8_t, 16> salt, uint32_t m_cost_kib,
    uint32_t t_cost, uint32_t p_cost, std::span<const uint8_t> wrapped) {
  // An Argon2 error leaves through QS_TRY, whereas a secret that does not open the slot comes back
  // as a success that holds nothing.
  KeyEncryptionKey kek = QS_TRY(derive_passphrase_kek(secret, salt, m_cost_kib, t_cost, p_cost));
  auto master = unwrap_master_key(kek.view(), wrapped);
  kek.wipe();
  return master;
}

std::optional<MasterKey> try_recovery_slot(std::string_view secret, std::span<const uint8_t> wrapped) {
  auto kek = derive_recovery_kek(secret);
  if (!kek) return std::nullopt;
  auto master = unwrap_master_key(kek->view(), wrapped);
  kek->wipe();
  return master;
}

}  // namespace qs::crypto::keys
