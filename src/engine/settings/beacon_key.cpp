/*
 * Describes the beacon key document as a strict two-member record and reads it from disk. The read
 * hands over at most `limit` bytes, and a refusal there returns before any parsing starts.
 */
#include "settings/beacon_key.h"

#include "crypto/secret.h"
#include "settings_io/settings_io.h"

namespace qs::settings::settings_records {

using json::field;
using json::Presence;
using json::Strictness;

const json::RecordDef<BeaconKeyFile>& json_record_def(const BeaconKeyFile*) {
  static const json::RecordDef<BeaconKeyFile> def{"BeaconKeyFile", Strictness::strict, {
      field<&BeaconKeyFile::version>("version", Presence::required),
      field<&BeaconKeyFile::seed>("seed", Presence::required),
  }};
  return def;
}

engine_error::Result<BeaconKeyFile> deserialize_beacon_key_file(json::Reader& r) {
  return json::read_one<BeaconKeyFile>(r);
}

}  // namespace qs::settings::settings_records

namespace qs::settings {

engine_error::Result<settings_records::BeaconKeyFile> read_beacon_key_file(
    const std::filesystem::path& path, std::string_view label, uint64_t limit) {
  // The file holds the signing key's seed: its bytes are wiped when they are released.
  crypto::SecretBytes bytes(QS_TRY(settings_io::read_regular_file_bounded(path, label, limit)));
  // The returned record owns its seed as a std::string, so it stays valid after `bytes` is
  // released at the end of this call.
  return json::parse_document<settings_records::BeaconKeyFile>(bytes.text());
}

}  // namespace qs::settings
