/*
 * Runs one beacon update from the end of a backup or verification to the stored, signed document.
 * The settings decide the privacy level: `off` removes the beacon, the other levels build a
 * payload from the trigger and the previous beacon, sign it and put it in the repository.
 * Replacing or removing the beacon happens under one process-wide lock. Caching the text and
 * sending it to the hub come after the lock is released and can't undo a stored beacon. Failures
 * come back as warning text, and an empty result means there is nothing to report.
 */
#include "status_beacon/update.h"

#include "http/https_client.h"
#include "platform/platform.h"
#include "status_beacon/cloud_beacon_cache.h"
#include "status_beacon/heartbeat.h"
#include "store/repo_store/repository_store.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/poisonable_mutex.h"

namespace qs::status_beacon {

namespace {

using Kind = json::Value::Kind;

using util::poisonable_mutex::PoisonableMutex;

// The update lock; a holder that leaves by an unexpected failure marks it broken.
PoisonableMutex g_update_lock;

std::string warning(const engine_error::EngineError& error) {
  return util::fmt(msg::not_updated, error.to_string());
}

json::Value str(std::string_view s) {
  json::Value v;
  v.kind = Kind::string;
  v.s = std::string(s);
  return v;
}

engine_error::EngineError refusal(std::string_view text) {
  return engine_error::EngineError::message(std::string(text));
}

// A missing beacon gives an empty optional, and the update starts afresh. Another read error, or a
// beacon that fails its checks, is returned as an error; the update then stops before its write,
// so that beacon is left as it was.
engine_error::Result<std::optional<json::Value>> read_previous_payload(
    const restore_reader::RestoreReader& reader, const sign::BeaconSigningKey& key) {
  const store::RepositoryStore store = restore_reader::open_repository_store(reader);
  auto bytes = store::repo_store::read_object_bounded(store, k_beacon_key, k_max_beacon_bytes);
  if (!bytes.ok()) {
    if (bytes.error().is_io_not_found() ||
        bytes.error().kind() == engine_error::EngineError::Kind::NotFound) {
      return std::optional<json::Value>();
    }
    return bytes.error();
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  json::Value payload = QS_TRY(check_existing_beacon(text, key.public_key()));
  return std::optional<json::Value>(std::move(payload));
}

std::optional<std::string> remove_beacon(const restore_reader::RestoreReader& reader) {
  PoisonableMutex::Hold hold(g_update_lock);
  if (hold.poisoned()) return util::fmt(msg::not_updated, msg::update_lock_poisoned);
  // The cached copy goes first. If that fails, the repository's beacon is not touched and the
  // warning is returned.
  auto removed = cloud_beacon_cache::remove(restore_reader::format_repository_scope(reader));
  if (!removed.ok()) return warning(removed.error());
  const store::RepositoryStore store = restore_reader::open_repository_store(reader);
  auto deleted = store::repo_store::delete_object(store, k_beacon_key);
  if (!deleted.ok()) return warning(deleted.error());
  return std::nullopt;
}

}  // namespace

// Accepts a beacon only if this machine signed it. The checks run from the outside in: the
// document parses, the envelope has the expected members, the key is this machine's, and the
// signature matches. Each refusal has its own text, so the user can tell a damaged beacon from
// another machine's.
engine_error::Result<json::Value> check_existing_beacon(
    std::string_view bytes, std::span<const uint8_t> machine_public_key) {
  json::Reader r(bytes);
  json::Value document;
  // The beacon is read as a map: a repeated key keeps its last value, as its writer's map would.
  if (!json::read_value(r, document, json::ObjectKeys::sorted_last_wins) || !r.end_document()) {
    r.position_error();
    engine_error::EngineError error = r.take_error();
    return engine_error::EngineError::message(
        util::fmt(msg::beacon_corrupt,
                  error.json_error() ? error.json_error()->to_string() : error.to_string()));
  }
  const json::Value* payload = document.find("beacon");
  if (payload == nullptr) return refusal(msg::no_payload);
  const json::Value* sig = document.find("sig");
  if (sig == nullptr || sig->kind != Kind::object) return refusal(msg::no_envelope);
  const json::Value* alg = sig->find("alg");
  if (alg == nullptr || alg->kind != Kind::string || alg->s != "ed25519") return refusal(msg::unsupported_algorithm);
  const json::Value* public_key = sig->find("public_key");
  if (public_key == nullptr || public_key->kind != Kind::string) return refusal(msg::no_public_key);
  auto key_bytes = util::base64::decode(public_key->s);
  if (std::holds_alternative<std::string>(key_bytes)) return refusal(msg::public_key_malformed);
  const auto& key = std::get<std::vector<uint8_t>>(key_bytes);
  // Compared before the signature is looked at, so a beacon validly signed elsewhere is reported
  // as another machine's and not as an invalid signature.
  if (key.size() != 32 || !std::equal(key.begin(), key.end(), machine_public_key.begin(), machine_public_key.end())) {
    return refusal(msg::other_machine);
  }
  const json::Value* signature = sig->find("signature");
  if (signature == nullptr || signature->kind != Kind::string) return refusal(msg::no_signature);
  auto signature_bytes = util::base64::decode(signature->s);
  if (std::holds_alternative<std::string>(signature_bytes)) return refusal(msg::signature_malformed);
  const auto& sig_bytes = std::get<std::vector<uint8_t>>(signature_bytes);
  if (sig_bytes.size() != 64) return refusal(msg::signature_length);
  // The signature covers the compact sorted form of the payload, not the stored text. Rebuilding
  // it from the parsed value makes the check independent of the file's indentation and member
  // order.
  std::string canonical = QS_TRY(sign::canonical_json_bytes(*payload));
  if (!sign::verify_signature(sig_bytes, std::span(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()),
                              machine_public_key)) {
    return refusal(msg::signature_invalid);
  }
  return *payload;
}

// Only the payload is signed; the algorithm, public key and signature sit beside it in `sig`. The
// stored text is the pretty form, so anyone checking it must rebuild the compact one first.
engine_error::Result<std::string> render_signed_envelope(const json::Value& payload,
                                                         const sign::BeaconSigningKey& key) {
  std::string canonical = QS_TRY(sign::canonical_json_bytes(payload));
  auto signature = key.sign(std::span(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()));
  json::Value sig;
  sig.kind = Kind::object;
  sig.members.push_back({"alg", str("ed25519")});
  sig.members.push_back({"public_key", str(util::base64::encode(key.public_key()))});
  sig.members.push_back({"signature", str(util::base64::encode(signature))});
  json::Value envelope;
  envelope.kind = Kind::object;
  envelope.members.push_back({"beacon", payload});
  envelope.members.push_back({"sig", std::move(sig)});
  return sign::pretty_sorted_json(envelope);
}

// An id given by the trigger replaces the active one entirely. With active "a" and given "b", plan
// "b" is returned; if "b" is not among the definitions the result is empty, without falling back
// to "a".
std::optional<file_history::plan_records::FileHistoryDefinition> select_definition(
    const BeaconSettings& settings, const std::optional<std::string>& definition_id) {
  std::optional<std::string> id = definition_id ? definition_id : settings.active_definition_id;
  if (!id) return std::nullopt;
  for (const auto& d : settings.file_history_definitions) {
    if (d.id == *id) return d;
  }
  return std::nullopt;
}

std::optional<std::string> update_after_verify(const restore_reader::RestoreReader& reader,
                                               bool full, verify_report::VerifyHealth health) {
  // The completion time is the moment of this call, so it should be made as soon as the
  // verification ends.
  return update_status_beacon(reader,
                              BeaconTrigger{VerifyOutcome{full, health, time::rfc3339::now()}});
}

// For callers with no use for the warning: it is dropped, and a failed update goes unnoticed by
// them. Modes other than full are recorded as not full.
void status_update_after_verify(const restore_reader::RestoreReader& reader,
                                verify::VerifyMode mode, verify_report::VerifyHealth health) {
  (void)update_after_verify(reader, mode == verify::VerifyMode::full, health);
}

std::optional<std::string> update_status_beacon(const restore_reader::RestoreReader& reader,
                                                const BeaconTrigger& trigger) {
  // Checked first, so a disabled beacon reads no settings and touches neither the key nor the
  // repository.
  if (platform::environment_variable(k_disable_variable)) return std::nullopt;

  auto loaded = load_beacon_settings();
  // Without the settings the privacy level is unknown, so nothing is published.
  if (!loaded.ok()) return util::fmt(msg::privacy_unreadable, loaded.error().to_string());
  const BeaconSettings& settings = *loaded;
  const records::BeaconPrivacyLevel level = settings.status_beacon;

  std::optional<std::string> outcome_id;
  // Only a backup names its definition; after a verification the active one is used.
  if (const auto* backup = std::get_if<BeaconBackupOutcome>(&trigger.value)) outcome_id = backup->definition_id;
  std::optional<file_history::plan_records::FileHistoryDefinition> definition =
      select_definition(settings, outcome_id);
  std::optional<uint64_t> interval;
  if (definition) interval = definition->schedule_policy.interval_minutes;

  // Gathered before the lock is taken, so reading the drill history and the kit doesn't hold up
  // other updates.
  std::optional<RecoveryPosture> posture;
  if (level == records::BeaconPrivacyLevel::full)
    posture = build_beacon_posture(reader, definition);
  // Returns before the key is loaded, so switching the beacon off never creates a signing key.
  if (level == records::BeaconPrivacyLevel::off) return remove_beacon(reader);

  auto key = sign::load_or_create_beacon_signing_key();
  if (!key.ok()) return warning(key.error());

  std::string stored_text;
  {
    // Covers reading, building and writing as one step. If a backup and a verification ended
    // together without it, both could start from the same old payload, and the later write would
    // lose the section the earlier one had just added.
    PoisonableMutex::Hold hold(g_update_lock);
    if (hold.poisoned()) return util::fmt(msg::not_updated, msg::update_lock_poisoned);
    // The lambda gathers the early error returns at one point, so the key is wiped and the warning
    // made whichever step failed.
    auto stored = [&]() -> engine_error::Result<std::string> {
      std::optional<json::Value> previous = QS_TRY(read_previous_payload(reader, *key));
      json::Value payload = QS_TRY(payload::build_beacon_payload(reader, trigger, level, interval,
                                                                 settings.machine_label,
                                                                 previous ? &*previous : nullptr,
                                                                 posture ? &*posture : nullptr, *key));
      std::string text = QS_TRY(render_signed_envelope(payload, *key));
      const store::RepositoryStore store = restore_reader::open_repository_store(reader);
      QS_CHECK(store::repo_store::put_object(
          store, k_beacon_key,
          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
      return text;
    }();
    // The signature is done and the later steps need only the text, so the secret doesn't linger
    // through them.
    key->wipe();
    if (!stored.ok()) return warning(stored.error());
    stored_text = std::move(stored).value();
  }

  // The repository already holds the new beacon, so a cache failure is only printed and the update
  // still counts as done. This must precede the hub sender, which takes the text away by moving
  // it.
  auto cached = cache_latest_beacon(stored_text);
  if (!cached.ok())
    platform::write_standard_error(util::fmt(msg::cache_failed, cached.error().to_string()));

  // A hub thread that cannot be started is no failure of the update.
  (void)http::start_background_sender(std::string(k_hub_thread_name),
                                      [text = std::move(stored_text)] { send_hub_heartbeat(text); });
  return std::nullopt;
}

}  // namespace qs::status_beacon
