// Identifier slug characters, storage budget records, and remote SSH sources.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "destination_kind/remote_ssh.h"
#include "destination_kind/settings_ids.h"
#include "destination_kind/storage_budget.h"
#include "file_history/plan_sources.h"

namespace qs {
namespace {

TEST(SlugChars, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Scheduled Clone", "Scheduled-Clone"},
      {"a  b", "a--b"},
      {".x.", "-x-"},
      {"-x_", "-x_"},
      {"@[`{/:", "------"},
      {"AZaz09", "AZaz09"},
      {"\t\n\x7f", "---"},
      {"caf\xc3\xa9", "caf-"},
      {"cafe\xcc\x81", "cafe-"},
      {"\xc3\x81\xc3\xa1", "--"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "--"},
  };
  for (const auto& c : cases) {
    std::string out;
    destination_kind::settings_ids::push_slug_chars(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string nul_out;
  destination_kind::settings_ids::push_slug_chars(std::string_view("\0", 1), nul_out);
  EXPECT_EQ(nul_out, "-");
  std::string out = "ab";
  destination_kind::settings_ids::push_slug_chars("c d", out);
  EXPECT_EQ(out, "abc-d");
}

namespace sb = destination_kind::storage_budget;

std::string budget_round_trip(std::string_view text) {
  json::Reader r(text);
  auto p = sb::deserialize_storage_budget_policy(r);
  if (!p.ok()) return "error: " + p.error().json_error()->description;
  json::Writer w;
  sb::serialize_policy(w, *p);
  return w.take();
}

constexpr const char* kRequired =
    R"("enabled":true,"minimum_restore_points_per_definition":3,"preserve_pinned_snapshots":false,"preserve_newest_successful_backup":true,"auto_enforce":"preview_only","warning_threshold_percent":80)";

TEST(StorageBudget, DefaultsAndWriting) {
  json::Writer w;
  sb::serialize_policy(w, sb::default_storage_budget_policy());
  EXPECT_EQ(w.text(),
            R"({"enabled":false,"pricing_profile":{"profile_id":"generic_s3_compatible","storage_gb_month_cents":0,"egress_gb_cents":0},"minimum_restore_points_per_definition":1,"preserve_pinned_snapshots":true,"preserve_newest_successful_backup":true,"auto_enforce":"off","warning_threshold_percent":90})");
  json::Writer pretty(json::Layout::pretty);
  sb::serialize_pricing_profile(pretty, sb::default_pricing_profile());
  EXPECT_EQ(pretty.text(),
            "{\n  \"profile_id\": \"generic_s3_compatible\",\n  \"storage_gb_month_cents\": 0,\n"
            "  \"egress_gb_cents\": 0\n}");
}

TEST(StorageBudget, Reading) {
  const std::string defaults_profile =
      R"("pricing_profile":{"profile_id":"generic_s3_compatible","storage_gb_month_cents":0,"egress_gb_cents":0})";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string("{") + kRequired + R"(,"max_stored_bytes":null,"x":[1]})",
       R"({"enabled":true,)" + defaults_profile +
           R"(,"minimum_restore_points_per_definition":3,"preserve_pinned_snapshots":false,"preserve_newest_successful_backup":true,"auto_enforce":"preview_only","warning_threshold_percent":80})"},
      {std::string("{") + kRequired +
           R"(,"max_monthly_cost_cents":5,"pricing_profile":{"profile_id":"b2","storage_gb_month_cents":1,"egress_gb_cents":2}})",
       R"({"enabled":true,"max_monthly_cost_cents":5,"pricing_profile":{"profile_id":"b2","storage_gb_month_cents":1,"egress_gb_cents":2},"minimum_restore_points_per_definition":3,"preserve_pinned_snapshots":false,"preserve_newest_successful_backup":true,"auto_enforce":"preview_only","warning_threshold_percent":80})"},
      {R"({"enabled":true})", "error: missing field `minimum_restore_points_per_definition`"},
      {R"({"enabled":true,"minimum_restore_points_per_definition":1,"preserve_pinned_snapshots":true,"preserve_newest_successful_backup":true,"auto_enforce":"off"})",
       "error: missing field `warning_threshold_percent`"},
      {std::string("{") + kRequired + R"(,"enabled":false})", "error: duplicate field `enabled`"},
      {std::string("{") + kRequired + R"(,"pricing_profile":{"profile_id":"p"}})",
       "error: missing field `storage_gb_month_cents`"},
      {std::string("{") + kRequired + R"(,"pricing_profile":["p",1]})",
       "error: invalid length 2, expected struct StorageBudgetPricingProfile with 3 elements"},
      {R"({"enabled":true,"minimum_restore_points_per_definition":1,"preserve_pinned_snapshots":true,"preserve_newest_successful_backup":true,"auto_enforce":"off","warning_threshold_percent":256})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"enabled":true,"minimum_restore_points_per_definition":-1,"preserve_pinned_snapshots":true,"preserve_newest_successful_backup":true,"auto_enforce":"off","warning_threshold_percent":2})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"enabled":true,"minimum_restore_points_per_definition":1,"preserve_pinned_snapshots":true,"preserve_newest_successful_backup":true,"auto_enforce":"never","warning_threshold_percent":2})",
       "error: unknown variant `never`, expected one of `off`, `preview_only`, `apply_safe_cleanup`"},
      {R"([true,null,null,{"profile_id":"p","storage_gb_month_cents":1,"egress_gb_cents":2},1,true,true,{"apply_safe_cleanup":null},5])",
       R"({"enabled":true,"pricing_profile":{"profile_id":"p","storage_gb_month_cents":1,"egress_gb_cents":2},"minimum_restore_points_per_definition":1,"preserve_pinned_snapshots":true,"preserve_newest_successful_backup":true,"auto_enforce":"apply_safe_cleanup","warning_threshold_percent":5})"},
      {R"([true,null,null])", "error: invalid length 4, expected struct StorageBudgetPolicy with 9 elements"},
      // The two limits and the pricing profile fall back to their defaults; position 4 is the
      // first one an array may not leave out.
      {R"([true])", "error: invalid length 4, expected struct StorageBudgetPolicy with 9 elements"},
      {R"([true,7])", "error: invalid length 4, expected struct StorageBudgetPolicy with 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(budget_round_trip(c.in), c.want) << c.in;
}

TEST(StorageBudget, Normalisation) {
  struct Case {
    uint32_t points;
    uint8_t percent;
    const char* id;
    uint32_t want_points;
    uint8_t want_percent;
    const char* want_id;
  } cases[] = {
      {0, 0, " ", 1, 1, "generic_s3_compatible"},
      {5000, 150, "  b2 ", 1024, 100, "b2"},
      {1024, 100, "x", 1024, 100, "x"},
      {7, 42, "", 7, 42, "generic_s3_compatible"},
      {1025, 255, "x", 1024, 100, "x"},
      {4294967295u, 90, "x", 1024, 90, "x"},
  };
  for (const auto& c : cases) {
    sb::StorageBudgetPolicy p;
    p.minimum_restore_points_per_definition = c.points;
    p.warning_threshold_percent = c.percent;
    p.pricing_profile.profile_id = c.id;
    p.pricing_profile.storage_gb_month_cents = 9;
    p.max_stored_bytes = 0;
    sb::normalize_policy(p);
    EXPECT_EQ(p.minimum_restore_points_per_definition, c.want_points);
    EXPECT_EQ(p.warning_threshold_percent, c.want_percent);
    EXPECT_EQ(p.pricing_profile.profile_id, c.want_id);
    EXPECT_EQ(p.pricing_profile.storage_gb_month_cents, 9u);
    EXPECT_EQ(p.max_stored_bytes, 0u);
    sb::StorageBudgetPolicy again = p;
    sb::normalize_policy(again);
    EXPECT_EQ(again, p);
  }
}

TEST(RemoteSshSource, NormaliseAndFormat) {
  EXPECT_EQ(destination_kind::remote_ssh::normalize_root_slashes("/srv/backups//"), "/srv/backups");
  EXPECT_EQ(destination_kind::remote_ssh::normalize_root_slashes("///"), "/");
  EXPECT_EQ(destination_kind::remote_ssh::normalize_root_slashes(""), "");
  EXPECT_EQ(destination_kind::remote_ssh::normalize_root_slashes("/a/\\"), "/a/\\");
  EXPECT_EQ(destination_kind::remote_ssh::normalize_root_slashes("/a/ "), "/a/ ");

  destination_kind::remote_ssh::RemoteSshSource blank;
  blank.endpoint = "   ";
  EXPECT_FALSE(destination_kind::remote_ssh::normalize_ssh_source(blank));

  destination_kind::remote_ssh::RemoteSshSource s;
  s.endpoint = " host ";
  s.user = "  ";
  s.key_path = " k ";
  s.root = "/data//";
  auto n = destination_kind::remote_ssh::normalize_ssh_source(s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->endpoint, "host");
  EXPECT_FALSE(n->user);
  EXPECT_EQ(n->key_path, "k");
  EXPECT_EQ(n->root, "/data");

  destination_kind::remote_ssh::RemoteSshSource d;
  d.endpoint = "  ssh://ssh://host ";
  d.root = "/data/";
  EXPECT_EQ(destination_kind::remote_ssh::format_source_uri(d), "sftp://host/data");
  d.profile = destination_kind::RemoteSshProfile::remote_mac;
  d.root = "/";
  EXPECT_EQ(destination_kind::remote_ssh::format_source_uri(d), "remote_mac://host");
  d.endpoint = "sftp://ssh://host";
  EXPECT_EQ(destination_kind::remote_ssh::format_source_uri(d), "remote_mac://ssh://host");
}

TEST(RemoteSshSource, ReadWrite) {
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    destination_kind::remote_ssh::RemoteSshSource s;
    s.endpoint = "h";
    s.user = "u";
    s.known_hosts_strategy = destination_kind::RemoteSshKnownHostsStrategy::accept;
    json::Writer w(layout);
    destination_kind::remote_ssh::write_source(w, s);
    json::Reader r(w.text());
    auto back = file_history::plan_records::deserialize_remote_ssh_source(r);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, s);
  }
  json::Reader missing("[]");
  auto m = file_history::plan_records::deserialize_remote_ssh_source(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().json_error()->description,
            "invalid length 1, expected struct RemoteSshSource with 7 elements");
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

TEST(RemoteSshSource, EnumerationsFromText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"( "remote_mac")", "remote_mac"},
      {R"({"sftp" : null })", "sftp"},
      {R"("scp")", "error: unknown variant `scp`, expected `sftp` or `remote_mac` at line 1 column 5"},
      {R"({"sftp":1})", "error: invalid type: integer `1`, expected unit at line 1 column 9"},
      {"null", "error: expected value at line 1 column 1"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.in);
    auto p = destination_kind::remote_ssh::deserialize_ssh_profile(r);
    std::string got = p.ok() ? std::string(destination_kind::ssh_profile_name(*p))
                             : "error: " + p.error().json_error()->to_string();
    EXPECT_EQ(got, c.want) << c.in;
  }
  json::Reader add(R"({"add":null})");
  auto s = destination_kind::remote_ssh::deserialize_known_hosts_strategy(add);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, destination_kind::RemoteSshKnownHostsStrategy::add);
  EXPECT_EQ(destination_kind::remote_ssh::identify_ssh_field("known_hosts_strategy"), 5u);
  EXPECT_FALSE(destination_kind::remote_ssh::identify_ssh_field("Endpoint"));
}

}  // namespace
}  // namespace qs
