/*
 * Reads the key file, checks its form and tries a secret on its slots until one yields the master
 * key. load_key_file bounds the size, parses from the open descriptor and validates before it
 * returns the record. unlock_master_key validates again, then decodes the hexadecimal fields and
 * hands them to the slot functions of crypto/keys.h. An empty result from a slot moves on to the
 * next one; an error stops the unlock at once.
 */
#include "crypto/keys/key_file.h"

#include <fcntl.h>

#include <memory>
#include <variant>

#include "json/reader.h"
#include "platform/platform.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::crypto::keys {

namespace {

namespace msg {
constexpr std::string_view too_large = "keys.json is unexpectedly large; refusing unbounded key metadata";
constexpr std::string_view slot_count = "keys.json must contain exactly one passphrase slot and one recovery slot";
constexpr std::string_view not_hex = "keys.json {} is not canonical lowercase hexadecimal data";
constexpr std::string_view argon2 = "keys.json contains unsupported or unsafe Argon2 parameters";
constexpr std::string_view incorrect = "incorrect passphrase or recovery key";
constexpr std::string_view bad_hex = "bad hex";
constexpr std::string_view hex_pair = "hex: {}";
}  // namespace msg

// 32 digits are 16 bytes, the salt length that derive_passphrase_kek takes.
constexpr size_t k_salt_hex_len = 32;
// 154 digits are 77 bytes: a 32-byte master key plus the 45 bytes that a sealed buffer adds.
constexpr size_t k_wrapped_hex_len = 154;

engine_error::Result<void> check_hex(std::string_view value, size_t length, std::string_view what) {
  if (!util::text::is_lower_hex(value, length))
    return engine_error::EngineError::message(util::fmt(msg::not_hex, what));
  return engine_error::success();
}

}  // namespace

engine_error::Result<std::vector<uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return engine_error::EngineError::message(std::string(msg::bad_hex));
  std::optional<std::vector<uint8_t>> out = util::text::from_hex(text);
  if (!out) return engine_error::EngineError::message(util::fmt(msg::hex_pair, "invalid digit found in string"));
  return std::move(*out);
}

engine_error::Result<records::repo_records::KeyFile> load_key_file(
    const std::filesystem::path& path) {
  auto fd = std::make_shared<platform::Fd>(QS_TRY(platform::open_regular_file(path, platform::FollowLinks::yes)));
  platform::FileStat st = QS_TRY(platform::stat_fd(*fd));
  // The size comes from the open descriptor, not from the path, so it describes the same file that
  // is parsed below. A file of exactly 65536 bytes still passes.
  if (st.size > k_key_file_limit)
    return engine_error::EngineError::message(std::string(msg::too_large));
  // Both callbacks hold the shared descriptor, so it outlives this function's own reference for as
  // long as the stream needs it, and the second one closes it early.
  auto stream = std::make_unique<json::CallbackStream>(
      [fd](uint8_t* buf, size_t n) { return platform::read(*fd, std::span<uint8_t>(buf, n)); },
      [fd] { fd->reset(); });
  records::repo_records::KeyFile key_file =
      QS_TRY(records::repo_records::parse_key_file_file(std::move(stream)));
  QS_CHECK(validate_key_file(key_file));
  return key_file;
}

engine_error::Result<void> validate_key_file(const records::repo_records::KeyFile& key_file) {
  if (key_file.slots.size() != 2)
    return engine_error::EngineError::message(std::string(msg::slot_count));
  size_t passphrase_slots = 0;
  size_t recovery_slots = 0;
  for (const auto& slot : key_file.slots) {
    if (const auto* p = std::get_if<records::repo_records::KeySlotPassphrase>(&slot.value)) {
      QS_CHECK(check_hex(p->salt, k_salt_hex_len, "passphrase salt"));
      QS_CHECK(check_hex(p->wrapped_mk, k_wrapped_hex_len, "wrapped master key"));
      // Bounds the work a key file can demand before any hashing starts: at most 262144 KiB, which
      // is 256 MiB, and ten passes.
      if (p->m_cost < 8 || p->m_cost > 262144 || p->t_cost < 1 || p->t_cost > 10 || p->p_cost != 1) {
        return engine_error::EngineError::message(std::string(msg::argon2));
      }
      ++passphrase_slots;
    } else {
      const auto& r = std::get<records::repo_records::KeySlotRecoveryKey>(slot.value);
      QS_CHECK(check_hex(r.salt, k_salt_hex_len, "recovery salt"));
      QS_CHECK(check_hex(r.wrapped_mk, k_wrapped_hex_len, "wrapped master key"));
      ++recovery_slots;
    }
  }
  // The count of two alone would let through a file with two passphrase slots; that case ends here
  // with counts of 2 and 0.
  if (passphrase_slots != 1 || recovery_slots != 1)
    return engine_error::EngineError::message(std::string(msg::slot_count));
  return engine_error::success();
}

engine_error::Result<MasterKey> unlock_master_key(const records::repo_records::KeyFile& key_file,
                                                  std::string_view secret) {
  // Repeated because the record may not have come through load_key_file. The fixed 16-byte salt
  // span below is within bounds only because the salt has been checked to be 32 digits.
  QS_CHECK(validate_key_file(key_file));
  // Slots are tried in file order and the first that opens wins. If the passphrase slot comes
  // first, a recovery key costs one full Argon2 run before its own slot is reached.
  for (const auto& slot : key_file.slots) {
    std::optional<MasterKey> master;
    if (const auto* p = std::get_if<records::repo_records::KeySlotPassphrase>(&slot.value)) {
      std::vector<uint8_t> salt = QS_TRY(decode_hex(p->salt));
      std::vector<uint8_t> wrapped = QS_TRY(decode_hex(p->wrapped_mk));
      master = QS_TRY(try_passphrase_slot(secret, std::span<const uint8_t, 16>(salt.data(), 16), p->m_cost,
                                          p->t_cost, p->p_cost, wrapped));
    } else {
      const auto& r = std::get<records::repo_records::KeySlotRecoveryKey>(slot.value);
      std::vector<uint8_t> wrapped = QS_TRY(decode_hex(r.wrapped_mk));
      master = try_recovery_slot(secret, wrapped);
    }
    if (master) return std::move(*master);
  }
  return engine_error::EngineError::message(std::string(msg::incorrect));
}

}  // namespace qs::crypto::keys
