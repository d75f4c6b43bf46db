// hub_client: what talks to a management hub safely: the check that turns a configured hub
// address into a request address, and the builder of the hub's HTTPS client, which trusts the
// system's certificate store or, when the settings carry the hub's certificate, exactly that one
// certificate as the hub's leaf (see http/https_client.h for how the pin is enforced).
// No shared state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "http/https_client.h"

namespace qs::status_beacon::hub_client {

inline constexpr size_t k_max_address_bytes = 2048;
inline constexpr size_t k_max_pinned_certificate_bytes = 8192;

namespace msg {
inline constexpr std::string_view address_too_long = "the hub address is unexpectedly long";
inline constexpr std::string_view address_invalid = "the hub address is invalid: {}";
inline constexpr std::string_view https_required = "managed mode requires an https hub address";
inline constexpr std::string_view not_clean_origin =
    "the hub address must be a clean https origin without credentials, path, query, or fragment";
inline constexpr std::string_view client_failed = "could not build the hub client: {}";
inline constexpr std::string_view pinned_client_failed = "could not build the exact-pin hub client: {}";
inline constexpr std::string_view certificate_unusable =
    "the certificate for this hub is not usable as a server certificate: {}";
inline constexpr std::string_view certificate_too_long = "the pinned hub certificate is unexpectedly long";
inline constexpr std::string_view certificate_unreadable = "the pinned hub certificate is unreadable: {}";
}  // namespace msg

// The clean https origin of `address` followed by `path`.
[[nodiscard]] engine_error::Result<http::Url> validate_hub_address(std::string_view address,
                                                                   std::string_view path);

// The DER bytes of a pinned certificate text (standard base64, trimmed at both ends).
[[nodiscard]] engine_error::Result<std::vector<uint8_t>> decode_pinned_certificate(
    std::string_view text);

// The pinned trust configuration of these DER bytes, or the TLS library's error text.
std::variant<http::PinnedCertificate, std::string> pinned_tls_config(std::vector<uint8_t> der);

// A client for one request to the hub, pinned when a certificate text is given.
[[nodiscard]] engine_error::Result<http::Client> build_hub_client(
    std::chrono::milliseconds request_timeout,
    const std::optional<std::string>& pinned_certificate);

}  // namespace qs::status_beacon::hub_client
