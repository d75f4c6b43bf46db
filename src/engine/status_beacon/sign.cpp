#include "status_beacon/sign.h"

#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <variant>
#include <vector>

#include "crypto/sodium_ready.h"
#include "fs/local_fs.h"
#include "hashing/blake3.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "settings/beacon_key.h"
#include "settings_io/settings_io.h"
#include "settings/transaction.h"
#include "util/base64.h"
#include "util/format.h"

namespace qs::status_beacon::sign {

namespace {

std::atomic<uint64_t> g_key_staging_sequence{0};

// Wipes a byte container before it goes.
template <class C>
void wipe_bytes(C& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// ---- canonical and pretty rendering ----

void append_scalar(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::null: out += "null"; break;
    case json::Value::Kind::boolean: out += v.b ? "true" : "false"; break;
    case json::Value::Kind::u64: out += std::to_string(v.u); break;
    case json::Value::Kind::i64:
      if (v.i < 0) {
        out += '-';
        out += std::to_string(static_cast<uint64_t>(0) - static_cast<uint64_t>(v.i));
      } else {
        out += std::to_string(static_cast<uint64_t>(v.i));
      }
      break;
    case json::Value::Kind::f64: out += json::format_double(v.f); break;
    case json::Value::Kind::string: json::write_escaped_string(out, v.s); break;
    default: break;
  }
}

const json::Value* find_member(const json::Value& object, std::string_view key) {
  for (const auto& m : object.members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

std::vector<std::string_view> sorted_keys(const json::Value& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.members.size());
  for (const auto& m : object.members) keys.emplace_back(m.first);
  std::stable_sort(keys.begin(), keys.end());
  return keys;
}

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * 2, ' ');
}

// Renders compact (indent < 0) or pretty (indent >= 0, the current level).
engine_error::Result<void> render(std::string& out, const json::Value& v, int indent) {
  const bool pretty = indent >= 0;
  if (v.kind == json::Value::Kind::array) {
    if (v.items.empty()) {
      out += "[]";
      return engine_error::success();
    }
    out += '[';
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (i > 0) out += ',';
      if (pretty) newline(out, indent + 1);
      QS_CHECK(render(out, v.items[i], pretty ? indent + 1 : -1));
    }
    if (pretty) newline(out, indent);
    out += ']';
    return engine_error::success();
  }
  if (v.kind == json::Value::Kind::object) {
    if (v.members.empty()) {
      out += "{}";
      return engine_error::success();
    }
    out += '{';
    bool first = true;
    for (std::string_view key : sorted_keys(v)) {
      const json::Value* member = find_member(v, key);
      if (member == nullptr) return engine_error::EngineError::message(std::string(msg::lost_key));
      if (!first) out += ',';
      first = false;
      if (pretty) newline(out, indent + 1);
      json::write_escaped_string(out, key);
      out += pretty ? ": " : ":";
      QS_CHECK(render(out, *member, pretty ? indent + 1 : -1));
    }
    if (pretty) newline(out, indent);
    out += '}';
    return engine_error::success();
  }
  append_scalar(out, v);
  return engine_error::success();
}

// ---- the key file ----

engine_error::Result<void> write_key_file_staged(const std::filesystem::path& path,
                                                 std::string_view text) {
  std::filesystem::path parent = path.parent_path();
  platform::Fd dir = QS_TRY(platform::open_path(parent.empty() ? std::filesystem::path(".") : parent,
                                                O_RDONLY | O_DIRECTORY));
  std::string base = path.has_filename() ? path.filename().string() : std::string("beacon-key");
  std::string temp_name;
  platform::Fd temp;
  for (;;) {
    temp_name = util::fmt("{}.tmp-{}-{}", base, platform::process_id(),
                          g_key_staging_sequence.fetch_add(1));
    auto opened = platform::open_at(dir, temp_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened.ok()) {
      temp = std::move(opened).value();
      break;
    }
    if (platform::os_error(opened.error()) != EEXIST) return opened.error();
  }
  auto steps = [&]() -> engine_error::Result<void> {
    QS_CHECK(platform::write_all(temp, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    auto flushed = platform::fsync(temp);
    if (!flushed.ok()) {
      int code = platform::os_error(flushed.error());
      if (code != EINVAL && code != ENOTSUP && code != EOPNOTSUPP) return flushed.error();
    }
    temp.reset();
    return fs::local_fs::replace_file_with_retries(parent / temp_name, path);
  };
  auto done = steps();
  if (!done.ok()) {
    temp.reset();
    (void)platform::unlink_at(dir, temp_name, platform::UnlinkKind::file);
    return done;
  }
  return engine_error::success();
}

engine_error::Result<BeaconSigningKey> load_key_file(const std::filesystem::path& path) {
  settings::settings_records::BeaconKeyFile record = QS_TRY(settings::read_beacon_key_file(
      path, settings::k_beacon_key_label, settings::k_beacon_key_limit));
  struct WipeRecord {
    settings::settings_records::BeaconKeyFile& r;
    ~WipeRecord() { wipe_bytes(r.seed); }
  } wipe_record{record};
  if (record.version != 1)
    return engine_error::EngineError::message(util::fmt(msg::unsupported_version, record.version));
  auto decoded = util::base64::decode(record.seed);
  if (auto* fault = std::get_if<std::string>(&decoded))
    return engine_error::EngineError::message(util::fmt(msg::unreadable, *fault));
  auto& seed = std::get<std::vector<uint8_t>>(decoded);
  if (seed.size() != 32) {
    wipe_bytes(seed);
    return engine_error::EngineError::message(std::string(msg::wrong_length));
  }
  auto key = BeaconSigningKey::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
  wipe_bytes(seed);
  return key;
}

engine_error::Result<BeaconSigningKey> create_key_file(const std::filesystem::path& path) {
  std::array<uint8_t, 32> seed{};
  struct WipeSeed {
    std::array<uint8_t, 32>& s;
    ~WipeSeed() { sodium_memzero(s.data(), s.size()); }
  } wipe_seed{seed};
  auto filled = platform::fill_random(seed);
  if (!filled.ok())
    return engine_error::EngineError::message(
        util::fmt(msg::cannot_generate, filled.error().to_string()));
  std::string encoded = util::base64::encode(seed);
  std::string text = util::fmt("{\n  \"version\": 1,\n  \"seed\": \"{}\"\n}", encoded);
  wipe_bytes(encoded);
  struct WipeText {
    std::string& t;
    ~WipeText() { wipe_bytes(t); }
  } wipe_text{text};
  if (path.has_parent_path()) QS_CHECK(platform::create_directories(path.parent_path(), settings_io::k_app_data_dir_mode));
  QS_CHECK(write_key_file_staged(path, text));
  return BeaconSigningKey::from_seed(seed);
}

}  // namespace

// ---- BeaconSigningKey ----

engine_error::Result<BeaconSigningKey> BeaconSigningKey::from_seed(
    std::span<const uint8_t, 32> seed) {
  if (!crypto::sodium_ready())
    return engine_error::EngineError::message("the signature library could not be initialised");
  BeaconSigningKey key;
  key.secret_ = static_cast<uint8_t*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (key.secret_ == nullptr)
    return engine_error::EngineError::message("no memory for the beacon signing key");
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_, seed.data());
  return key;
}

BeaconSigningKey::~BeaconSigningKey() { wipe(); }

void BeaconSigningKey::wipe() {
  if (secret_ != nullptr) sodium_free(secret_);  // sodium_free wipes before releasing
  secret_ = nullptr;
}

BeaconSigningKey::BeaconSigningKey(BeaconSigningKey&& other) noexcept
    : secret_(std::exchange(other.secret_, nullptr)), public_key_(other.public_key_) {}

BeaconSigningKey& BeaconSigningKey::operator=(BeaconSigningKey&& other) noexcept {
  if (this != &other) {
    wipe();
    secret_ = std::exchange(other.secret_, nullptr);
    public_key_ = other.public_key_;
  }
  return *this;
}

std::array<uint8_t, 64> BeaconSigningKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> signature{};
  if (secret_ != nullptr) {
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_);
  }
  return signature;
}

// ---- public functions ----

engine_error::Result<BeaconSigningKey> load_or_create_beacon_signing_key() {
  settings::AppDataTransaction transaction =
      QS_TRY(settings::begin_app_data_transaction({std::string(k_key_lock_name)}));
  std::filesystem::path folder = QS_TRY(settings_io::app_data_dir());
  std::filesystem::path path = folder / k_key_file_name;
  auto looked = platform::stat_path_nofollow(path);
  if (!looked.ok()) {
    if (looked.error().is_io_not_found()) return create_key_file(path);
    return looked.error();
  }
  if (looked->kind == platform::FileKind::directory || looked->kind == platform::FileKind::symlink) {
    return engine_error::EngineError::message(std::string(msg::not_regular));
  }
  return load_key_file(path);
}

std::string beacon_key_id(const BeaconSigningKey& key) {
  return hashing::blake3_hex(key.public_key()).substr(0, 16);
}

bool verify_signature(std::span<const uint8_t> signature, std::span<const uint8_t> message,
                      std::span<const uint8_t> public_key) {
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (!crypto::sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

engine_error::Result<std::string> canonical_json_bytes(const json::Value& value) {
  std::string out;
  QS_CHECK(render(out, value, -1));
  return out;
}

engine_error::Result<std::string> pretty_sorted_json(const json::Value& value) {
  std::string out;
  QS_CHECK(render(out, value, 0));
  return out;
}

}  // namespace qs::status_beacon::sign
