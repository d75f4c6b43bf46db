/*
 * Describes the source side of a plan to the JSON code: a set holds roots, and a root may hold a
 * volume identity and a remote SSH folder. Each record type has one static field table, and the
 * nested records are reached through the member types of the outer one. The functions after the
 * tables are thin typed entries to the shared reader and writer. Nothing is checked or repaired at
 * this level, so a set read here still needs normalize_source_set before its paths and ids can be
 * relied on.
 */
#include "file_history/plan_sources.h"

namespace qs::file_history {

using json::field;
using json::Presence;
using json::WhenAbsent;

namespace plan_records {

const json::RecordDef<BackupSourcePlatformIdentity>& json_record_def(
    const BackupSourcePlatformIdentity*) {
  using I = BackupSourcePlatformIdentity;
  // All six values may be missing and are left out when absent, so an identity with only a
  // volume_uuid is written with that single key.
  static const json::RecordDef<I> def{"BackupSourcePlatformIdentity", json::Strictness::lenient, {
      field<&I::volume_uuid>("volume_uuid", Presence::defaulted_optional, WhenAbsent::omit),
      field<&I::volume_serial>("volume_serial", Presence::defaulted_optional, WhenAbsent::omit),
      field<&I::device_id>("device_id", Presence::defaulted_optional, WhenAbsent::omit),
      field<&I::mount_id>("mount_id", Presence::defaulted_optional, WhenAbsent::omit),
      field<&I::unc_share>("unc_share", Presence::defaulted_optional, WhenAbsent::omit),
      field<&I::filesystem_type>("filesystem_type", Presence::defaulted_optional,
                                 WhenAbsent::omit),
  }};
  return def;
}

const json::RecordDef<BackupSourceRoot>& json_record_def(const BackupSourceRoot*) {
  using R = BackupSourceRoot;
  // Rows stand in positional order, which is also the numbering of match_backup_source_root_field:
  // "id" is 0, "remote_ssh_source" is 5, "exclusion_policy" is 9. New members belong at the end if
  // the existing numbers are to hold.
  static const json::RecordDef<R> def{"BackupSourceRoot", json::Strictness::lenient, {
      field<&R::id>("id", Presence::required),
      field<&R::display_label>("display_label", Presence::required),
      field<&R::root_path>("root_path", Presence::required),
      field<&R::platform_kind>("platform_kind", Presence::defaulted),
      field<&R::platform_identity>("platform_identity", Presence::defaulted_optional,
                                   WhenAbsent::omit),
      field<&R::remote_ssh_source>("remote_ssh_source", Presence::defaulted_optional,
                                   WhenAbsent::omit),
      field<&R::missing_policy>("missing_policy", Presence::defaulted),
      field<&R::source_consistency_preference>("source_consistency_preference",
                                               Presence::defaulted_optional, WhenAbsent::omit),
      field<&R::restore_prefix_policy>("restore_prefix_policy", Presence::defaulted),
      field<&R::exclusion_policy>("exclusion_policy", Presence::defaulted_optional,
                                  WhenAbsent::omit),
  }};
  return def;
}

const json::RecordDef<BackupSourceSet>& json_record_def(const BackupSourceSet*) {
  using S = BackupSourceSet;
  // Only the id has to be present: {"id":"a"} reads as a set with no roots and with
  // capture_ntfs_permissions false.
  static const json::RecordDef<S> def{"BackupSourceSet", json::Strictness::lenient, {
      field<&S::id>("id", Presence::required),
      field<&S::roots>("roots", Presence::defaulted),
      field<&S::capture_ntfs_permissions>("capture_ntfs_permissions", Presence::defaulted),
  }};
  return def;
}

BackupSourceSet default_source_set() {
  BackupSourceSet s;
  // A plainly constructed set would have an empty id. FileHistoryDefinition uses this function as
  // its member default, so a new plan starts with a named set.
  s.id = "source-set-default";
  return s;
}

engine_error::Result<BackupSourceSet> deserialize_backup_source_set(json::Reader& r) {
  return json::read_one<BackupSourceSet>(r);
}
engine_error::Result<BackupSourceRoot> deserialize_backup_source_root(json::Reader& r) {
  return json::read_one<BackupSourceRoot>(r);
}
engine_error::Result<BackupSourcePlatformIdentity> deserialize_source_platform_identity(
    json::Reader& r) {
  return json::read_one<BackupSourcePlatformIdentity>(r);
}
engine_error::Result<RemoteSshSource> deserialize_remote_ssh_source(json::Reader& r) {
  // The field table for this type is not among those above but lives with the remote SSH
  // destinations; a change there changes how a root's SSH source reads.
  return json::read_one<RemoteSshSource>(r);
}
engine_error::Result<std::optional<BackupSourcePlatformIdentity>>
deserialize_option_source_platform_identity(json::Reader& r) {
  // Two layers come back: the Result tells whether reading failed, the optional inside it whether
  // there was a value. An absent identity is thus a success, and callers must check the Result
  // first. The other optional readers below work the same way.
  return json::read_one<std::optional<BackupSourcePlatformIdentity>>(r);
}
engine_error::Result<std::optional<RemoteSshSource>> deserialize_option_remote_ssh_source(
    json::Reader& r) {
  return json::read_one<std::optional<RemoteSshSource>>(r);
}
engine_error::Result<std::optional<records::plan_records::SourceConsistencyPreference>>
deserialize_option_source_consistency_preference(json::Reader& r) {
  return json::read_one<std::optional<records::plan_records::SourceConsistencyPreference>>(r);
}
engine_error::Result<std::optional<records::plan_records::BackupExclusionPolicy>>
deserialize_option_backup_exclusion_policy(json::Reader& r) {
  return json::read_one<std::optional<records::plan_records::BackupExclusionPolicy>>(r);
}

int match_backup_source_root_field(std::string_view key) {
  // Looks the key up in the root's own table, so the keys of nested records such as "volume_uuid"
  // are not found.
  return json::Codec<BackupSourceRoot>::def().find(key);
}

void serialize_backup_source_set(json::Writer& w, const BackupSourceSet& s) {
  json::Codec<BackupSourceSet>::write(w, s);
}
void serialize_backup_source_root(json::Writer& w, const BackupSourceRoot& s) {
  json::Codec<BackupSourceRoot>::write(w, s);
}
void serialize_source_platform_identity(json::Writer& w, const BackupSourcePlatformIdentity& s) {
  // Absent values leave no key, so an identity with none of its six values set has no members to
  // write.
  json::Codec<BackupSourcePlatformIdentity>::write(w, s);
}

}  // namespace plan_records

}  // namespace qs::file_history
