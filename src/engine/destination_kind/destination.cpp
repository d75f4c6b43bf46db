/*
 * Converts backup destinations between JSON and a variant of records, and renders them as one line
 * for people. Every reading entry point ends in one helper that takes in the complete value and
 * only then dispatches on its "kind", so that member may stand anywhere in the object. Writing
 * runs the other way, from the variant's active index to a name and then to the record's codec. A
 * separate check judges whether an immutability proof still holds.
 */
#include "destination_kind/destination.h"

#include "destination_kind/destination_records.h"
#include "destination_kind/redaction.h"
#include "util/text.h"

namespace qs::destination_kind {
namespace {

namespace msg {
constexpr std::string_view unknown_kind = "destination missing or unknown `kind`";
constexpr std::string_view local_missing_path = "local destination missing path";
}  // namespace msg

// Indexed by the variant's active alternative, so the order must match DestinationValue. The
// reader compares against its own copies of these spellings; changing one side alone would write
// names that are not read back.
constexpr std::string_view k_kind_names[] = {"local",         "cloud",      "consumer_cloud",
                                             "network_share", "remote_ssh", "disk_image"};

// The record is decoded from the value tree, so a failure passes on only its description and is
// raised again on the outer reader without a position. `out` changes only on success.
template <class T>
bool read_kind(json::Reader& r, const json::Value& v, Destination& out) {
  auto record = read_from_value<T>(v);
  if (!record.ok()) return r.fail_unpositioned(record.error().json_error()->description);
  out.value = std::move(record).value();
  return true;
}

bool destination_from_value(json::Reader& r, const json::Value& v, Destination& out) {
  if (v.kind == json::Value::Kind::string) {
    out = local_destination(v.s);
    return true;
  }
  const json::Value* kind = v.find("kind");
  if (kind == nullptr || kind->kind != json::Value::Kind::string) {
    return r.fail_unpositioned(std::string(msg::unknown_kind));
  }
  const std::string& name = kind->s;
  if (name == "local") {
    const json::Value* path = v.find("path");
    if (path == nullptr || path->kind != json::Value::Kind::string) {
      return r.fail_unpositioned(std::string(msg::local_missing_path));
    }
    LocalDestination local{path->s, std::nullopt};
    // Optional and lenient: a null or a number here leaves the id unset instead of failing the
    // read, unlike "path" above.
    const json::Value* fs = v.find("filesystem_id");
    if (fs != nullptr && fs->kind == json::Value::Kind::string) local.filesystem_id = fs->s;
    out.value = std::move(local);
    return true;
  }
  if (name == "cloud") return read_kind<CloudDestination>(r, v, out);
  if (name == "consumer_cloud") return read_kind<ConsumerCloudDestination>(r, v, out);
  if (name == "network_share") {
    if (!read_kind<NetworkShareDestination>(r, v, out)) return false;
    auto& share = std::get<NetworkShareDestination>(out.value);
    share.url = redaction::redact_credentials(share.url);
    return true;
  }
  if (name == "remote_ssh") return read_kind<RemoteSshDestination>(r, v, out);
  if (name == "disk_image") return read_kind<DiskImageDestination>(r, v, out);
  return r.fail_unpositioned(std::string(msg::unknown_kind));
}

// The fields join the object already opened for "kind" instead of a nested one. A local folder
// read from a bare string is written back as an object too.
template <class T>
void write_kind(json::Writer& w, std::string_view kind, const T& record) {
  w.begin_object();
  w.key("kind");
  w.string(kind);
  json::write_record_fields(w, record, json::Codec<T>::def());
  w.end_object();
}

// A name the user gave: present and not blank; trimmed.
std::optional<std::string_view> usable_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view t = util::text::trim(*name);
  if (t.empty()) return std::nullopt;
  return t;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// An endpoint typed as user:password@host must not show its password in a description, which
// reaches the status beacon: the password is dropped and the user kept.
std::string without_password(std::string_view endpoint) {
  size_t scheme_end = endpoint.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string_view authority = endpoint.substr(0, endpoint.find('/', start));
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':', start);
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(endpoint);
  return std::string(endpoint.substr(0, colon)) + std::string(endpoint.substr(at));
}

std::string describe_ssh(const RemoteSshDestination& d) {
  std::string endpoint = without_password(util::text::trim(d.endpoint));
  std::string_view host = endpoint;
  while (starts_with(host, "ssh://")) host.remove_prefix(6);
  std::string root(util::text::trim(d.root));
  for (char& c : root) {
    if (c == '\\') c = '/';
  }
  // Outer slashes go because the format supplies its own separator: "/srv/backup/" becomes
  // "srv/backup". A root of nothing but slashes ends up empty and is left out together with that
  // separator.
  size_t b = root.find_first_not_of('/');
  root = b == std::string::npos ? std::string()
                                : root.substr(b, root.find_last_not_of('/') - b + 1);
  std::string_view scheme = ssh_profile_name(d.profile);
  if (root.empty()) return util::fmt("{}://{}", scheme, host);
  return util::fmt("{}://{}/{}", scheme, host, root);
}

}  // namespace

Destination local_destination(std::string path) {
  return Destination{LocalDestination{std::move(path), std::nullopt}};
}

std::string_view kind_name(const Destination& d) { return k_kind_names[d.value.index()]; }

bool read_destination(json::Reader& r, Destination& out) {
  json::Value v;
  if (!json::read_value(r, v, json::ObjectKeys::sorted_last_wins)) return false;
  return destination_from_value(r, v, out);
}

engine_error::Result<Destination> deserialize_destination(json::Reader& r) {
  Destination out;
  if (!read_destination(r, out)) return r.take_error();
  return out;
}

engine_error::Result<std::optional<Destination>> deserialize_option_destination(json::Reader& r) {
  // A destination starts with a quote or a brace, so an 'n' can only begin null; that letter is
  // eaten here and the other three are matched next.
  if (r.skip_ws() == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return r.take_error();
    return std::optional<Destination>();
  }
  Destination d = QS_TRY(deserialize_destination(r));
  return std::optional<Destination>(std::move(d));
}

engine_error::Result<Destination> parse_destination(std::string_view bytes) {
  json::Reader r(bytes);
  Destination out;
  if (!read_destination(r, out)) {
    // No enclosing record will settle the position here, so it is done before the error is taken.
    r.position_error();
    return r.take_error();
  }
  if (!r.end_document()) return r.take_error();
  return out;
}

void serialize_destination(json::Writer& w, const Destination& d) {
  std::string_view kind = kind_name(d);
  std::visit([&](const auto& record) { write_kind(w, kind, record); }, d.value);
}

std::string to_json(const Destination& d, json::Layout layout) {
  json::Writer w(layout);
  serialize_destination(w, d);
  return w.take();
}

std::string describe_destination(const Destination& d) {
  // The cases follow the variant's order, with the disk image as the default. A blank or absent
  // display name falls through to the fields; a disk image tries its volume name before its path.
  switch (d.value.index()) {
    case 0:
      return std::get<LocalDestination>(d.value).path;
    case 1: {
      const auto& c = std::get<CloudDestination>(d.value);
      return util::fmt("{}://{}/{}", c.provider, c.bucket, c.prefix);
    }
    case 2: {
      const auto& c = std::get<ConsumerCloudDestination>(d.value);
      if (auto name = usable_name(c.display_name)) return std::string(*name);
      return util::fmt("{}://{}", consumer_cloud_provider_name(c.provider), c.root);
    }
    case 3: {
      const auto& n = std::get<NetworkShareDestination>(d.value);
      if (auto name = usable_name(n.display_name)) return std::string(*name);
      return redaction::redact_credentials(n.url);
    }
    case 4: {
      const auto& s = std::get<RemoteSshDestination>(d.value);
      if (auto name = usable_name(s.display_name)) return std::string(*name);
      return describe_ssh(s);
    }
    default: {
      const auto& i = std::get<DiskImageDestination>(d.value);
      if (auto name = usable_name(i.display_name)) return std::string(*name);
      if (auto name = usable_name(i.volume_name)) return std::string(*name);
      return i.image_path;
    }
  }
}

bool is_immutability_in_force(const DestinationImmutability& im, time::rfc3339::Instant now) {
  // Either route suffices: the status "accepted" alone, or verified together with an evidence id.
  // Both still need a retention date; a missing or malformed one gives false, as does one equal to
  // `now`.
  bool accepted = im.proof_status && *im.proof_status == "accepted";
  bool verified = im.verified.value_or(false) && im.evidence_id.has_value();
  if (!accepted && !verified) return false;
  if (!im.retain_until) return false;
  auto until = time::rfc3339::parse(*im.retain_until);
  if (!until.ok()) return false;
  return until->instant() > now;
}

}  // namespace qs::destination_kind
