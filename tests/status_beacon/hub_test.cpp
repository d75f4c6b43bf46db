// The hub address check, the pinned certificate text, and the heartbeat against loopback HTTPS
// servers: the exact request, the pin that refuses every other certificate inside the handshake
// (no request byte reaches such a server), redirects answered but not followed, a hub that hangs
// given up within the time-out, and warning lines that never carry the token or a password.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdio>
#include <thread>

#include "http/https_client.h"
#include "repo_lock/lock_test_support.h"
#include "status_beacon/heartbeat.h"
#include "status_beacon/hub_client.h"
#include "support/scratch_dir.h"
#include "support/tls_server.h"
#include "util/base64.h"

namespace qs::status_beacon {
namespace {

using test::ScopedEnv;
using test::TlsTestServer;

constexpr const char* k_beacon = "{\n  \"beacon\": {},\n  \"sig\": {}\n}";

TEST(HubAddress, AcceptsOnlyACleanHttpsOrigin) {
  struct Case {
    std::string address;
    std::string result;  // the request address, or the error
  } cases[] = {
      {"https://hub.example", "https://hub.example/api/heartbeat"},
      {"https://hub.example/", "https://hub.example/api/heartbeat"},
      {"  https://hub.example:8443 \n", "https://hub.example:8443/api/heartbeat"},
      {"HTTPS://hub.example", "https://hub.example/api/heartbeat"},
      {"http://hub.example", "managed mode requires an https hub address"},
      {"https://user:secret@hub.example",
       std::string(status_beacon::hub_client::msg::not_clean_origin)},
      {"https://hub.example/api", std::string(status_beacon::hub_client::msg::not_clean_origin)},
      {"https://hub.example/?a=b", std::string(status_beacon::hub_client::msg::not_clean_origin)},
      {"https://hub.example/#top", std::string(status_beacon::hub_client::msg::not_clean_origin)},
      {std::string(2030, ' ') + "https://hub.example", "the hub address is unexpectedly long"},
  };
  for (const auto& c : cases) {
    auto url = status_beacon::hub_client::validate_hub_address(c.address, "/api/heartbeat");
    EXPECT_EQ(url.ok() ? url->text : url.error().to_string(), c.result) << c.address;
  }
  auto invalid = status_beacon::hub_client::validate_hub_address("not a url", "/api/heartbeat");
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().to_string().starts_with("the hub address is invalid: "));
}

TEST(HubAddress, PinnedCertificateTextIsDecodedStrictly) {
  EXPECT_EQ(*status_beacon::hub_client::decode_pinned_certificate("  AAEC\n"),
            (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(status_beacon::hub_client::decode_pinned_certificate(std::string(8193, 'A'))
                .error()
                .to_string(),
            "the pinned hub certificate is unexpectedly long");
  EXPECT_EQ(status_beacon::hub_client::decode_pinned_certificate("AAEC\nAAEC").error().to_string(),
            "the pinned hub certificate is unreadable: invalid symbol at 4");
  auto unusable =
      status_beacon::hub_client::build_hub_client(std::chrono::seconds(5), std::string("AAEC"));
  ASSERT_FALSE(unusable.ok());
  EXPECT_TRUE(unusable.error().to_string().starts_with(
      "the certificate for this hub is not usable as a server certificate: "));
}

// The address shown in a warning line: every form of user information the URL parser reads,
// whatever the slashes after the scheme, loses it as written; a text it refuses loses
// everything up to its last '@'; an address without credentials is shown as it stands.
TEST(HubAddress, ShownWithoutCredentialsInEveryForm) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"https://hub.test", "https://hub.test"},
      {"https://hub.test:8443/a@b?c@d#e@f", "https://hub.test:8443/a@b?c@d#e@f"},
      {"https://me:1/w@hub.test", "https://me:1/w@hub.test"},  // host "me", port 1: no user
      {"not a url", "not a url"},
      {"https://me:pw@hub.test", "https://hub.test"},
      {"https:/me:pw@hub.test", "https:/hub.test"},
      {"https:me:pw@hub.test", "https:hub.test"},
      {"https:///me:pw@hub.test", "https:///hub.test"},
      {"https:////me:pw@hub.test/x", "https:////hub.test/x"},
      {"https:\\\\me:pw@hub.test", "https:\\\\hub.test"},
      {"HTTPS://ME:PW@hub.test:8443/x?y#z", "HTTPS://hub.test:8443/x?y#z"},
      {"https://me@hub.test", "https://hub.test"},
      {"https://:pw@hub.test", "https://hub.test"},
      {"https://me;x:pw@hub.test", "https://hub.test"},
      {"https://me:p@pw@hub.test/", "https://hub.test/"},
      {"https://me:p/pw@hub.test", "https://hub.test"},
      {"https://me:p#pw@hub.test", "https://hub.test"},
      {"https://me:p?pw@hub.test", "https://hub.test"},
      {"me:pw@hub.test", "hub.test"},
      {" https://me:pw@hub.test", "hub.test"},
      {"ftp://me:pw@hub.test", "hub.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::without_userinfo(c.address), c.shown) << c.address;
}

TEST(HubSettings, AreTrimmedAndLoseTrailingSlashes) {
  StatusBeaconHubSettings s{" https://hub.example// ", "\ttoken ", " cert "};
  StatusBeaconHubSettings n = normalize_hub_settings(s);
  EXPECT_EQ(n.url, "https://hub.example");
  EXPECT_EQ(n.token, "token");
  EXPECT_EQ(n.hub_tls_cert_der_b64, "cert");
}

// Time-outs no handshake on a loaded machine comes near, in place of the product's 2 and 5
// seconds: the tests that use them decide on what the server presents, not on speed.
constexpr std::chrono::seconds k_generous_timeout{60};

// A hub on the loopback interface under the name "hub.test", reached through the client's route.
struct LoopbackHub {
  test::TestCertificate pinned;
  TlsTestServer server;
  LoopbackHub(const test::TestCertificate& presented, const test::TestCertificate& pin, std::string response,
              TlsTestServer::Mode mode = TlsTestServer::Mode::respond, std::string ca_pem = "",
              std::chrono::milliseconds request_timeout = k_generous_timeout)
      : pinned(pin), server(presented, std::move(response), mode) {
    http::set_test_route(http::TestRoute{{"hub.test:" + std::to_string(server.port()) + ":127.0.0.1:" +
                                              std::to_string(server.port()),
                                          "other.test:" + std::to_string(server.port()) + ":127.0.0.1:" +
                                              std::to_string(server.port())},
                                         std::move(ca_pem), k_generous_timeout, request_timeout});
  }
  ~LoopbackHub() { http::set_test_route(std::nullopt); }
  std::string origin(const char* host = "hub.test") const {
    return std::string("https://") + host + ":" + std::to_string(server.port());
  }
  StatusBeaconHubSettings settings(const std::string& url) const {
    return {url, "tok-1", util::base64::encode(pinned.der)};
  }
};

std::string expected_heartbeat(uint16_t port, const std::string& path = "/api/heartbeat") {
  const std::string body = k_beacon;
  return "POST " + path + " HTTP/1.1\r\nHost: hub.test:" + std::to_string(port) +
         "\r\nAuthorization: Bearer tok-1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HubHeartbeat, APinnedHubReceivesTheExactRequest) {
  auto key = test::make_test_key();
  auto pinned = test::make_self_signed_certificate(key, "hub.test", 1);
  LoopbackHub hub(pinned, pinned, TlsTestServer::response_with_status(200));
  auto posted = post_hub_heartbeat(hub.settings(hub.origin()), k_beacon);
  ASSERT_TRUE(posted.ok()) << posted.error().to_string();
  auto got = hub.server.wait_for(1, k_generous_timeout);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].alpn, "http/1.1");
  EXPECT_EQ(got[0].bytes, expected_heartbeat(hub.server.port()));
}

TEST(HubHeartbeat, APinnedConnectionRefusesEveryOtherCertificateBeforeSendingAByte) {
  auto key = test::make_test_key();
  auto pinned = test::make_self_signed_certificate(key, "hub.test", 1);
  auto same_but_serial = test::make_self_signed_certificate(key, "hub.test", 2);
  auto issued_by_pin = test::make_issued_certificate(pinned, "hub.test", 3);
  for (const auto* presented : {&same_but_serial, &issued_by_pin}) {
    LoopbackHub hub(*presented, pinned, TlsTestServer::response_with_status(200));
    auto posted = post_hub_heartbeat(hub.settings(hub.origin()), k_beacon);
    ASSERT_FALSE(posted.ok());
    EXPECT_TRUE(posted.error().to_string().starts_with("the hub could not be reached: ")) << posted.error().to_string();
    auto got = hub.server.wait_for(1, k_generous_timeout);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].handshake_completed);
    EXPECT_EQ(got[0].bytes, "");
  }
  // The pinned certificate itself, but presented for another host name: the standard checks
  // still refuse it.
  LoopbackHub hub(pinned, pinned, TlsTestServer::response_with_status(200));
  auto posted = post_hub_heartbeat(hub.settings(hub.origin("other.test")), k_beacon);
  ASSERT_FALSE(posted.ok());
  auto got = hub.server.wait_for(1, k_generous_timeout);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, "");
}

// The name under which OpenSSL looks a certificate up in a certificate folder.
std::string hashed_name(const test::TestCertificate& certificate) {
  const unsigned char* p = certificate.der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificate.der.size()));
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  return name;
}

// A pin is a self-signed certificate that serves as its own and only trust anchor: a pinned
// certificate an authority issued is refused even when the server presents exactly it, and an
// authority the system trusts (here through OpenSSL's certificate file and folder variables)
// lends nothing to a pinned connection.
TEST(HubHeartbeat, APinIsItsOwnOnlyAnchorWhateverTheSystemTrusts) {
  test::ScratchDir scratch;
  auto authority = test::make_self_signed_certificate(test::make_test_key(), "authority.test", 1);
  auto issued = test::make_issued_certificate(authority, "hub.test", 2);
  auto self_signed = test::make_self_signed_certificate(test::make_test_key(), "hub.test", 3);
  scratch.write("system.pem", authority.pem);
  scratch.write("certs/" + hashed_name(authority), authority.pem);
  struct Case {
    const char* what;
    const test::TestCertificate& presented;
    const test::TestCertificate& pin;
  } cases[] = {
      {"the issued certificate pinned and presented", issued, issued},
      {"an issued certificate presented to a self-signed pin", issued, self_signed},
  };
  for (bool system_trusts_authority : {false, true}) {
    std::optional<std::string> file, folder;
    if (system_trusts_authority) {
      file = (scratch / "system.pem").string();
      folder = (scratch / "certs").string();
    }
    ScopedEnv file_env{"SSL_CERT_FILE", file};
    ScopedEnv folder_env{"SSL_CERT_DIR", folder};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (system_trusts_authority ? ", authority trusted by the system" : ""));
      LoopbackHub hub(c.presented, c.pin, TlsTestServer::response_with_status(200));
      auto posted = post_hub_heartbeat(hub.settings(hub.origin()), k_beacon);
      ASSERT_FALSE(posted.ok());
      EXPECT_TRUE(posted.error().to_string().starts_with("the hub could not be reached: "))
          << posted.error().to_string();
      auto got = hub.server.wait_for(1, k_generous_timeout);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_FALSE(got[0].handshake_completed);
      EXPECT_EQ(got[0].bytes, "");
    }
  }
}

TEST(HubHeartbeat, StatusesRedirectsAndAddressesAreJudged) {
  auto key = test::make_test_key();
  auto pinned = test::make_self_signed_certificate(key, "hub.test", 1);
  for (int status : {401, 302}) {
    LoopbackHub hub(pinned, pinned,
                    TlsTestServer::response_with_status(status, "Location: https://hub.test/elsewhere\r\n"));
    auto posted = post_hub_heartbeat(hub.settings(hub.origin()), k_beacon);
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error().to_string(), "the hub rejected the heartbeat: HTTP " + std::to_string(status));
    // The one request arrives; no second one (a followed redirect) follows it.
    EXPECT_EQ(hub.server.wait_for(1, k_generous_timeout).size(), 1u);
    EXPECT_EQ(hub.server.wait_for(2, std::chrono::milliseconds(300)).size(), 1u);
  }
  LoopbackHub hub(pinned, pinned, TlsTestServer::response_with_status(200));
  // With a pin, the address must be a clean origin; without one, a path prefix is kept.
  EXPECT_EQ(post_hub_heartbeat(hub.settings(hub.origin() + "/prefix"), k_beacon).error().to_string(),
            std::string(status_beacon::hub_client::msg::not_clean_origin));
  for (const std::string& pin : {util::base64::encode(pinned.der), std::string()}) {
    StatusBeaconHubSettings http_hub{"http://hub.test", "tok-1", pin};
    EXPECT_EQ(post_hub_heartbeat(http_hub, k_beacon).error().to_string(),
              "managed mode requires an https hub address");
    StatusBeaconHubSettings long_hub{"https://hub.test/" + std::string(2040, 'a'), "tok-1", pin};
    EXPECT_EQ(post_hub_heartbeat(long_hub, k_beacon).error().to_string(), "the hub address is unexpectedly long");
    StatusBeaconHubSettings user_hub{"https://me:pw@hub.test", "tok-1", pin};
    auto refused = post_hub_heartbeat(user_hub, k_beacon);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string().find("pw"), std::string::npos);
  }
  EXPECT_TRUE(hub.server.received().empty());
}

TEST(HubHeartbeat, AnUnpinnedHubIsVerifiedAgainstTheTrustStoreAndKeepsItsPathPrefix) {
  auto key = test::make_test_key();
  auto certificate = test::make_self_signed_certificate(key, "hub.test", 1);
  LoopbackHub hub(certificate, certificate, TlsTestServer::response_with_status(204), TlsTestServer::Mode::respond,
                  certificate.pem);
  StatusBeaconHubSettings settings{hub.origin() + "/prefix", "tok-1", ""};
  ASSERT_TRUE(post_hub_heartbeat(settings, k_beacon).ok());
  auto got = hub.server.wait_for(1, k_generous_timeout);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, expected_heartbeat(hub.server.port(), "/prefix/api/heartbeat"));
}

TEST(HubHeartbeat, AHubThatHangsIsGivenUpWithinItsTimeOut) {
  auto key = test::make_test_key();
  auto pinned = test::make_self_signed_certificate(key, "hub.test", 1);
  const std::chrono::milliseconds timeout{1000};
  LoopbackHub hub(pinned, pinned, "", TlsTestServer::Mode::hang, "", timeout);
  auto started = std::chrono::steady_clock::now();
  auto posted = post_hub_heartbeat(hub.settings(hub.origin()), k_beacon);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(posted.ok());
  EXPECT_TRUE(posted.error().to_string().starts_with("the hub could not be reached: ")) << posted.error().to_string();
  // Given up by the request's own time-out: not before it, and long before the connection's
  // generous one (the only other bound) could have ended the wait.
  EXPECT_GE(took, timeout - std::chrono::milliseconds(50));
  EXPECT_LT(took, k_generous_timeout / 2);
}

TEST(HubHeartbeat, TheWarningLineNamesTheHubWithoutSecrets) {
  test::ScratchDir scratch;
  ScopedEnv env{"QUORRELSTONE_APP_DATA_DIR", (scratch / "appdata").string()};
  auto key = test::make_test_key();
  auto pinned = test::make_self_signed_certificate(key, "hub.test", 1);
  LoopbackHub hub(pinned, pinned, TlsTestServer::response_with_status(401));
  struct Case {
    std::string hub_json;
    std::string line;
  } cases[] = {
      {R"({"url": ")" + hub.origin() + R"(/", "token": " tok-1 ", "hub_tls_cert_der_b64": ")" +
           util::base64::encode(pinned.der) + "\"}",
       "[status-beacon] heartbeat to the hub at " + hub.origin() + " failed: the hub rejected the heartbeat: HTTP 401\n"},
      {R"({"url": "https://me:tok-1@hub.test", "token": "tok-1", "hub_tls_cert_der_b64": ""})",
       "[status-beacon] heartbeat to the hub at https://hub.test failed: "
       "the hub address must not carry a user name or password\n"},
      {R"({"url": "https:/me:pw@hub.test", "token": "tok-1", "hub_tls_cert_der_b64": ""})",
       "[status-beacon] heartbeat to the hub at https:/hub.test failed: "
       "the hub address must not carry a user name or password\n"},
      {R"({"url": "https://hub.test", "token": "  ", "hub_tls_cert_der_b64": ""})", ""},
      {R"({"url": " ", "token": "tok-1", "hub_tls_cert_der_b64": ""})", ""},
  };
  for (const auto& c : cases) {
    scratch.write("appdata/settings.json", R"({"status_beacon_hub": )" + c.hub_json + "}");
    testing::internal::CaptureStderr();
    send_hub_heartbeat(k_beacon);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, c.line);
  }
  // An address the parser refuses still loses its credentials.
  scratch.write("appdata/settings.json",
                R"({"status_beacon_hub": {"url": "https:me:pw@hub.test", "token": "tok-1", "hub_tls_cert_der_b64": ""}})");
  testing::internal::CaptureStderr();
  send_hub_heartbeat(k_beacon);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("[status-beacon] heartbeat to the hub at https:hub.test failed: ")) << line;
  EXPECT_EQ(line.find("pw"), std::string::npos) << line;
}

}  // namespace
}  // namespace qs::status_beacon
