// Reads arbitrary bytes as one destination document and, when the read succeeds, describes,
// identity-keys and writes it. Oracles: the written form in either layout reads back to the
// same destination (a network share's url aside: the writer redacts it once more, so it is
// checked to hold no credential value instead); the identity key has its fixed shape; no
// credential key is followed by anything but the redaction marker in a redacted text.
//
// The same bytes are also redacted as plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "destination_kind/destination.h"
#include "destination_kind/redaction.h"
#include "destination_kind/verification_identity.h"
#include "util/text.h"

namespace {

using namespace qs;

void check(bool ok) {
  if (!ok) std::abort();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void check_redacted(std::string_view out) {
  check(util::text::trim(out) == out);
  static constexpr std::string_view kKeys[] = {"password", "pass", "passwd", "secret", "token"};
  for (std::string_view key : kKeys) {
    for (size_t i = 0; i + key.size() < out.size(); ++i) {
      bool match = out[i + key.size()] == '=';
      for (size_t k = 0; match && k < key.size(); ++k) match = lower(out[i + k]) == key[k];
      if (match)
        check(out.substr(i + key.size() + 1, 10) == destination_kind::redaction::k_redacted);
    }
  }
}

void check_same(const destination_kind::Destination& a, const destination_kind::Destination& b) {
  check(a.value.index() == b.value.index());
  if (const auto* share = std::get_if<destination_kind::NetworkShareDestination>(&a.value)) {
    // Each redaction may take out what an earlier one exposed, so the url is checked for what
    // it must not hold rather than for equality.
    auto got = std::get<destination_kind::NetworkShareDestination>(b.value);
    check_redacted(got.url);
    got.url = share->url;
    check(got == *share);
    return;
  }
  check(a == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_redacted(destination_kind::redaction::redact_credentials(bytes));

  auto d = destination_kind::parse_destination(bytes);
  if (!d.ok()) return 0;
  (void)destination_kind::describe_destination(*d);
  if (const auto* share = std::get_if<destination_kind::NetworkShareDestination>(&d->value)) {
    check_redacted(share->url);
    (void)destination_kind::verification_identity::network_share_verification_identity(*share);
  }
  std::string key = destination_kind::verification_identity::compute_destination_identity_key(*d);
  std::string head = std::string(destination_kind::verification_identity::k_key_prefix) +
                     std::string(destination_kind::kind_name(*d)) + ":";
  check(key.size() == head.size() + 64 && key.compare(0, head.size(), head) == 0 &&
        util::text::is_lower_hex(std::string_view(key).substr(head.size()), 64));
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    auto again = destination_kind::parse_destination(destination_kind::to_json(*d, layout));
    check(again.ok());
    check_same(*d, *again);
  }
  return 0;
}
