/*
 * Checks hub addresses and builds the HTTPS client for them. With a certificate text, the client
 * builder decodes it, turns the bytes into a pinned configuration and builds the client from that;
 * without one it passes no pin. Failures at each stage are wrapped in a message of their own.
 */
#include "status_beacon/hub_client.h"

#include "util/base64.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::status_beacon::hub_client {

engine_error::Result<http::Url> validate_hub_address(std::string_view address,
                                                     std::string_view path) {
  // Measured before trimming, so surrounding blanks count towards the 2,048 bytes.
  if (address.size() > k_max_address_bytes)
    return engine_error::EngineError::message(std::string(msg::address_too_long));
  auto parsed = http::parse_url(util::text::trim(address));
  if (!parsed.ok())
    return engine_error::EngineError::message(
        util::fmt(msg::address_invalid, parsed.error().to_string()));
  http::Url url = std::move(parsed).value();
  if (url.scheme != "https")
    return engine_error::EngineError::message(std::string(msg::https_required));
  // An empty path and "/" both count as a bare origin, while "/x" is refused, because the caller's
  // path replaces whatever stood there.
  if (url.host.empty() || url.has_user || url.has_password || url.has_query || url.has_fragment ||
      !(url.path.empty() || url.path == "/")) {
    return engine_error::EngineError::message(std::string(msg::not_clean_origin));
  }
  // The path field and the full text are set together so that the returned Url agrees with itself.
  url.path = std::string(path);
  url.text = http::origin_with_path(url, path);
  return url;
}

engine_error::Result<std::vector<uint8_t>> decode_pinned_certificate(std::string_view text) {
  // Limits the base64 text, not the decoded bytes: 8,192 characters hold at most 6,144 bytes.
  if (text.size() > k_max_pinned_certificate_bytes) {
    return engine_error::EngineError::message(std::string(msg::certificate_too_long));
  }
  auto decoded = util::base64::decode(util::text::trim(text));
  // The decoder returns a variant; its string alternative is the reason for failure.
  if (auto* fault = std::get_if<std::string>(&decoded)) {
    return engine_error::EngineError::message(util::fmt(msg::certificate_unreadable, *fault));
  }
  return std::get<std::vector<uint8_t>>(std::move(decoded));
}

std::variant<http::PinnedCertificate, std::string> pinned_tls_config(std::vector<uint8_t> der) {
  return http::make_pinned_certificate(std::move(der));
}

engine_error::Result<http::Client> build_hub_client(
    std::chrono::milliseconds request_timeout,
    const std::optional<std::string>& pinned_certificate) {
  if (!pinned_certificate) {
    auto client = http::build_client(request_timeout, std::nullopt);
    if (!client.ok())
      return engine_error::EngineError::message(
          util::fmt(msg::client_failed, client.error().to_string()));
    return client;
  }
  // A certificate text that fails to decode ends the call here. It must not fall back to the
  // unpinned client above, which would trust more than the settings ask for.
  std::vector<uint8_t> der = QS_TRY(decode_pinned_certificate(*pinned_certificate));
  auto config = pinned_tls_config(std::move(der));
  if (auto* fault = std::get_if<std::string>(&config)) {
    return engine_error::EngineError::message(util::fmt(msg::certificate_unusable, *fault));
  }
  auto client = http::build_client(request_timeout, std::get<http::PinnedCertificate>(std::move(config)));
  if (!client.ok())
    return engine_error::EngineError::message(
        util::fmt(msg::pinned_client_failed, client.error().to_string()));
  return client;
}

}  // namespace qs::status_beacon::hub_client
