// Notification settings and the hub, beacon-hub and app-lock records: defaults, required keys,
// positional forms and the e-mail channel's normalisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/plan/notification_settings.h"

namespace qs::records::notification_settings {
namespace {

// Reduces a read to one comparable string. The description leaves out line and column, so expected
// texts do not depend on where in the document the error sits.
template <class T>
std::string msg(std::string_view doc) {
  auto r = json::parse_document<T>(doc);
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

// Padded strings, blank recipients and a blank credentials reference give the normalisation test
// something to change. The provider and OAuth address are left out to show their defaults, and
// signature is an unknown key that must be skipped.
constexpr const char* kEmail =
    R"({"enabled":true,"on_success":false,"on_failure":true,"smtp_host":" mail ","smtp_port":465,)"
    R"("security":"implicit_tls","username":" u ","from_addr":" f ","to_addrs":[" ann ",""," "],)"
    R"("credentials_ref":"  ","signature":{"x":1}})";

TEST(NotificationSettingsRecords, DefaultsAndRules) {
  auto n = json::parse_document<NotificationSettings>("{}");
  ASSERT_TRUE(n.ok());
  // An empty object has to match a default-constructed record, so the reader's defaults and the
  // struct's initial values must be changed together.
  EXPECT_EQ(*n, NotificationSettings{});
  EXPECT_EQ(n->email.smtp_port, 587);
  auto e = json::parse_document<EmailChannelSettings>(kEmail);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ(e->provider, EmailProvider::smtp);
  EXPECT_FALSE(e->oauth_email);
  struct Case {
    const char* doc;
    const char* expected;
  };
  // A channel may be left out, but once present it needs its required members, and null does not
  // stand for a missing one. For the e-mail channel three or four elements both report length 4:
  // provider at index 3 has a default, so smtp_host at index 4 is the first gap. Ten elements are
  // enough because the last two are optional; a thirteenth is refused. In the array starting with
  // two empty objects, the desktop error comes before the surplus element is reached.
  const Case cases[] = {
      {R"({"desktop":{"enabled":true}})", "missing field `on_success`"},
      {R"({"email":{"enabled":true,"on_success":true,"on_failure":true,"smtp_host":"h","smtp_port":1,)"
       R"("security":"none","username":"u","from_addr":"f"}})", "missing field `to_addrs`"},
      {R"({"notify_via_hub":true,"notify_via_hub":false})", "duplicate field `notify_via_hub`"},
      {R"([[true,false,true],null,false])", "invalid type: null, expected struct EmailChannelSettings"},
      {R"([[true,false,true]])", "ok"},
      {R"([[true,false]])", "invalid length 2, expected struct DesktopChannelSettings with 3 elements"},
      {R"([[true,true,true],[true,true,true]])",
       "invalid length 4, expected struct EmailChannelSettings with 12 elements"},
      {R"([[true,true,true],[true,true,true,"gmail"]])",
       "invalid length 4, expected struct EmailChannelSettings with 12 elements"},
      {R"([[true,true,true],[true,true,true,"smtp","h",25,"none","u","f",[]]])", "ok"},
      {R"([{},{},false,1])", "missing field `enabled`"},
      {R"([[true,true,true],[true,true,true,"smtp","h",25,"none","u","f",[],null,null,1]])",
       "trailing characters"},
      {"null", "invalid type: null, expected struct NotificationSettings"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg<NotificationSettings>(c.doc), c.expected) << c.doc;
  // Ends right after the port's key, so each case supplies the port value, any further members and
  // the closing brace.
  const std::string port = R"({"enabled":true,"on_success":true,"on_failure":true,"smtp_host":"h",)"
                           R"("security":"none","username":"u","from_addr":"f","to_addrs":[],"smtp_port":)";
  // 65536 is one above the largest 16-bit value. A quoted number is not converted.
  EXPECT_EQ(msg<EmailChannelSettings>(port + "65536}"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(msg<EmailChannelSettings>(port + "\"465\"}"), "invalid type: string \"465\", expected u16");
  // The repeated key is reported before its null value is looked at, otherwise this would be a
  // type error.
  EXPECT_EQ(msg<EmailChannelSettings>(port + "465,\"username\":null}"),
            "duplicate field `username`");
  EXPECT_EQ(msg<EmailChannelSettings>(port + "465,\"provider\":\"outlook\"}"),
            "unknown variant `outlook`, expected `smtp` or `gmail`");
  // Returns the element position, or -1 when the name does not match exactly.
  EXPECT_EQ(identify_email_channel_field("credentials_ref"), 11);
  EXPECT_EQ(identify_email_channel_field("Enabled"), -1);
}

TEST(NotificationSettingsRecords, EmailChannelNormalization) {
  NotificationSettings n;
  n.email = *json::parse_document<EmailChannelSettings>(kEmail);
  // The shared document has no OAuth address, so a padded one is set here to see it trimmed.
  n.email.oauth_email = " me@x ";
  auto out = normalize_email_channel(n);
  EXPECT_EQ(out.email.smtp_host, "mail");
  EXPECT_EQ(out.email.username, "u");
  EXPECT_EQ(out.email.from_addr, "f");
  // Entries are trimmed first and dropped if nothing remains, so three recipients become one.
  EXPECT_EQ(out.email.to_addrs, std::vector<std::string>{"ann"});
  // A reference of spaces alone becomes absent, not an empty string.
  EXPECT_FALSE(out.email.credentials_ref);
  EXPECT_EQ(out.email.oauth_email, "me@x");
  EXPECT_EQ(out.email.smtp_port, 465);
  // Normalising twice must change nothing more, so callers may apply it to settings that have
  // already been through it.
  EXPECT_EQ(normalize_email_channel(out), out);
}

TEST(HubAndAppLockRecords, Rules) {
  using records::settings_records::AppLockSettings;
  using records::settings_records::StatusBeaconHubSettings;
  auto hub = json::parse_document<StatusBeaconHubSettings>(R"({"url":" https://hub "})");
  ASSERT_TRUE(hub.ok());
  // Reading keeps the spaces around the address; no trimming happens at this stage.
  EXPECT_EQ(hub->url, " https://hub ");
  EXPECT_EQ(hub->token, "");
  EXPECT_EQ(msg<StatusBeaconHubSettings>("{}"), "ok");
  EXPECT_EQ(msg<StatusBeaconHubSettings>(R"({"url":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(msg<StatusBeaconHubSettings>(R"({"token":"a","token":"b"})"), "duplicate field `token`");
  EXPECT_EQ(msg<StatusBeaconHubSettings>(R"(["a","b","c","d"])"), "trailing characters");
  auto lock = json::parse_document<AppLockSettings>(R"({"enabled":true})");
  ASSERT_TRUE(lock.ok());
  EXPECT_FALSE(lock->updated_at);
  EXPECT_EQ(msg<AppLockSettings>(R"({"updated_at":null})"), "missing field `enabled`");
  // The time stamp may be missing from an object but not from an array, where its place must be
  // filled, if only with null.
  EXPECT_EQ(msg<AppLockSettings>("[true]"),
            "invalid length 1, expected struct AppLockSettings with 2 elements");
  EXPECT_EQ(msg<AppLockSettings>("[true,null]"), "ok");
  EXPECT_EQ(msg<AppLockSettings>("1"), "invalid type: integer `1`, expected struct AppLockSettings");
  EXPECT_EQ(records::settings_records::match_hub_agent_settings_field("poll_seconds"), 6);
  EXPECT_EQ(records::settings_records::match_hub_agent_settings_field("Hub_URL"), -1);
  // Names are compared without trimming, so one trailing space is enough to miss.
  EXPECT_EQ(records::settings_records::match_hub_agent_settings_field("hub_url "), -1);
}

}  // namespace
}  // namespace qs::records::notification_settings
