/*
 * Maps a remote SSH source to and from JSON, brings it into a normal form and builds its display
 * address. One static record definition drives the writer and the field lookup, so both agree on
 * names and order. Normalising and formatting share the root's slash rule, which lets the address
 * be built from a source that was never normalised.
 */
#include "destination_kind/remote_ssh.h"

#include "destination_kind/destination_records.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::destination_kind::remote_ssh {

// Built on the first call and shared afterwards. The pointer parameter serves overload selection
// and is never read. The position of an entry is the number identify_ssh_field returns, so moving
// one renumbers the fields.
const json::RecordDef<RemoteSshSource>& json_record_def(const RemoteSshSource*) {
  using S = RemoteSshSource;
  using json::field;
  constexpr auto k_maybe = json::Presence::defaulted_optional;
  constexpr auto k_defaulted = json::Presence::defaulted;
  constexpr auto k_omit = json::WhenAbsent::omit;
  static const json::RecordDef<S> def{"RemoteSshSource", json::Strictness::lenient, {
      field<&S::profile>("profile", k_defaulted),
      field<&S::endpoint>("endpoint", json::Presence::required),
      field<&S::user>("user", k_maybe, k_omit),
      field<&S::root>("root", k_defaulted),
      field<&S::key_path>("key_path", k_maybe, k_omit),
      field<&S::known_hosts_strategy>("known_hosts_strategy", k_defaulted),
      field<&S::display_name>("display_name", k_maybe, k_omit),
  }};
  return def;
}

std::optional<size_t> identify_ssh_field(std::string_view name) {
  int idx = json_record_def(static_cast<const RemoteSshSource*>(nullptr)).find(name);
  if (idx < 0) return std::nullopt;
  return static_cast<size_t>(idx);
}

engine_error::Result<RemoteSshProfile> deserialize_ssh_profile(json::Reader& r) {
  return json::read_one<RemoteSshProfile>(r);
}

engine_error::Result<RemoteSshKnownHostsStrategy> deserialize_known_hosts_strategy(
    json::Reader& r) {
  return json::read_one<RemoteSshKnownHostsStrategy>(r);
}

void write_source(json::Writer& w, const RemoteSshSource& source) {
  json::Codec<RemoteSshSource>::write(w, source);
}

std::string normalize_root_slashes(std::string_view root) {
  std::string_view t = root;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (!t.empty()) return std::string(t);
  // Reached when nothing but slashes, or nothing at all, was given: "///" gives "/" and "" gives
  // "", which keeps the file system root apart from an unset root. "/srv/a//" has already returned
  // as "/srv/a".
  return (!root.empty() && root.front() == '/') ? "/" : "";
}

namespace {

void trim_optional(std::optional<std::string>& s) {
  if (!s) return;
  std::string_view t = util::text::trim(*s);
  if (t.empty()) {
    s.reset();
  } else {
    *s = std::string(t);
  }
}

}  // namespace

std::optional<RemoteSshSource> normalize_ssh_source(RemoteSshSource source) {
  std::string_view endpoint = util::text::trim(source.endpoint);
  if (endpoint.empty()) return std::nullopt;
  // The view points into the endpoint itself, so a separate string is built before the old text is
  // overwritten.
  source.endpoint = std::string(endpoint);
  source.root = normalize_root_slashes(source.root);
  trim_optional(source.user);
  trim_optional(source.key_path);
  trim_optional(source.display_name);
  return source;
}

std::string format_source_uri(const RemoteSshSource& source) {
  std::string_view endpoint = util::text::trim(source.endpoint);
  while (endpoint.starts_with("ssh://")) endpoint.remove_prefix(6);
  while (endpoint.starts_with("sftp://")) endpoint.remove_prefix(7);
  std::string root = normalize_root_slashes(source.root);
  std::string_view r = root;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  std::string_view scheme = destination_kind::ssh_profile_name(source.profile);
  if (r.empty()) return util::fmt("{}://{}", scheme, endpoint);
  return util::fmt("{}://{}/{}", scheme, endpoint, r);
}

}  // namespace qs::destination_kind::remote_ssh
