/*
 * Keeps the machine's signing key and produces the bytes that are signed and stored. A key is
 * loaded or created under the app-data transaction, and its seed passes through short-lived
 * buffers that are wiped on the way into guarded memory. Both JSON forms go through the same
 * sorted writer, so they differ only in layout and a signature made over the compact form can be
 * checked from the parsed pretty one. Sign before calling `wipe`; the public key and the key id
 * remain usable afterwards.
 */
#include "status_beacon/sign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <variant>
#include <vector>

#include "crypto/sodium_ready.h"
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

// Wipes a byte container before it goes.
template <class C>
void wipe_bytes(C& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// ---- canonical and pretty rendering ----

// Writes `v` with the members of every object in the byte order of their keys. A key an object
// repeats is written once, with its last value, as the map a reader makes of the document keeps
// it.
void write_sorted(json::Writer& w, const json::Value& v) {
  // Array items keep their order, which carries meaning, but objects inside them are still sorted
  // by the recursion.
  if (v.kind == json::Value::Kind::array) {
    w.begin_array();
    for (const json::Value& item : v.items) write_sorted(w, item);
    w.end_array();
    return;
  }
  if (v.kind != json::Value::Kind::object) {
    json::write_value(w, v);
    return;
  }
  std::vector<const json::Member*> members;
  members.reserve(v.members.size());
  for (const json::Member& m : v.members) members.push_back(&m);
  // The sort must be stable: equal keys then stay in document order, and the last of a run is the
  // last value written.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  w.begin_object();
  for (size_t i = 0; i < members.size(); ++i) {
    // Skips all but the last of a run of equal keys. With b:1, a:2, b:3 the sorted list is a:2,
    // b:1, b:3 and the output is {"a":2,"b":3}.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    w.key(members[i]->first);
    write_sorted(w, members[i]->second);
  }
  w.end_object();
}

std::string render(const json::Value& v, json::Layout layout) {
  json::Writer w(layout);
  write_sorted(w, v);
  return w.take();
}

engine_error::Result<BeaconSigningKey> load_key_file(const std::filesystem::path& path) {
  settings::settings_records::BeaconKeyFile record = QS_TRY(settings::read_beacon_key_file(
      path, settings::k_beacon_key_label, settings::k_beacon_key_limit));
  // Wipes the encoded seed on every way out of the function, the refusals below included.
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
  // The fixed-size span below requires exactly 32 bytes, so the length is settled first. This exit
  // has to wipe the decoded seed itself, as no guard covers it.
  if (seed.size() != 32) {
    wipe_bytes(seed);
    return engine_error::EngineError::message(std::string(msg::wrong_length));
  }
  // The result is held in a variable so that the seed can be wiped before returning, whether or
  // not the key was made.
  auto key = BeaconSigningKey::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
  wipe_bytes(seed);
  return key;
}

engine_error::Result<BeaconSigningKey> create_key_file(const std::filesystem::path& path) {
  std::array<uint8_t, 32> seed{};
  // Declared before the random fill, so the seed is wiped on failure as well as on success.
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
  // The text now holds its own copy of the encoded seed, so this one is wiped at once and the text
  // gets a guard of its own.
  wipe_bytes(encoded);
  struct WipeText {
    std::string& t;
    ~WipeText() { wipe_bytes(t); }
  } wipe_text{text};
  // The key is handed out only after the file is written. Otherwise a beacon could be signed with
  // a key that the next run would not find.
  QS_CHECK(settings::write_file_durably(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return BeaconSigningKey::from_seed(seed);
}

}  // namespace

// ---- BeaconSigningKey ----

engine_error::Result<BeaconSigningKey> BeaconSigningKey::from_seed(
    std::span<const uint8_t, 32> seed) {
  // libsodium must be initialised before its guarded allocator is used.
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

// May be called repeatedly: the pointer is cleared after the release, so the destructor has
// nothing left to free.
void BeaconSigningKey::wipe() {
  if (secret_ != nullptr) sodium_free(secret_);  // sodium_free wipes before releasing
  secret_ = nullptr;
}

// Taking the pointer and leaving null behind keeps a single owner, so the guarded memory is freed
// once. The public key is copied and stays readable in the source.
BeaconSigningKey::BeaconSigningKey(BeaconSigningKey&& other) noexcept
    : secret_(std::exchange(other.secret_, nullptr)), public_key_(other.public_key_) {}

BeaconSigningKey& BeaconSigningKey::operator=(BeaconSigningKey&& other) noexcept {
  if (this != &other) {
    // Releases the secret held so far, which would leak once the pointer is overwritten.
    wipe();
    secret_ = std::exchange(other.secret_, nullptr);
    public_key_ = other.public_key_;
  }
  return *this;
}

// After `wipe`, or once moved from, the key has no secret and the result is 64 zero bytes with no
// error reported.
std::array<uint8_t, 64> BeaconSigningKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> signature{};
  if (secret_ != nullptr) {
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_);
  }
  return signature;
}

// ---- public functions ----

engine_error::Result<BeaconSigningKey> load_or_create_beacon_signing_key() {
  // Held until the function returns, so looking for the file and creating it form one step and two
  // first uses can't each store a different key.
  settings::AppDataTransaction transaction =
      QS_TRY(settings::begin_app_data_transaction({std::string(k_key_lock_name)}));
  std::filesystem::path folder = QS_TRY(settings_io::app_data_dir());
  std::filesystem::path path = folder / k_key_file_name;
  // Looks at the entry itself and not at a link's target, so a dangling link is refused below and
  // not mistaken for a missing file.
  auto looked = platform::stat_path_nofollow(path);
  if (!looked.ok()) {
    // Only a missing file leads to creation. Other errors are returned, because a new key would
    // make this machine's earlier beacons look like another machine's.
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
  // The library call takes bare pointers for the signature and the key, so their lengths must be
  // checked here.
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (!crypto::sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

engine_error::Result<std::string> canonical_json_bytes(const json::Value& value) {
  return render(value, json::Layout::compact);
}

engine_error::Result<std::string> pretty_sorted_json(const json::Value& value) {
  return render(value, json::Layout::pretty);
}

}  // namespace qs::status_beacon::sign
