/*
 * Turns a destination into a stable key by building a small JSON document of normalised members,
 * writing it compactly and hashing the text. For a network share the document includes the subpath
 * within its root, worked out from the resolved path and mount folder, from a UNC path and the
 * URL, or from the URL alone. Path problems travel as messages in SubpathResult; the key is still
 * computed then, from a fallback that holds the normalised paths. A change to a member name, a
 * trimming rule or the layout changes the resulting keys and cuts them off from records filed
 * earlier.
 */
#include "destination_kind/verification_identity.h"

#include <algorithm>

#include "destination_kind/redaction.h"
#include "hashing/blake3.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::destination_kind::verification_identity {

using destination_kind::ConsumerCloudDestination;
using destination_kind::CloudDestination;
using destination_kind::Destination;
using destination_kind::DiskImageDestination;
using destination_kind::LocalDestination;
using destination_kind::NetworkShareDestination;
using destination_kind::RemoteSshDestination;

namespace {

namespace msg {
constexpr std::string_view not_smb = "network-share URL is not an SMB URL";
constexpr std::string_view no_host_or_share = "network-share URL must identify a host and share";
constexpr std::string_view not_relative = "network-share repository subpath must be relative";
constexpr std::string_view unsafe_component =
    "unsafe network-share repository subpath component {}";
constexpr std::string_view root_empty = "network-share mount root is empty";
constexpr std::string_view outside_root =
    "network-share repository path is outside its configured root";
constexpr std::string_view no_mount_root =
    "network-share repository path has no mount root and is not a UNC path";
}  // namespace msg

SubpathResult refuse(std::string_view message) { return {std::nullopt, std::string(message)}; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Absent and blank count as the same here, unlike in optional_trimmed, which keeps them apart.
bool is_blank(const std::optional<std::string>& s) { return !s || util::text::trim(*s).empty(); }

// ---- identity document

json::Value str(std::string_view s) {
  json::Value v;
  v.kind = json::Value::Kind::string;
  v.s.assign(s);
  return v;
}

json::Value null_value() { return json::Value{}; }

json::Value boolean(bool b) {
  json::Value v;
  v.kind = json::Value::Kind::boolean;
  v.b = b;
  return v;
}

json::Value trimmed(std::string_view s) { return str(util::text::trim(s)); }

// An absent text becomes null and a blank one becomes "", so the two lead to different keys.
json::Value optional_trimmed(const std::optional<std::string>& s) {
  return s ? trimmed(*s) : null_value();
}

// Strips matching characters from both ends and leaves those inside alone: with is_slash, "/a/b/"
// gives "a/b".
std::string_view cut(std::string_view s, bool (*is_cut)(char)) {
  while (!s.empty() && is_cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_cut(s.back())) s.remove_suffix(1);
  return s;
}

bool is_slash(char c) { return c == '/'; }

// An object whose members are ordered by the bytes of their names, as in an ordered map.
json::Value object(std::vector<json::Member> members) {
  // The hash covers the written bytes, so the member order must not depend on how a caller lists
  // them.
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  json::Value v;
  v.kind = json::Value::Kind::object;
  v.members = std::move(members);
  return v;
}

// A valid subpath hides where the share is mounted: "Z:\pc1" under "Z:\" and "/mnt/s/pc1" under
// "/mnt/s" both give "pc1". A refused one falls back to the normalised paths with "valid" false,
// so broken configurations with different paths still get different documents.
json::Value repo_subpath(const NetworkShareDestination& share) {
  SubpathResult r = network_share_verification_identity(share);
  if (r.ok()) {
    return object({{"path", r.subpath ? str(*r.subpath) : null_value()}, {"valid", boolean(true)}});
  }
  return object({{"mount_path", str(normalize_share_path(share.mount_path))},
                 {"resolved_path", str(normalize_share_path(share.resolved_path))},
                 {"valid", boolean(false)}});
}

json::Value identity_document(const Destination& d) {
  json::Value kind = str(destination_kind::kind_name(d));
  // The case numbers are positions in the destination variant. Reordering its alternatives without
  // changing the cases would make std::get throw.
  switch (d.value.index()) {
    case 0: {
      const auto& l = std::get<LocalDestination>(d.value);
      return object({{"filesystem_id", optional_trimmed(l.filesystem_id)},
                     {"kind", kind},
                     {"path", trimmed(l.path)}});
    }
    case 1: {
      const auto& c = std::get<CloudDestination>(d.value);
      return object({{"bucket", trimmed(c.bucket)},
                     {"bucket_id", optional_trimmed(c.bucket_id)},
                     {"endpoint", trimmed(c.endpoint)},
                     {"kind", kind},
                     {"prefix", str(cut(c.prefix, is_slash))},
                     {"provider", trimmed(c.provider)},
                     {"region", trimmed(c.region)}});
    }
    case 2: {
      const auto& c = std::get<ConsumerCloudDestination>(d.value);
      return object({{"credentials_ref", trimmed(c.credentials_ref)},
                     {"endpoint", optional_trimmed(c.endpoint)},
                     {"kind", kind},
                     {"provider", str(consumer_cloud_provider_value(c.provider))},
                     {"root", str(cut(c.root, is_slash))}});
    }
    case 3: {
      const auto& n = std::get<NetworkShareDestination>(d.value);
      std::string url = redaction::redact_credentials(n.url);
      while (!url.empty() && is_separator(url.back())) url.pop_back();
      return object({{"credentials_ref", optional_trimmed(n.credentials_ref)},
                     {"kind", kind},
                     {"protocol", str("smb")},
                     {"repo_subpath", repo_subpath(n)},
                     {"url", str(url)}});
    }
    case 4: {
      const auto& s = std::get<RemoteSshDestination>(d.value);
      std::string_view endpoint = util::text::trim(s.endpoint);
      while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
      return object({{"endpoint", str(endpoint)},
                     {"kind", kind},
                     {"profile", str(destination_kind::ssh_profile_name(s.profile))},
                     {"root", str(cut(s.root, is_separator))},
                     {"user", optional_trimmed(s.user)}});
    }
    default: {
      const auto& i = std::get<DiskImageDestination>(d.value);
      return object({{"filesystem_id", optional_trimmed(i.filesystem_id)},
                     {"image_path", trimmed(i.image_path)},
                     {"kind", kind}});
    }
  }
}

}  // namespace

// The kind name stands in the key in clear text and also inside the hashed document.
std::string compute_destination_identity_key(const Destination& d) {
  json::Writer w(json::Layout::compact);
  json::write_value(w, identity_document(d));
  return util::fmt("{}{}:{}", k_key_prefix, destination_kind::kind_name(d),
                   hashing::blake3_hex(w.text()));
}

std::string_view consumer_cloud_provider_value(destination_kind::ConsumerCloudProvider p) {
  return destination_kind::consumer_cloud_provider_name(p);
}

// "\\nas\s\" becomes "//nas/s" and "Z:\" becomes "Z:". A path of slashes alone becomes empty,
// which subpath_within_root refuses as a root.
std::string normalize_share_path(const std::optional<std::string>& path) {
  if (!path) return {};
  std::string out = slashes(util::text::trim(*path));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

SubpathResult normalize_repository_subpath(std::string_view subpath) {
  std::string_view t = util::text::trim(subpath);
  // Blank is a success without a subpath: the repository is the root itself.
  if (t.empty()) return {};
  std::string s = slashes(t);
  // Checked before trailing slashes are removed, so "/" is refused and not taken for an empty
  // subpath. It also means the text below keeps at least its first character.
  if (s.front() == '/') return refuse(msg::not_relative);
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t start = 0;
  // Walks the components between slashes. An empty one is refused, so "a//b" fails, as do "a/../b"
  // and a drive such as "C:" at any depth; "a/b" passes unchanged.
  for (;;) {
    size_t end = s.find('/', start);
    std::string_view part(s.data() + start, (end == std::string::npos ? s.size() : end) - start);
    bool drive = part.size() == 2 && part[1] == ':' &&
                 ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (part.empty() || part == "." || part == ".." || drive) {
      return refuse(util::fmt(msg::unsafe_component, util::text::escape_quoted(part)));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {std::move(s), std::nullopt};
}

std::variant<SmbUrl, std::string> parse_smb_url(std::string_view url) {
  std::string_view t = util::text::trim(url);
  size_t marker = t.find("://");
  // The comparison with 3 also covers a missing marker, since npos is not 3.
  if (marker != 3 || !util::text::equals_ascii_ci(t.substr(0, 3), "smb")) return std::string(msg::not_smb);
  std::string_view rest = t.substr(6);
  // With no query or fragment the search gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t first = rest.find_first_of("/\\");
  std::string_view host = util::text::trim(rest.substr(0, first));
  std::string_view share;
  std::string_view after;
  if (first != std::string_view::npos) {
    size_t second = rest.find_first_of("/\\", first + 1);
    share = rest.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                      : second - first - 1);
    if (second != std::string_view::npos) after = rest.substr(second + 1);
  }
  share = util::text::trim(share);
  if (host.empty() || share.empty()) return std::string(msg::no_host_or_share);
  SubpathResult sub = normalize_repository_subpath(slashes(after));
  if (!sub.ok()) return *sub.error;
  return SmbUrl{util::fmt("//{}/{}", host, share), std::move(sub.subpath)};
}

SubpathResult subpath_within_root(std::string_view path, std::string_view root) {
  std::string p = normalize_share_path(std::string(path));
  std::string r = normalize_share_path(std::string(root));
  if (r.empty()) return refuse(msg::root_empty);
  // Path and root are compared without ASCII case, but the subpath is taken from the path with its
  // own case: "Z:/Backup/Data" under "z:/backup" gives "Data".
  if (util::text::equals_ascii_ci(p, r)) return {};
  // The added slash makes the match end at a component: "Z:/backup2/x" is not inside "Z:/backup".
  std::string prefix = r + "/";
  if (p.size() < prefix.size() ||
      !util::text::equals_ascii_ci(std::string_view(p).substr(0, prefix.size()), prefix)) {
    return refuse(msg::outside_root);
  }
  return normalize_repository_subpath(std::string_view(p).substr(prefix.size()));
}

// A resolved path takes precedence over the URL. It is measured against the mount folder if there
// is one, otherwise a UNC path is measured against the share root of the URL. Without a resolved
// path, the subpath written in the URL is used.
SubpathResult network_share_verification_identity(const NetworkShareDestination& share) {
  if (!is_blank(share.resolved_path)) {
    std::string_view resolved = util::text::trim(*share.resolved_path);
    if (!is_blank(share.mount_path)) {
      return subpath_within_root(resolved, util::text::trim(*share.mount_path));
    }
    if (slashes(resolved).starts_with("//")) {
      auto parsed = parse_smb_url(redaction::redact_credentials(share.url));
      if (auto* message = std::get_if<std::string>(&parsed)) return refuse(*message);
      return subpath_within_root(resolved, std::get<SmbUrl>(parsed).share_root);
    }
    return refuse(msg::no_mount_root);
  }
  auto parsed = parse_smb_url(redaction::redact_credentials(share.url));
  if (auto* message = std::get_if<std::string>(&parsed)) return refuse(*message);
  return {std::move(std::get<SmbUrl>(parsed).subpath), std::nullopt};
}

}  // namespace qs::destination_kind::verification_identity
