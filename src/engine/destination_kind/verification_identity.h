// The verification identity of a destination: the identity key that names where its data lives
// (restore-drill records are filed under it), and the repository subpath of a network share
// within its root, which keeps that key stable across drive letters and mount folders and
// refuses paths that escape their root.
//
// The identity key is "qs-destination-v2:", the kind name, ":" and the BLAKE3 digest (lower-case
// hexadecimal) of a small canonical JSON document built from a chosen few members of the
// destination, each normalised in a fixed way; labels, policies and settings that do not say
// where the data lives have no influence on it.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "destination_kind/destination.h"

namespace qs::destination_kind::verification_identity {

inline constexpr std::string_view k_key_prefix = "qs-destination-v2:";

// A subpath (none when the repository is the root itself), or the refusal's message.
struct SubpathResult {
  std::optional<std::string> subpath;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

struct SmbUrl {
  std::string share_root;  // "//host/share"
  std::optional<std::string> subpath;
};

std::string compute_destination_identity_key(const destination_kind::Destination& d);

// The JSON name of a consumer-cloud provider, as the identity document holds it.
std::string_view consumer_cloud_provider_value(destination_kind::ConsumerCloudProvider p);

SubpathResult network_share_verification_identity(
    const destination_kind::NetworkShareDestination& share);
// Trimmed, backslashes as slashes, trailing slashes removed; an absent path gives "".
std::string normalize_share_path(const std::optional<std::string>& path);
SubpathResult subpath_within_root(std::string_view path, std::string_view root);
// The share root and subpath of an SMB URL, or the refusal's message.
std::variant<SmbUrl, std::string> parse_smb_url(std::string_view url);
SubpathResult normalize_repository_subpath(std::string_view subpath);

}  // namespace qs::destination_kind::verification_identity
