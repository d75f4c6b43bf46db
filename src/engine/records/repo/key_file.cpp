/*
 * Describes the key file as tables that the generic JSON layer follows: a file holds a list of
 * slots, and each slot's `type` member selects which variant's table applies. The two parse
 * functions differ only in where the bytes come from.
 */
#include "records/repo/key_file.h"

namespace qs::records::repo_records {

using json::field;
using json::Presence;
using json::Strictness;

const json::RecordDef<KeySlotPassphrase>& json_record_def(const KeySlotPassphrase*) {
  // Strict, with no defaulted field, so a slot lacking one of its cost numbers is refused instead
  // of being read with a zero cost.
  static const json::RecordDef<KeySlotPassphrase> def{
      "KeySlot::Passphrase", Strictness::strict,
      {
          field<&KeySlotPassphrase::salt>("salt", Presence::required),
          field<&KeySlotPassphrase::m_cost>("m_cost", Presence::required),
          field<&KeySlotPassphrase::t_cost>("t_cost", Presence::required),
          field<&KeySlotPassphrase::p_cost>("p_cost", Presence::required),
          field<&KeySlotPassphrase::wrapped_mk>("wrapped_mk", Presence::required),
      },
      "struct variant "};
  return def;
}

const json::RecordDef<KeySlotRecoveryKey>& json_record_def(const KeySlotRecoveryKey*) {
  static const json::RecordDef<KeySlotRecoveryKey> def{
      "KeySlot::RecoveryKey", Strictness::strict,
      {
          field<&KeySlotRecoveryKey::salt>("salt", Presence::required),
          field<&KeySlotRecoveryKey::wrapped_mk>("wrapped_mk", Presence::required),
      },
      "struct variant "};
  return def;
}

// The names given here are the stored values of `type`; changing one would make existing key files
// unreadable.
const json::TaggedDef<KeySlot>& json_tagged_def(const KeySlot*) {
  static const json::TaggedDef<KeySlot> def{"KeySlot", "type", {
      json::tagged_variant<KeySlot, KeySlotPassphrase>("passphrase"),
      json::tagged_variant<KeySlot, KeySlotRecoveryKey>("recovery_key"),
  }};
  return def;
}

const json::RecordDef<KeyFile>& json_record_def(const KeyFile*) {
  static const json::RecordDef<KeyFile> def{"KeyFile", Strictness::strict, {
      field<&KeyFile::slots>("slots", Presence::required),
  }};
  return def;
}

engine_error::Result<KeyFile> parse_key_file_json(std::string_view bytes) {
  return json::parse_document<KeyFile>(bytes);
}

// `file` must not be null, since it is dereferenced at once.
engine_error::Result<KeyFile> parse_key_file_file(std::unique_ptr<json::InputStream> file) {
  // The outcome is held in a local so that the stream can be released before it is returned,
  // whether parsing succeeded or failed.
  auto result = json::parse_document<KeyFile>(*file);
  file.reset();  // closed on every path before returning
  return result;
}

}  // namespace qs::records::repo_records
