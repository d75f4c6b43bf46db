/*
 * Reads and writes the destination record and the enumerations that plans share with other areas,
 * and strips credentials from text. A destination is first read as a whole value tree, has its
 * repeated keys resolved, and is then matched by its `kind` against one name table that writing
 * uses too. A local destination is unpacked into fields, while the other kinds keep the tree and
 * are queried by member lookup. A network share's `url` passes through the redactor on reading and
 * again on writing.
 */
#include "records/plan_neighbours.h"

#include <array>
#include <utility>
#include <vector>

#include "util/text.h"

namespace qs {

namespace remote_ssh {

// The pointer argument is never used; its type alone picks the overload, so a null pointer will
// do. The table is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const json::EnumDef<RemoteSshProfile>& json_enum_def(const RemoteSshProfile*) {
  static const json::EnumDef<RemoteSshProfile> def{
      "RemoteSshProfile",
      {{"sftp", RemoteSshProfile::sftp}, {"remote_mac", RemoteSshProfile::remote_mac}},
      {{RemoteSshProfile::sftp, "sftp"}, {RemoteSshProfile::remote_mac, "remote_mac"}}};
  return def;
}

const json::EnumDef<RemoteSshKnownHostsStrategy>& json_enum_def(const RemoteSshKnownHostsStrategy*) {
  using S = RemoteSshKnownHostsStrategy;
  // The first list maps text to value for reading, the second maps value to text for writing; a
  // new enumerator needs an entry in both.
  static const json::EnumDef<S> def{
      "RemoteSshKnownHostsStrategy",
      {{"strict", S::strict}, {"accept", S::accept}, {"add", S::add}},
      {{S::strict, "strict"}, {S::accept, "accept"}, {S::add, "add"}}};
  return def;
}

Result<RemoteSshProfile> deserialize_ssh_profile(json::Reader& r) {
  return json::read_one<RemoteSshProfile>(r);
}
Result<RemoteSshKnownHostsStrategy> deserialize_known_hosts_strategy(json::Reader& r) {
  return json::read_one<RemoteSshKnownHostsStrategy>(r);
}

}  // namespace remote_ssh

namespace redaction {

namespace {
bool ends_authority(char c) { return c == '/' || c == '?' || c == '\\' || c == '#'; }
// A value stops at a space, line break, `&` or `;`, so the parameters that follow a redacted one
// survive.
bool ends_value(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '&' || c == ';'; }
// Folds ASCII letters only and ignores the locale, which is enough because the keys compared
// against are lower-case ASCII.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Works on a trimmed copy in two passes: the URL's user information is cut out first, then the
// value behind each credential key is overwritten. Text without `://` skips the first pass but
// still gets the second.
std::string redact_credentials(std::string_view text) {
  std::string s(text::trim(text));
  size_t marker = s.find("://");
  if (marker != std::string::npos) {
    size_t start = marker + 3;
    size_t end = start;
    while (end < s.size() && !ends_authority(s[end])) ++end;
    size_t at = s.rfind('@', end == start ? start : end - 1);
    // The backward search may run past the authority to an earlier `@`, or find none; both leave
    // the text as it is.
    if (at != std::string::npos && at >= start && at < end) s.erase(start, at + 1 - start);
  }
  static constexpr std::array<std::string_view, 5> kKeys{"password", "pass", "passwd", "secret",
                                                         "token"};
  for (std::string_view key : kKeys) {
    size_t i = 0;
    while (i + key.size() < s.size() + 1) {
      // Testing for `=` first also proves that the whole key fits in the text, so the loop below
      // needs no bounds check. What precedes the key is not examined: `db_password=` matches from
      // its fourth character.
      bool match = i + key.size() < s.size() && s[i + key.size()] == '=';
      for (size_t k = 0; match && k < key.size(); ++k) match = lower(s[i + k]) == key[k];
      if (!match) {
        ++i;
        continue;
      }
      size_t value = i + key.size() + 1;
      size_t end = value;
      while (end < s.size() && !ends_value(s[end])) ++end;
      // An empty value gets the placeholder too. In `token=abc&x=1` the value spans 6 to 9, giving
      // `token=<redacted>&x=1`.
      s.replace(value, end - value, "<redacted>");
      // Ten is the length of `<redacted>`, so the scan resumes right behind the placeholder; the
      // two must change together.
      i = value + 10;
    }
  }
  return s;
}

}  // namespace redaction

namespace destination_kind {

namespace {

// Serves both directions: reading looks up the name, writing looks up the kind. A kind left out
// here could not be read and would be written with an empty name.
constexpr std::array<std::pair<std::string_view, DestinationKind>, 6> kKinds{{
    {"local", DestinationKind::local},
    {"cloud", DestinationKind::cloud},
    {"consumer_cloud", DestinationKind::consumer_cloud},
    {"network_share", DestinationKind::network_share},
    {"remote_ssh", DestinationKind::remote_ssh},
    {"disk_image", DestinationKind::disk_image},
}};

std::string_view kind_name(DestinationKind k) {
  for (const auto& [name, kind] : kKinds) {
    if (kind == k) return name;
  }
  return {};
}

// A repeated key keeps its last value, at every depth.
void keep_last_occurrences(json::Value& v) {
  // Children are settled before their parent, including objects nested in arrays.
  for (json::Value& item : v.items) keep_last_occurrences(item);
  if (v.kind != json::Value::Kind::object) return;
  std::vector<json::Member> kept;
  for (json::Member& m : v.members) {
    keep_last_occurrences(m.second);
    bool replaced = false;
    for (json::Member& k : kept) {
      if (k.first == m.first) {
        // The last value takes the place of the first occurrence, so the order of first appearance
        // is kept: `{"a":1,"b":2,"a":3}` becomes `{"a":3,"b":2}`.
        k.second = std::move(m.second);
        replaced = true;
        break;
      }
    }
    if (!replaced) kept.push_back(std::move(m));
  }
  v.members = std::move(kept);
}

// The result points into `v`, so it is valid only while `v` is neither changed nor moved from; a
// missing key gives null.
const json::Value* member(const json::Value& v, std::string_view key) {
  for (const json::Member& m : v.members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

std::string compact(const json::Value& v) {
  json::Writer w;
  json::write_value(w, v);
  return w.take();
}

}  // namespace

// The two cloud kinds have no address and give an empty string, as does a member that is present
// but not text.
std::string Destination::address() const {
  std::string_view key;
  switch (kind) {
    case DestinationKind::local: return path;
    case DestinationKind::network_share: key = "url"; break;
    case DestinationKind::remote_ssh: key = "endpoint"; break;
    case DestinationKind::disk_image: key = "image_path"; break;
    default: return {};
  }
  const json::Value* m = member(object, key);
  return (m != nullptr && m->kind == json::Value::Kind::string) ? m->s : std::string();
}

// An existing member is replaced in place and keeps its position, whatever type it had; a new one
// goes to the end. The text is stored as given, so a `url` set here is redacted only when it is
// written.
void Destination::set_text_member(std::string_view key, std::string value) {
  json::Value text;
  text.kind = json::Value::Kind::string;
  text.s = std::move(value);
  for (json::Member& m : object.members) {
    if (m.first == key) {
      m.second = std::move(text);
      return;
    }
  }
  object.members.push_back(json::Member{std::string(key), std::move(text)});
}

void Destination::remove_member(std::string_view key) {
  std::erase_if(object.members, [key](const json::Member& m) { return m.first == key; });
}

// The kept objects are compared through their written JSON text.
bool Destination::operator==(const Destination& o) const {
  return kind == o.kind && path == o.path && filesystem_id == o.filesystem_id &&
         compact(object) == compact(o.object);
}

// The kind needs no assignment because a new `Destination` starts out as local.
Destination local_destination(std::string path) {
  Destination d;
  d.path = std::move(path);
  return d;
}

Result<Destination> deserialize_destination(json::Reader& r) {
  return json::read_one<Destination>(r);
}

Result<std::optional<Destination>> deserialize_option_destination(json::Reader& r) {
  return json::read_one<std::optional<Destination>>(r);
}

void serialize_destination(json::Writer& w, const Destination& d) {
  w.begin_object();
  w.key("kind");
  // The name comes from the `kind` field, not from the kept object, so the field decides what is
  // written.
  w.string(kind_name(d.kind));
  if (d.kind == DestinationKind::local) {
    w.key("path");
    w.string(d.path);
    if (d.filesystem_id) {
      w.key("filesystem_id");
      w.string(*d.filesystem_id);
    }
  } else {
    for (const json::Member& m : d.object.members) {
      // Already written above; passing it through would produce the key twice.
      if (m.first == "kind") continue;
      w.key(m.first);
      // Redacted again here because the member may have been changed since it was read.
      if (d.kind == DestinationKind::network_share && m.first == "url" &&
          m.second.kind == json::Value::Kind::string) {
        w.string(redaction::redact_credentials(m.second.s));
      } else {
        json::write_value(w, m.second);
      }
    }
  }
  w.end_object();
}

}  // namespace destination_kind

namespace json {

// The whole value is read before anything is decided, since `kind` may stand anywhere in the
// object and a bare string is accepted as well.
bool Codec<destination_kind::Destination>::read(Reader& r, destination_kind::Destination& out) {
  using destination_kind::DestinationKind;
  Value v;
  if (!read_value(r, v)) return false;
  if (v.kind == Value::Kind::string) {
    // A plain string such as `"/backup"` is taken as a local path; it is written back in the
    // object form.
    out = destination_kind::local_destination(std::move(v.s));
    return true;
  }
  destination_kind::keep_last_occurrences(v);
  const Value* kind = v.kind == Value::Kind::object ? destination_kind::member(v, "kind") : nullptr;
  // Points into the static name table rather than into `v`, so it stays valid when the tree is
  // moved away.
  const DestinationKind* found = nullptr;
  if (kind != nullptr && kind->kind == Value::Kind::string) {
    for (const auto& [name, k] : destination_kind::kKinds) {
      if (name == kind->s) found = &k;
    }
  }
  // Reached for a value that is neither text nor object, and for a `kind` that is absent, not text
  // or not in the table. `out` is still untouched here.
  if (found == nullptr) return r.fail_here("destination missing or unknown `kind`");
  out = destination_kind::Destination{};
  out.kind = *found;
  if (*found == DestinationKind::local) {
    const Value* path = destination_kind::member(v, "path");
    if (path == nullptr || path->kind != Value::Kind::string) {
      return r.fail_here("local destination missing path");
    }
    out.path = path->s;
    const Value* fs = destination_kind::member(v, "filesystem_id");
    // A `filesystem_id` of another type is ignored rather than refused, and other extra members of
    // a local destination are dropped.
    if (fs != nullptr && fs->kind == Value::Kind::string) out.filesystem_id = fs->s;
    return true;
  }
  if (*found == DestinationKind::network_share) {
    // Done before the tree is stored, so the record does not hold the `url` as it was read.
    for (Member& m : v.members) {
      if (m.first == "url" && m.second.kind == Value::Kind::string) {
        m.second.s = redaction::redact_credentials(m.second.s);
      }
    }
  }
  // Must come last, because `kind` and the loop above refer to members inside `v`.
  out.object = std::move(v);
  return true;
}

void Codec<destination_kind::Destination>::write(Writer& w, const destination_kind::Destination& v) {
  destination_kind::serialize_destination(w, v);
}

}  // namespace json

namespace recovery_kit {

const json::EnumDef<RecoveryProofStatus>& json_enum_def(const RecoveryProofStatus*) {
  using S = RecoveryProofStatus;
  // Four spellings read as `prepared_by_quorrel_stone`, but writing knows just one, so a record
  // with another spelling changes to that one when it is next saved.
  static const json::EnumDef<S> def{
      "RecoveryProofStatus",
      {{"unconfigured", S::unconfigured},
       {"usable", S::usable},
       {"needs_attention", S::needs_attention},
       {"prepared_by_quorrel_stone", S::prepared_by_quorrel_stone},
       {"prepared_by_quorrelstone", S::prepared_by_quorrel_stone},
       {"prepared_by_pellucorn", S::prepared_by_quorrel_stone},
       {"prepared_by_pellu_corn", S::prepared_by_quorrel_stone}},
      {{S::unconfigured, "unconfigured"},
       {S::usable, "usable"},
       {S::needs_attention, "needs_attention"},
       {S::prepared_by_quorrel_stone, "prepared_by_quorrel_stone"}}};
  return def;
}

const json::EnumDef<RecoveryKitStatus>& json_enum_def(const RecoveryKitStatus*) {
  using S = RecoveryKitStatus;
  // Each state has a single spelling here, the same for reading and writing.
  static const json::EnumDef<S> def{
      "RecoveryKitStatus",
      {{"not_created", S::not_created},
       {"current", S::current},
       {"needs_refresh", S::needs_refresh},
       {"reader_missing", S::reader_missing},
       {"verified", S::verified}},
      {{S::not_created, "not_created"},
       {S::current, "current"},
       {S::needs_refresh, "needs_refresh"},
       {S::reader_missing, "reader_missing"},
       {S::verified, "verified"}}};
  return def;
}

Result<RecoveryProofStatus> deserialize_recovery_proof_status(json::Reader& r) {
  return json::read_one<RecoveryProofStatus>(r);
}
Result<RecoveryKitStatus> deserialize_recovery_kit_status(json::Reader& r) {
  return json::read_one<RecoveryKitStatus>(r);
}

}  // namespace recovery_kit

}  // namespace qs
