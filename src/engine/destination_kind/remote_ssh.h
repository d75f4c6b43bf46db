// Remote SSH sources: the connection data of a backup source on another machine reached over
// SSH (the same fields as a remote SSH destination, without a network policy), their JSON form,
// their normalisation and their display address. Nothing here opens a connection.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "destination_kind/destination.h"
#include "json/record.h"

namespace qs::destination_kind::remote_ssh {

using destination_kind::RemoteSshKnownHostsStrategy;
using destination_kind::RemoteSshProfile;

struct RemoteSshSource {
  RemoteSshProfile profile = RemoteSshProfile::sftp;
  std::string endpoint;
  std::optional<std::string> user;
  std::string root;
  std::optional<std::string> key_path;
  RemoteSshKnownHostsStrategy known_hosts_strategy = RemoteSshKnownHostsStrategy::strict;
  std::optional<std::string> display_name;

  bool operator==(const RemoteSshSource&) const = default;
};

const json::RecordDef<RemoteSshSource>& json_record_def(const RemoteSshSource*);

// The field number (0 to 6, in declaration order) of a member name, compared byte for byte; none
// for a name that matches no field, whose value a reader skips.
std::optional<size_t> identify_ssh_field(std::string_view name);
// The enumerations from JSON text: a string naming the variant, or an object whose single
// member names it with the value null.
engine_error::Result<RemoteSshProfile> deserialize_ssh_profile(json::Reader& r);
engine_error::Result<RemoteSshKnownHostsStrategy> deserialize_known_hosts_strategy(json::Reader& r);

// A source is read from JSON text by plan_records::deserialize_remote_ssh_source, with the
// source root that holds it.
// Writes a whole source as one object into a compact or pretty writer.
void write_source(json::Writer& w, const RemoteSshSource& source);

// Trailing '/' removed; a text of slashes only that began with '/' keeps one '/'.
std::string normalize_root_slashes(std::string_view root);
// Trims the endpoint (none when blank), normalises the root's slashes, and trims the optional
// texts (a blank one becomes none).
std::optional<RemoteSshSource> normalize_ssh_source(RemoteSshSource source);
// "sftp://host/root" or "remote_mac://host": the profile name, the endpoint without its
// leading "ssh://" and "sftp://" prefixes, and the root without slashes at either end.
std::string format_source_uri(const RemoteSshSource& source);

}  // namespace qs::destination_kind::remote_ssh
