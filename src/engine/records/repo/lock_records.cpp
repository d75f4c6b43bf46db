/*
 * Holds the field tables for the local lock record and the remote lease record, and the functions
 * that turn each into a value or into pretty JSON. Both directions use the same table, so a field
 * added there is both read and written.
 */
#include "records/repo/lock_records.h"

namespace qs::records::repo_records {

using json::field;
using json::Presence;
using json::Strictness;

const json::RecordDef<LockInfo>& json_record_def(const LockInfo*) {
  static const json::RecordDef<LockInfo> def{"LockInfo", Strictness::lenient, {
      field<&LockInfo::pid>("pid", Presence::required),
      field<&LockInfo::host>("host", Presence::required),
      field<&LockInfo::operation>("operation", Presence::required),
      field<&LockInfo::mode>("mode", Presence::required),
      field<&LockInfo::created>("created", Presence::required),
  }};
  return def;
}

const json::RecordDef<LeaseInfo>& json_record_def(const LeaseInfo*) {
  // `released` is the one field that may be missing; it then keeps its initial value, false, and
  // the lease counts as not released.
  static const json::RecordDef<LeaseInfo> def{"LeaseInfo", Strictness::lenient, {
      field<&LeaseInfo::owner>("owner", Presence::required),
      field<&LeaseInfo::host>("host", Presence::required),
      field<&LeaseInfo::pid>("pid", Presence::required),
      field<&LeaseInfo::operation>("operation", Presence::required),
      field<&LeaseInfo::mode>("mode", Presence::required),
      field<&LeaseInfo::acquired_epoch>("acquired_epoch", Presence::required),
      field<&LeaseInfo::released>("released", Presence::defaulted),
  }};
  return def;
}

engine_error::Result<LockInfo> parse_lock_info_json(std::string_view bytes) {
  return json::parse_document<LockInfo>(bytes);
}

engine_error::Result<LeaseInfo> parse_lease_info_json(std::string_view bytes) {
  return json::parse_document<LeaseInfo>(bytes);
}

std::string encode_lock_info(const LockInfo& info) {
  return json::to_json(info, json::Layout::pretty);
}

}  // namespace qs::records::repo_records

namespace qs::records {

// Leaves the layout to the caller's writer, so a lease can also be written as part of other
// output.
void serialize_lease_info(json::Writer& w, const repo_records::LeaseInfo& lease) {
  json::Codec<repo_records::LeaseInfo>::write(w, lease);
}

engine_error::Result<std::string> encode_lease_info(const repo_records::LeaseInfo& lease) {
  // The layout has to be chosen here, because the serialiser below takes the writer as it finds
  // it.
  json::Writer w(json::Layout::pretty);
  serialize_lease_info(w, lease);
  return w.take();
}

}  // namespace qs::records
