/*
 * Loads a repository's configuration, refuses one that this reader does not support, and finds the
 * repository folder under a backup destination. Bytes and files go through the same gate: the
 * records parser first, then validate_repo_config, with either failure worded around the caller's
 * label. The validator stops at the first broken rule, so the order of its checks decides which
 * message a user sees. The machine name rule serves twice, for the name inside a configuration and
 * for the name from which a container path is built.
 */
#include "restore_reader/repo_config.h"

#include <fcntl.h>

#include <memory>

#include "json/reader.h"
#include "platform/platform.h"
#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::restore_reader::repo_config {

namespace {

namespace msg {
constexpr std::string_view parse_failed = "could not parse repo config {}: {}";
constexpr std::string_view unsafe = "unsupported or unsafe repo config {}: {}";
constexpr std::string_view version_zero = "repository format version 0 is invalid";
constexpr std::string_view version_newer =
    "repository format v{} is newer than this Quorrelstone version supports (v{}); install a newer "
    "Quorrelstone reader";
constexpr std::string_view hash_algo = "repository hash algorithm {} is unsupported; expected blake3";
constexpr std::string_view created = "repository creation timestamp is not valid RFC3339";
constexpr std::string_view hex32 = "{} must be exactly 32 lowercase hexadecimal characters";
constexpr std::string_view too_many_legacy = "repository config contains too many legacy identities";
constexpr std::string_view unsafe_legacy = "repository legacy identity is not a safe path-derived identity";
constexpr std::string_view compression_algorithm = "unsupported compression algorithm {}";
constexpr std::string_view compression_level = "unsupported compression level {}";
constexpr std::string_view legacy_encryption = "legacy repository formats cannot declare the current encryption block";
constexpr std::string_view disabled = "repository encryption block is present but disabled";
constexpr std::string_view encryption_params = "unsupported encryption parameters (aead={}, kdf={}, format={})";
constexpr std::string_view pack_format = "newer storage format (pack format {}) is not supported";
constexpr std::string_view lineage_mismatch = "encrypted repository lineage id must match its encryption identity";
constexpr std::string_view machine_unsafe = "repository machine name must be one safe portable path component";
constexpr std::string_view machine_reserved = "repository machine name is reserved by Windows";
constexpr std::string_view two_containers =
    "This destination contains two Quorrelstone containers for the same computer: {} and {}. Quorrelstone "
    "will not guess which backup is authoritative; review or repair the duplicate locations first.";
}  // namespace msg

constexpr size_t k_max_legacy_ids = 4;
constexpr size_t k_max_legacy_id_bytes = 1024;
constexpr size_t k_max_machine_name_bytes = 240;

engine_error::Result<void> fail(std::string_view text) {
  return engine_error::EngineError::message(std::string(text));
}

// The second range starts at 0x7f so that DEL is caught together with the C1 controls, 0x80 to
// 0x9f.
bool is_c0_or_c1(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_reserved_device_name(std::string_view name) {
  // Windows reserves a device name whatever extension follows it, so only the text before the
  // first dot counts: "nul.txt" gives "nul", and "con .log" gives "con " and then "con" once
  // trimmed.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CLOCK$") return true;
  // Matches COM1 to COM9 and LPT1 to LPT9; COM0 and COM10 are ordinary names here.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return true;
  }
  return false;
}

// For the machine "desk", "desk::docs" and "cloud:desk::docs" are accepted and "desk2::docs" is
// not, because the "::" must follow the name directly. After the prefix anything but a control
// character may stand, or nothing at all.
bool is_safe_legacy_identity(std::string_view id, std::string_view machine_name) {
  std::string plain = util::fmt("{}::", machine_name);
  std::string cloud = util::fmt("cloud:{}::", machine_name);
  if (!id.starts_with(plain) && !id.starts_with(cloud)) return false;
  if (id.size() > k_max_legacy_id_bytes) return false;
  size_t pos = 0;
  // decode_utf8 moves pos past the character it reads; the loop has no other step.
  while (pos < id.size()) {
    if (is_c0_or_c1(util::text::decode_utf8(id, pos))) return false;
  }
  return true;
}

engine_error::Result<RepoConfig> checked(engine_error::Result<RepoConfig> parsed,
                                         std::string_view label) {
  if (!parsed.ok()) {
    const engine_error::EngineError& e = parsed.error();
    std::string reason = e.json_error() != nullptr ? e.json_error()->to_string() : e.to_string();
    return engine_error::EngineError::message(util::fmt(msg::parse_failed, label, reason));
  }
  if (auto valid = validate_repo_config(*parsed); !valid.ok()) {
    return engine_error::EngineError::message(
        util::fmt(msg::unsafe, label, valid.error().to_string()));
  }
  return parsed;
}

}  // namespace

// A level is named even without compression, because validate_repo_config checks the level
// whatever the algorithm is.
CompressionConfig default_compression_config() { return CompressionConfig{"none", "standard"}; }

engine_error::Result<void> validate_machine_name(std::string_view name) {
  // The empty test has to stay first, as back() on an empty view is undefined. The limit counts
  // UTF-8 bytes, not characters.
  bool safe = !name.empty() && name.size() <= k_max_machine_name_bytes &&
              util::text::trim(name) == name && name != "." && name != ".." && name.back() != ' ' &&
              name.back() != '.';
  for (size_t pos = 0; safe && pos < name.size();) {
    char32_t c = util::text::decode_utf8(name, pos);
    if (is_c0_or_c1(c)) safe = false;
    // The c < 0x80 test guards the cast: U+012F cut down to one byte would be 0x2F, a slash, and a
    // valid letter would be refused.
    if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      safe = false;
    }
  }
  if (!safe) return fail(msg::machine_unsafe);
  // Reached only by names that passed the rules above, so "nul" is reported as reserved but "nul?"
  // as not portable.
  if (is_reserved_device_name(name)) return fail(msg::machine_reserved);
  return engine_error::success();
}

engine_error::Result<void> validate_repo_config(const RepoConfig& config) {
  // The version is judged before any other field, so that a newer format is answered with the
  // advice to install a newer reader and not with a complaint about a value this reader does not
  // know.
  if (config.version == 0) return fail(msg::version_zero);
  if (config.version > k_reader_repo_version) {
    return engine_error::EngineError::message(
        util::fmt(msg::version_newer, config.version, k_reader_repo_version));
  }
  QS_CHECK(validate_machine_name(config.machine_name));
  if (config.hash_algo != "blake3")
    return engine_error::EngineError::message(util::fmt(msg::hash_algo, config.hash_algo));
  if (!time::rfc3339::parse(config.created).ok()) return fail(msg::created);
  if (config.lineage_id && !util::text::is_lower_hex(*config.lineage_id, 32)) {
    return engine_error::EngineError::message(util::fmt(msg::hex32, "repository lineage id"));
  }
  if (config.legacy_repo_ids.size() > k_max_legacy_ids) return fail(msg::too_many_legacy);
  // The machine name has already been validated at this point, and each identity is tied to it by
  // its prefix.
  for (const auto& id : config.legacy_repo_ids) {
    if (!is_safe_legacy_identity(id, config.machine_name)) return fail(msg::unsafe_legacy);
  }
  const auto& compression = config.compression;
  if (compression.algorithm != "none" && compression.algorithm != "zstd") {
    return engine_error::EngineError::message(
        util::fmt(msg::compression_algorithm, compression.algorithm));
  }
  if (compression.level != "maximum" && compression.level != "standard") {
    return engine_error::EngineError::message(util::fmt(msg::compression_level, compression.level));
  }
  // Without an encryption block the configuration is complete; the rules below apply to encrypted
  // repositories alone.
  if (!config.encryption) return engine_error::success();
  const auto& enc = *config.encryption;
  // Tested before the enabled flag, so version 1 refuses the block even when it is switched off.
  if (config.version == 1) return fail(msg::legacy_encryption);
  // An unencrypted repository is expressed by leaving the block out, never by a block with enabled
  // set to false.
  if (!enc.enabled) return fail(msg::disabled);
  if (enc.aead != "xchacha20poly1305" || enc.kdf != "argon2id" || enc.format != 1) {
    return engine_error::EngineError::message(
        util::fmt(msg::encryption_params, enc.aead, enc.kdf, enc.format));
  }
  if (enc.pack_format != 2 && enc.pack_format != 3)
    return engine_error::EngineError::message(util::fmt(msg::pack_format, enc.pack_format));
  if (!util::text::is_lower_hex(enc.repo_id, 32))
    return engine_error::EngineError::message(util::fmt(msg::hex32, "repository id"));
  // The lineage id may be absent, but when both ids are given they must be equal.
  if (config.lineage_id && *config.lineage_id != enc.repo_id) return fail(msg::lineage_mismatch);
  return engine_error::success();
}

engine_error::Result<RepoConfig> parse_repo_config_bytes(std::string_view bytes,
                                                         std::string_view label) {
  return checked(records::repo_records::parse_repo_config_bytes(bytes), label);
}

engine_error::Result<RepoConfig> load_repo_config_file(const std::filesystem::path& path) {
  // An open failure returns from here as it is, without the label wording of checked. The
  // descriptor is shared because both stream callbacks need it after this function has moved the
  // stream into the parser.
  auto fd = std::make_shared<platform::Fd>(QS_TRY(platform::open_regular_file(path, platform::FollowLinks::yes)));
  auto stream = std::make_unique<json::CallbackStream>(
      [fd](uint8_t* buf, size_t n) { return platform::read(*fd, std::span<uint8_t>(buf, n)); },
      [fd] { fd->reset(); });
  return checked(records::repo_records::parse_repo_config_file(std::move(stream)), path.string());
}

engine_error::Result<std::filesystem::path> find_repository_container(
    const std::filesystem::path& destination, std::string_view machine_name) {
  // A config.json directly in the destination means that the destination is itself the repository;
  // the machine name is then neither validated nor used.
  if (QS_TRY(platform::path_exists(destination / "config.json"))) return destination;
  // The name becomes a path component just below, so it is checked first: one such as "../x" would
  // lead out of the container folder.
  QS_CHECK(validate_machine_name(machine_name));
  std::filesystem::path container = destination / "Quorrelstone";
  // For the machine "desk" the candidates are Quorrelstone/desk.qrstone and the older form
  // Quorrelstone/desk.
  std::filesystem::path current = container / util::fmt("{}.{}", machine_name, "qrstone");
  std::filesystem::path legacy = container / std::string(machine_name);
  bool has_current = QS_TRY(platform::path_exists(current));
  bool has_legacy = QS_TRY(platform::path_exists(legacy));
  if (has_current && has_legacy) {
    return engine_error::EngineError::message(
        util::fmt(msg::two_containers, current.string(), legacy.string()));
  }
  if (has_legacy) return legacy;
  // Also the answer when neither folder exists, so success does not mean that there is a
  // repository at the returned path. Existence is all that was tested for either candidate, not
  // whether it holds a config.json.
  return current;
}

}  // namespace qs::restore_reader::repo_config
