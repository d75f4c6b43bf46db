// Telemetry: which events are due under which settings, their exact JSON, and their delivery to
// a loopback HTTPS server standing in for the fixed endpoint (through the HTTP client's test
// route), including an in-process restore that sends its event exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http/https_client.h"
#include "repo_lock/lock_test_support.h"
#include "restore/restore_driver.h"
#include "support/restore_fixture.h"
#include "support/scratch_dir.h"
#include "support/tls_server.h"
#include "telemetry/telemetry.h"

namespace qs::telemetry {
namespace {

using test::ScopedEnv;

// The same name goes into the test certificate and the route, so the name the client connects to
// is the one the certificate was made for.
constexpr const char* k_host = "telemetry.quorrelstone.com";
// In place of the product's time-outs, so that a slow handshake on a loaded machine completes.
constexpr std::chrono::seconds k_generous_timeout{60};

// Polls for up to 6000 × 10 ms, about a minute. Call it while the endpoint still exists, since a
// background sender may still need the route and the server. A fatal failure in here leaves just
// this helper; the calling test goes on.
void wait_for_senders() {
  for (int i = 0; i < 6000 && http::senders_in_flight() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(http::senders_in_flight(), 0u);
}

// The fixed endpoint's name routed to a loopback server that holds a certificate for it.
struct LoopbackEndpoint {
  // Declared before the server, because the server is constructed from it and members are
  // initialised in the order of their declaration.
  test::TestCertificate certificate =
      test::make_self_signed_certificate(test::make_test_key(), k_host, 1);
  test::TlsTestServer server;
  explicit LoopbackEndpoint(int status = 204) : server(certificate, test::TlsTestServer::response_with_status(status)) {
    http::set_test_route(http::TestRoute{{std::string(k_host) + ":443:127.0.0.1:" + std::to_string(server.port())},
                                         certificate.pem, k_generous_timeout, k_generous_timeout});
  }
  // The destructor's body runs before the members are destroyed, so the route is gone before the
  // server it points to.
  ~LoopbackEndpoint() { http::set_test_route(std::nullopt); }
};

// The whole request is spelled out byte for byte, so an additional header, a changed order or a
// different Content-Length fails the comparison.
std::string expected_request(const std::string& body) {
  return "POST /event HTTP/1.1\r\nHost: telemetry.quorrelstone.com\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// This is the event for install id "abc-123" without a category. The error_category member is then
// left out altogether, not written as null. Tests that compare with this text must use that id.
const std::string k_restore_json =
    R"({"schema":"com.quorrelstone.telemetry.v2","install_id":"abc-123","app_version":"1.0.23","os":"windows",)"
    R"("arch":"x86_64","event":"restore_completed","feature":"restore","outcome":"success"})";

TEST(TelemetryEvent, IsDueOnlyWithConsentAValidInstallIdAndAValidCategory) {
  const TelemetryGate on{true, "abc-123"};
  // 64 characters is the longest install id accepted; the table also tries 65.
  const std::string id64(64, 'a');
  // The ids accepted here use letters, digits, ".", "_" and "-"; a space, a slash or a newline
  // anywhere makes the event not due. A failure needs a category and it must be a known one:
  // "disk_full" is well formed and still refused. verify_completed takes a category it doesn't
  // know, up to 48 characters, but not an empty one.
  struct Case {
    TelemetryGate gate;
    TelemetryEventKind kind;
    std::optional<std::string> category;
    bool due;
  } cases[] = {
      {on, TelemetryEventKind::restore_completed, std::nullopt, true},
      {{false, "abc-123"}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, std::nullopt}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, ""}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, id64}, TelemetryEventKind::restore_completed, std::nullopt, true},
      {{true, id64 + "a"}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, "abc 123"}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, "abc/123"}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, "abc-123\n"}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, " abc"}, TelemetryEventKind::restore_completed, std::nullopt, false},
      {{true, "A.b_c-9"}, TelemetryEventKind::app_open, std::nullopt, true},
      {on, TelemetryEventKind::failure, std::nullopt, false},
      {on, TelemetryEventKind::failure, "disk_full", false},
      {on, TelemetryEventKind::failure, "restore_failed", true},
      {on, TelemetryEventKind::verify_completed, std::string(48, 'x'), true},
      {on, TelemetryEventKind::verify_completed, std::string(49, 'x'), false},
      {on, TelemetryEventKind::verify_completed, "", false},
      {on, TelemetryEventKind::verify_completed, "bad category", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_event(c.gate, c.kind, c.category).has_value(), c.due)
        << c.gate.install_id.value_or("<none>") << " / " << c.category.value_or("<none>");
  }
}

TEST(TelemetryEvent, EachKindFixesItsTexts) {
  const TelemetryGate on{true, "id"};
  // The expected event lists install id, event text, category, feature and outcome. For a failure
  // the event text is "error" and the feature follows from the category, so "backup_failed" gives
  // "file_history". A verify_completed event keeps the outcome "success" even with the category
  // "verify_failed".
  struct Case {
    TelemetryEventKind kind;
    std::optional<std::string> category;
    TelemetryEvent event;
  } cases[] = {
      {TelemetryEventKind::app_open, std::nullopt, {"id", "app_open", std::nullopt, "app", "success"}},
      {TelemetryEventKind::backup_completed, std::nullopt,
       {"id", "backup_completed", std::nullopt, "file_history", "success"}},
      {TelemetryEventKind::restore_completed, std::nullopt,
       {"id", "restore_completed", std::nullopt, "restore", "success"}},
      {TelemetryEventKind::verify_completed, "verify_failed",
       {"id", "verify_completed", "verify_failed", "verify", "success"}},
      {TelemetryEventKind::image_capture_completed, std::nullopt,
       {"id", "image_capture_completed", std::nullopt, "image_capture", "success"}},
      {TelemetryEventKind::failure, "backup_failed", {"id", "error", "backup_failed", "file_history", "failure"}},
      {TelemetryEventKind::failure, "restore_failed", {"id", "error", "restore_failed", "restore", "failure"}},
      {TelemetryEventKind::failure, "verify_failed", {"id", "error", "verify_failed", "verify", "failure"}},
      {TelemetryEventKind::failure, "image_capture_failed",
       {"id", "error", "image_capture_failed", "image_capture", "failure"}},
  };
  for (const auto& c : cases) {
    auto event = build_event(on, c.kind, c.category);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, c.event) << c.event.event;
  }
  EXPECT_EQ(serialize_event(*build_event({true, "abc-123"}, TelemetryEventKind::restore_completed, std::nullopt)),
            k_restore_json);
  // With a category set, error_category appears between event and feature; the other members keep
  // their places.
  EXPECT_EQ(serialize_event(*build_event(on, TelemetryEventKind::failure, "restore_failed")),
            R"({"schema":"com.quorrelstone.telemetry.v2","install_id":"id","app_version":"1.0.23","os":"windows",)"
            R"("arch":"x86_64","event":"error","error_category":"restore_failed","feature":"restore","outcome":"failure"})");
}

TEST(TelemetryPost, SendsExactlyTheEventOverHttp11AndJudgesTheStatus) {
  auto event = *build_event({true, "abc-123"}, TelemetryEventKind::restore_completed, std::nullopt);
  {
    LoopbackEndpoint endpoint(204);
    // post_event returns the outcome to its caller directly, so no wait for background senders is
    // needed in this test.
    ASSERT_TRUE(post_event(k_endpoint, event).ok());
    auto got = endpoint.server.wait_for(1, k_generous_timeout);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].handshake_completed);
    // The protocol agreed in the TLS handshake is checked apart from the request line, which
    // states its version independently.
    EXPECT_EQ(got[0].alpn, "http/1.1");
    EXPECT_EQ(got[0].bytes, expected_request(k_restore_json));
  }
  {
    LoopbackEndpoint endpoint(500);
    auto posted = post_event(k_endpoint, event);
    ASSERT_FALSE(posted.ok());
    // The status becomes part of the error text, which the background sender later prints after
    // its own prefix.
    EXPECT_EQ(posted.error().to_string(), "telemetry endpoint returned HTTP 500");
  }
  {
    // A redirect is answered, not followed.
    test::TestCertificate cert = test::make_self_signed_certificate(test::make_test_key(), k_host, 1);
    // Built by hand because LoopbackEndpoint takes a bare status, while a redirect needs its
    // Location header too.
    test::TlsTestServer server(cert, test::TlsTestServer::response_with_status(302, "Location: https://example.invalid/\r\n"));
    http::set_test_route(http::TestRoute{{std::string(k_host) + ":443:127.0.0.1:" + std::to_string(server.port())},
                                         cert.pem, k_generous_timeout, k_generous_timeout});
    auto posted = post_event(k_endpoint, event);
    // Cleared before the assertions: a fatal one returns from the test and would leave the route
    // set for the tests that follow.
    http::set_test_route(std::nullopt);
    ASSERT_FALSE(posted.ok());
    // The error names 302 itself, so the first response was judged as the final one.
    EXPECT_EQ(posted.error().to_string(), "telemetry endpoint returned HTTP 302");
    EXPECT_EQ(server.wait_for(1, k_generous_timeout).size(), 1u);
  }
  {
    // Nothing listens: unreachable, with the client's own text after the prefix.
    uint16_t port = 0;
    {
      // The server lives in an inner scope just long enough to obtain a port. After the scope ends
      // the port number is still known, but the server behind it is gone.
      test::TestCertificate cert = test::make_self_signed_certificate(test::make_test_key(), k_host, 1);
      test::TlsTestServer closed(cert, "");
      port = closed.port();
    }
    // No certificate is given, since the connection fails before any handshake, and the time-outs
    // are left at their defaults.
    http::set_test_route(http::TestRoute{{std::string(k_host) + ":443:127.0.0.1:" + std::to_string(port)}, ""});
    auto posted = post_event(k_endpoint, event);
    http::set_test_route(std::nullopt);
    ASSERT_FALSE(posted.ok());
    // Only the prefix is compared; the remainder is the HTTP client's text and may differ between
    // systems.
    EXPECT_TRUE(posted.error().to_string().starts_with("telemetry endpoint unreachable: ")) << posted.error().to_string();
  }
}

// An application data folder whose settings say what the test needs.
struct TelemetrySettingsFolder {
  // Must come before env, whose value is built from it.
  test::ScratchDir scratch;
  ScopedEnv env{"QUORRELSTONE_APP_DATA_DIR", (scratch / "appdata").string()};
  // A test that never calls this runs without a settings file, which is a case of its own in the
  // tables below.
  void write_settings(const std::string& json) const { scratch.write("appdata/settings.json", json); }
};

TEST(TelemetrySend, FollowsTheSettingsAndReportsAFailedSendOnOneLine) {
  // An unknown member such as "other" does no harm. The value "Full" for status_beacon stops the
  // event although the telemetry part is good, so a bad value elsewhere counts too. The sixth text
  // lacks its last closing brace and doesn't parse; the final case has no file at all.
  struct Case {
    std::optional<std::string> settings;
    bool sent;
  } cases[] = {
      {R"({"telemetry": {"enabled": true, "install_id": "abc-123"}, "other": [1, 2]})", true},
      {R"({"telemetry": {"enabled": false, "install_id": "abc-123"}})", false},
      {R"({"telemetry": {"enabled": true}})", false},
      {R"({"telemetry": {"enabled": true, "install_id": "a/b"}})", false},
      {R"({"telemetry": {"enabled": true, "install_id": "abc-123"}, "status_beacon": "Full"})", false},
      {R"({"telemetry": {"enabled": true, "install_id": "abc-123"})", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    TelemetrySettingsFolder app;
    if (c.settings) app.write_settings(*c.settings);
    // The endpoint runs for the unsent cases as well, so that an event sent by mistake is recorded
    // here and fails the count.
    LoopbackEndpoint endpoint(204);
    send_event_in_background(TelemetryEventKind::restore_completed, std::nullopt);
    // The count of zero means something only once the senders have finished; before that, an event
    // could still be on its way.
    wait_for_senders();
    auto got = endpoint.server.wait_for(c.sent ? 1u : 0u, k_generous_timeout);
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u) << c.settings.value_or("<none>");
    if (c.sent) {
      EXPECT_EQ(got[0].bytes, expected_request(k_restore_json));
    }
  }
  TelemetrySettingsFolder app;
  app.write_settings(R"({"telemetry": {"enabled": true, "install_id": "abc-123"}})");
  LoopbackEndpoint endpoint(500);
  // Capturing starts before the send and is read after the wait, because the message is printed in
  // the background. A failed send has no other visible result here, as the call returns nothing
  // that is checked.
  testing::internal::CaptureStderr();
  send_event_in_background(TelemetryEventKind::restore_completed, std::nullopt);
  wait_for_senders();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[telemetry] event send failed: telemetry endpoint returned HTTP 500\n");
}

TEST(TelemetrySend, ACompletedRestoreSendsItsEventOnce) {
  // The number is the count of events expected, given to the server's wait as well as to the
  // comparison.
  struct Case {
    std::optional<std::string> settings;
    size_t events;
  } cases[] = {
      {R"({"telemetry": {"enabled": true, "install_id": "abc-123"}})", 1},
      {R"({"telemetry": {"enabled": false, "install_id": "abc-123"}})", 0},
      {R"({"telemetry": {"enabled": true, "install_id": "abc 123"}})", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    TelemetrySettingsFolder app;
    if (c.settings) app.write_settings(*c.settings);
    LoopbackEndpoint endpoint(204);
    // The repository and the restore target share the scratch folder with the application data,
    // each in a subfolder of its own.
    test::RestoreFixture fixture(app.scratch / "repo", test::RepoFlavour::plain, {{"a.txt", {"alpha"}}});
    restore_reader::RestoreReader reader = fixture.open();
    restore::RestoreOptions options;
    // The test makes no telemetry call itself: the event has to come from the restore. The
    // settings and the route must therefore be in place before this point.
    auto report = restore::run_restore({.repository = reader,
                                        .snapshot = fixture.snapshot(),
                                        .entries = std::make_unique<restore_entries::LoadedEntries>(fixture.snapshot()),
                                        .selection = restore::paths::ResolvedSelection(
                                            std::vector<restore::RestoreSelectionItem>{}),
                                        .target = app.scratch / "out",
                                        .options = options});
    // Required in every case, so a refused or missing telemetry setting must not make the restore
    // fail.
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    // The restore can return while its event is still being sent, so the count has to wait.
    wait_for_senders();
    auto got = endpoint.server.wait_for(c.events, k_generous_timeout);
    ASSERT_EQ(got.size(), c.events) << c.settings.value_or("<none>");
    if (c.events == 1) {
      EXPECT_EQ(got[0].bytes, expected_request(k_restore_json));
    }
  }
}

}  // namespace
}  // namespace qs::telemetry
