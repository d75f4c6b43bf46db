// Destination records: the dispatch on "kind", the value-tree rules (last occurrence wins,
// members visited in name order, unknown keys skipped), every kind's record in keyed and
// positional form, and the writers in both layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "destination_kind/destination.h"
#include "destination_kind/destination_records.h"
#include "json/record.h"

namespace qs::destination_kind {
namespace {

// The compact text of the destination read back, or the error message of the read.
std::string round_trip(std::string_view text) {
  auto d = parse_destination(text);
  if (!d.ok()) return "error: " + d.error().json_error()->description;
  return to_json(*d);
}

struct Case {
  const char* in;
  const char* out;  // compact rewrite, or "error: " and the message
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(DestinationRead, DispatchAndLocal) {
  run({
      {R"("D:\\Backups")", R"({"kind":"local","path":"D:\\Backups"})"},
      {R"("")", R"({"kind":"local","path":""})"},
      {R"({"kind":"local","path":"/x","filesystem_id":7})", R"({"kind":"local","path":"/x"})"},
      {R"({"kind":"local","path":"/x","filesystem_id":"fs1","extra":[1]})",
       R"({"kind":"local","path":"/x","filesystem_id":"fs1"})"},
      {R"({"kind":"local"})", "error: local destination missing path"},
      {R"({"kind":"local","path":3})", "error: local destination missing path"},
      {R"({"kind":"local","path":null})", "error: local destination missing path"},
      {R"({"kind":"Local","path":"/x"})", "error: destination missing or unknown `kind`"},
      {R"({"kind":1,"path":"/x"})", "error: destination missing or unknown `kind`"},
      {R"({"path":"/x"})", "error: destination missing or unknown `kind`"},
      {"[]", "error: destination missing or unknown `kind`"},
      {"3", "error: destination missing or unknown `kind`"},
      {"null", "error: destination missing or unknown `kind`"},
      // The later of two "kind" members wins.
      {R"({"kind":"cloud","kind":"local","path":"/p"})", R"({"kind":"local","path":"/p"})"},
      {R"({"kind":"local","path":"/a","path":"/b"})", R"({"kind":"local","path":"/b"})"},
      {R"({"kind":"local","path":"/a"} x)", "error: trailing characters"},
      {R"({"kind":"local","path":)", "error: EOF while parsing a value"},
  });
}

TEST(DestinationRead, NestingLimit) {
  std::string deep = R"({"kind":"local","path":"/x","skip":)" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_EQ(round_trip(deep), R"({"kind":"local","path":"/x"})");
  std::string too_deep = R"({"kind":"local","path":"/x","skip":)" + std::string(127, '[') +
                         std::string(127, ']') + "}";
  EXPECT_EQ(round_trip(too_deep), "error: recursion limit exceeded");
}

TEST(DestinationRead, DiskImage) {
  run({
      {R"({"kind":"disk_image","image_path":"D:\\img.vhdx"})",
       R"({"kind":"disk_image","image_path":"D:\\img.vhdx"})"},
      {R"({"kind":"disk_image","image_path":"i","display_name":null,"unknown":{"a":1}})",
       R"({"kind":"disk_image","image_path":"i"})"},
      {R"({"kind":"disk_image"})", "error: missing field `image_path`"},
      {R"({"kind":"disk_image","image_path":null})",
       "error: invalid type: null, expected a string"},
      {R"({"kind":"disk_image","image_path":"i","mount_policy":"attach_before_use"})",
       R"({"kind":"disk_image","image_path":"i","mount_policy":"attach_before_use"})"},
      {R"({"kind":"disk_image","image_path":"i","mount_policy":{"attach_before_use":null}})",
       R"({"kind":"disk_image","image_path":"i","mount_policy":"attach_before_use"})"},
      {R"({"kind":"disk_image","image_path":"i","mount_policy":"manual","volume_name":"V"})",
       R"({"kind":"disk_image","image_path":"i","volume_name":"V"})"},
      {R"({"kind":"disk_image","mount_policy":"attach_before_use_and_detach_after_scheduled_run","image_path":"i","filesystem_id":"f","mount_path":"m"})",
       R"({"kind":"disk_image","image_path":"i","mount_path":"m","filesystem_id":"f","mount_policy":"attach_before_use_and_detach_after_scheduled_run"})"},
      {R"({"kind":"disk_image","image_path":"i","mount_policy":"Manual"})",
       "error: unknown variant `Manual`, expected one of `manual`, `attach_before_use`, "
       "`attach_before_use_and_detach_after_scheduled_run`"},
      {R"({"kind":"disk_image","image_path":"i","mount_policy":null})",
       "error: invalid type: null, expected enum DiskImageMountPolicy"},
      {R"({"kind":"disk_image","image_path":"i","mount_policy":{}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"kind":"disk_image","image_path":"i","mount_policy":{"manual":1}})",
       "error: invalid type: integer `1`, expected unit"},
  });
}

// The from-value entries read positional arrays too.
template <class T>
std::string from_text(std::string_view text, engine_error::Result<T> (*entry)(const json::Value&)) {
  json::Reader r(text);
  json::Value v;
  EXPECT_TRUE(json::read_value(r, v, json::ObjectKeys::sorted_last_wins)) << text;
  auto rec = entry(v);
  if (!rec.ok()) return "error: " + rec.error().json_error()->description;
  return json::to_json(*rec);
}

TEST(DestinationRecords, PositionalForms) {
  using namespace destination_kind::destination_records;
  struct PCase {
    std::string got;
    const char* want;
  } cases[] = {
      {from_text(R"(["i"])", deserialize_disk_image_destination_value), R"({"image_path":"i"})"},
      {from_text("[]", deserialize_disk_image_destination_value),
       "error: invalid length 0, expected struct DiskImageDestination with 6 elements"},
      {from_text(R"(["i",null,null,null,null,"manual",7])", deserialize_disk_image_destination_value),
       "error: invalid length 7, expected fewer elements in array"},
      {from_text("3", deserialize_disk_image_destination_value),
       "error: invalid type: integer `3`, expected struct DiskImageDestination"},
      {from_text(R"(["box",null,"/Backups","c1"])", deserialize_consumer_cloud_destination_value),
       R"({"provider":"box","root":"/Backups","credentials_ref":"c1"})"},
      {from_text(R"(["box"])", deserialize_consumer_cloud_destination_value),
       "error: invalid length 3, expected struct ConsumerCloudDestination with 6 elements"},
      {from_text("[]", deserialize_consumer_cloud_destination_value),
       "error: invalid length 0, expected struct ConsumerCloudDestination with 6 elements"},
      {from_text(R"(["box",null,"","c",null,null,1])", deserialize_consumer_cloud_destination_value),
       "error: invalid length 7, expected fewer elements in array"},
      {from_text(R"(["p","e","r","b"])", deserialize_cloud_destination_value),
       "error: invalid length 7, expected struct CloudDestination with 10 elements"},
      {from_text(R"(["p","e","r","b","id","pre","cls","cred"])", deserialize_cloud_destination_value),
       R"({"provider":"p","endpoint":"e","region":"r","bucket":"b","bucket_id":"id","prefix":"pre","storage_class":"cls","credentials_ref":"cred"})"},
      {from_text("[]", deserialize_remote_ssh_destination_value),
       "error: invalid length 1, expected struct RemoteSshDestination with 8 elements"},
      {from_text(R"(["sftp","h"])", deserialize_remote_ssh_destination_value),
       R"({"profile":"sftp","endpoint":"h","root":"","known_hosts_strategy":"strict"})"},
      {from_text(R"(["smb"])", deserialize_network_share_destination_value),
       "error: invalid length 1, expected struct NetworkShareDestination with 8 elements"},
      {from_text(R"(["smb","u",null,null,null,null,[],null,1])",
                 deserialize_network_share_destination_value),
       "error: invalid length 9, expected fewer elements in array"},
      {from_text("[true]", deserialize_network_policy_value),
       R"({"enabled":true,"avoid_metered":false,"avoid_limited_connectivity":false,"ethernet_only":false,"allowed_wifi_ssids":[],"blocked_wifi_ssids":[],"require_network_identity":false,"pause_on_network_change":false,"disallowed_action":"skip"})"},
      {from_text(R"([false,false,false,false,[],[],false,false,"skip",null])", deserialize_network_policy_value),
       "error: invalid length 10, expected fewer elements in array"},
      {from_text("null", deserialize_network_policy_value),
       "error: invalid type: null, expected struct BackupNetworkPolicy"},
      {from_text("[true]", deserialize_immutability_value),
       R"({"enabled":true,"warnings":[],"blockers":[]})"},
      {from_text("[]", deserialize_immutability_value), R"({"warnings":[],"blockers":[]})"},
      {from_text("[null,null,null,null,null,null,null,null,null,null,null,[],[],1]",
                 deserialize_immutability_value),
       "error: invalid length 14, expected fewer elements in array"},
      {from_text("[true,12]", deserialize_behavior_profile_value),
       R"({"atomic_rename":true,"atomic_rename_latency_ms":12,"warnings":[]})"},
      {from_text("[" + std::string(19 * 5, ' ') + "null" + std::string(", null", 0) + "]",
                 deserialize_behavior_profile_value),
       R"({"warnings":[]})"},
      {from_text("[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
                 "null,null,null,[],null]",
                 deserialize_behavior_profile_value),
       "error: invalid length 20, expected fewer elements in array"},
      {from_text("[]", deserialize_connection_policy_value),
       R"({"reconnect_before_use":true,"fail_closed_on_missing_mount":true,"allow_guest":false})"},
      {from_text("[true,true,true,null,1]", deserialize_connection_policy_value),
       "error: invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DestinationRecords, OptionalEntries) {
  using namespace destination_kind::destination_records;
  json::Value null_value;
  json::Value empty_object;
  empty_object.kind = json::Value::Kind::object;
  auto none = deserialize_option_network_policy_value(null_value);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto policy = deserialize_option_network_policy_value(empty_object);
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(*policy, BackupNetworkPolicy{});
  auto profile = deserialize_option_behavior_profile_value(null_value);
  ASSERT_TRUE(profile.ok());
  EXPECT_FALSE(*profile);
  auto boxed = deserialize_boxed_immutability_value(empty_object);
  ASSERT_TRUE(boxed.ok());
  EXPECT_EQ(**boxed, DestinationImmutability{});
  auto refused = deserialize_boxed_immutability_value(null_value);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().json_error()->description,
            "invalid type: null, expected struct DestinationImmutability");
}

TEST(DestinationRead, ConsumerCloud) {
  run({
      {R"({"kind":"consumer_cloud","provider":"webdav","credentials_ref":"c1"})",
       R"({"kind":"consumer_cloud","provider":"webdav","root":"","credentials_ref":"c1"})"},
      {R"({"kind":"consumer_cloud","provider":"webdav","credentials_ref":"c1","endpoint":null,"comment":1})",
       R"({"kind":"consumer_cloud","provider":"webdav","root":"","credentials_ref":"c1"})"},
      {R"({"kind":"consumer_cloud","provider":"webdav","credentials_ref":"c1","root":null})",
       "error: invalid type: null, expected a string"},
      {R"({"kind":"consumer_cloud","provider":"box","root":"/r","endpoint":"e","display_name":"D"})",
       "error: missing field `credentials_ref`"},
      {R"({"kind":"consumer_cloud"})", "error: missing field `provider`"},
      {R"({"kind":"consumer_cloud","provider":"WebDAV","credentials_ref":"c"})",
       "error: unknown variant `WebDAV`, expected one of `webdav`, `gdrive`, `dropbox`, "
       "`onedrive`, `box`, `pcloud`"},
      {R"({"kind":"consumer_cloud","provider":{"gdrive":null},"credentials_ref":"c"})",
       R"({"kind":"consumer_cloud","provider":"gdrive","root":"","credentials_ref":"c"})"},
      {R"({"kind":"consumer_cloud","provider":{"gdrive":null,"box":null},"credentials_ref":"c"})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"kind":"consumer_cloud","provider":3,"credentials_ref":"c"})",
       "error: invalid type: integer `3`, expected string or map"},
      {R"({"kind":"consumer_cloud","provider":"box","credentials_ref":"c","endpoint":1})",
       "error: invalid type: integer `1`, expected a string"},
  });
}

TEST(DestinationRead, CloudAndImmutability) {
  const std::string base =
      R"("kind":"cloud","provider":"s3","endpoint":"https://e","region":"eu","bucket":"b","credentials_ref":"c")";
  const std::string written =
      R"({"kind":"cloud","provider":"s3","endpoint":"https://e","region":"eu","bucket":"b","prefix":"","credentials_ref":"c")";
  run({
      {("{" + base + "}").c_str(), (written + "}").c_str()},
      {("{" + base + R"(,"bucket_id":null,"display_name":"x"})").c_str(), (written + "}").c_str()},
      {("{" + base + R"(,"prefix":null})").c_str(), "error: invalid type: null, expected a string"},
      {R"({"kind":"cloud","provider":"p","endpoint":"e","bucket":"b"})",
       "error: missing field `region`"},
      {R"({"kind":"cloud","endpoint":"e","bucket":"b","credentials_ref":"c"})",
       "error: missing field `provider`"},
      {R"({"kind":"cloud","provider":1,"endpoint":"e","region":"r","bucket":"b","credentials_ref":"c"})",
       "error: invalid type: integer `1`, expected a string"},
      // Members are visited in name order: "bucket" sorts before "region".
      {R"({"kind":"cloud","region":2,"bucket":1,"provider":"p","endpoint":"e","credentials_ref":"c"})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"kind":"cloud","provider":1,"endpoint":"e","bucket":"b","credentials_ref":"c"})",
       "error: invalid type: integer `1`, expected a string"},
      {("{" + base + R"(,"immutability":null})").c_str(), (written + "}").c_str()},
      {("{" + base + R"(,"immutability":{}})").c_str(),
       (written + R"(,"immutability":{"warnings":[],"blockers":[]}})").c_str()},
      {("{" + base + R"(,"immutability":{"enabled":null,"mode":"gov","x":1,"warnings":["w"]}})").c_str(),
       (written + R"(,"immutability":{"mode":"gov","warnings":["w"],"blockers":[]}})").c_str()},
      {("{" + base + R"(,"immutability":{"warnings":null}})").c_str(),
       "error: invalid type: null, expected a sequence"},
      {("{" + base + R"(,"immutability":{"blockers":["a",1]}})").c_str(),
       "error: invalid type: integer `1`, expected a string"},
      {("{" + base + R"(,"immutability":{"mode":1}})").c_str(),
       "error: invalid type: integer `1`, expected a string"},
  });
}

TEST(DestinationRead, NetworkPolicy) {
  const std::string base = R"({"kind":"remote_ssh","endpoint":"h","network_policy":)";
  const std::string head =
      R"({"kind":"remote_ssh","profile":"sftp","endpoint":"h","root":"","known_hosts_strategy":"strict")";
  const std::string defaults =
      R"({"enabled":false,"avoid_metered":false,"avoid_limited_connectivity":false,"ethernet_only":false,"allowed_wifi_ssids":[],"blocked_wifi_ssids":[],"require_network_identity":false,"pause_on_network_change":false,"disallowed_action":"skip"})";
  auto in = [&](const char* policy) { return base + policy + "}"; };
  struct PCase {
    std::string in;
    std::string out;
  } cases[] = {
      {in("null"), head + "}"},
      {in("{}"), head + R"(,"network_policy":)" + defaults + "}"},
      {in("[]"), head + R"(,"network_policy":)" + defaults + "}"},
      {in(R"({"Enabled":true})"), head + R"(,"network_policy":)" + defaults + "}"},
      {in(R"({"enabled":null})"), "error: invalid type: null, expected a boolean"},
      // A repeated key keeps its last value at every depth; the faulty first one is never read.
      {in(R"({"enabled":null,"enabled":true,"ethernet_only":true})"),
       head +
           R"(,"network_policy":{"enabled":true,"avoid_metered":false,"avoid_limited_connectivity":false,"ethernet_only":true,"allowed_wifi_ssids":[],"blocked_wifi_ssids":[],"require_network_identity":false,"pause_on_network_change":false,"disallowed_action":"skip"}})"},
      {in(R"({"allowed_wifi_ssids":null})"), "error: invalid type: null, expected a sequence"},
      {in(R"({"allowed_wifi_ssids":["a",2]})"),
       "error: invalid type: integer `2`, expected a string"},
      {in(R"({"disallowed_action":"Pause"})"),
       "error: unknown variant `Pause`, expected one of `skip`, `pause`, `cancel`"},
      {in(R"({"disallowed_action":{"pause":1}})"),
       "error: invalid type: integer `1`, expected unit"},
      {in(R"({"disallowed_action":{}})"),
       "error: invalid value: map, expected map with a single key"},
      {in(R"({"disallowed_action":2})"),
       "error: invalid type: integer `2`, expected string or map"},
      {in(R"({"disallowed_action":null})"),
       "error: invalid type: null, expected string or map"},
      {in(R"({"allowed_wifi_ssids":["a","a"],"disallowed_action":{"pause":null}})"),
       head +
           R"(,"network_policy":{"enabled":false,"avoid_metered":false,"avoid_limited_connectivity":false,"ethernet_only":false,"allowed_wifi_ssids":["a","a"],"blocked_wifi_ssids":[],"require_network_identity":false,"pause_on_network_change":false,"disallowed_action":"pause"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(DestinationRead, RemoteSsh) {
  run({
      {R"({"kind":"remote_ssh","endpoint":"h"})",
       R"({"kind":"remote_ssh","profile":"sftp","endpoint":"h","root":"","known_hosts_strategy":"strict"})"},
      {R"({"kind":"remote_ssh","profile":"remote_mac","endpoint":"h","user":"u","root":"/r","key_path":"k","known_hosts_strategy":{"add":null},"display_name":"D"})",
       R"({"kind":"remote_ssh","profile":"remote_mac","endpoint":"h","user":"u","root":"/r","key_path":"k","known_hosts_strategy":"add","display_name":"D"})"},
      {R"({"kind":"remote_ssh"})", "error: missing field `endpoint`"},
      {R"({"kind":"remote_ssh","endpoint":"h","profile":null})",
       "error: invalid type: null, expected string or map"},
      {R"({"kind":"remote_ssh","endpoint":"h","known_hosts_strategy":{"add":true}})",
       "error: invalid type: boolean `true`, expected unit"},
      {R"({"kind":"remote_ssh","endpoint":"h","profile":"scp"})",
       "error: unknown variant `scp`, expected `sftp` or `remote_mac`"},
      {R"({"kind":"remote_ssh","endpoint":"h","known_hosts_strategy":"ask"})",
       "error: unknown variant `ask`, expected one of `strict`, `accept`, `add`"},
  });
}

TEST(DestinationRead, NetworkShare) {
  const std::string head = R"({"kind":"network_share","protocol":"smb","url":"smb://nas/share")";
  const std::string policy =
      R"("connection_policy":{"reconnect_before_use":true,"fail_closed_on_missing_mount":true,"allow_guest":false})";
  struct PCase {
    std::string in;
    std::string out;
  } cases[] = {
      {head + "}", head + "," + policy + "}"},
      {R"({"kind":"network_share","protocol":"smb","url":"smb://bob:pw@nas/share?password=x"})",
       R"({"kind":"network_share","protocol":"smb","url":"smb://nas/share?password=<redacted>",)" +
           policy + "}"},
      {R"({"kind":"network_share","protocol":"SMB","url":"u"})",
       "error: unknown variant `SMB`, expected `smb`"},
      {R"({"kind":"network_share","protocol":{"smb":null},"url":"smb://nas/share"})",
       head + "," + policy + "}"},
      {R"({"kind":"network_share","protocol":1,"url":"u"})",
       "error: invalid type: integer `1`, expected string or map"},
      {R"({"kind":"network_share","protocol":"smb","display_name":"d","credentials_ref":"c"})",
       "error: missing field `url`"},
      {R"({"kind":"network_share"})", "error: missing field `protocol`"},
      {R"({"kind":"network_share","protocol":"smb","url":null})",
       "error: invalid type: null, expected a string"},
      {head + R"(,"connection_policy":{"allow_guest":true,"comment":1}})",
       head +
           R"(,"connection_policy":{"reconnect_before_use":true,"fail_closed_on_missing_mount":true,"allow_guest":true}})"},
      {head + R"(,"connection_policy":[]})", head + "," + policy + "}"},
      {head + R"(,"connection_policy":null})",
       "error: invalid type: null, expected struct NetworkShareConnectionPolicy"},
      {head + R"(,"connection_policy":{"allow_guest":null}})",
       "error: invalid type: null, expected a boolean"},
      {head + R"(,"behavior_profile":null,"display_name":""})",
       head + R"(,"display_name":"",)" + policy + "}"},
      {head + R"(,"behavior_profile":{}})", head + "," + policy + R"(,"behavior_profile":{"warnings":[]}})"},
      {head + R"(,"behavior_profile":{"case_sensitive":false,"measured_write_bytes_per_second":0,"smb_session_reconnect_count":18446744073709551615,"comment":1}})",
       head + "," + policy +
           R"(,"behavior_profile":{"case_sensitive":false,"measured_write_bytes_per_second":0,"smb_session_reconnect_count":18446744073709551615,"warnings":[]}})"},
      {head + R"(,"behavior_profile":{"measured_write_bytes_per_second":-1}})",
       "error: invalid value: integer `-1`, expected u64"},
      {head + R"(,"behavior_profile":{"measured_write_bytes_per_second":1.5}})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {head + R"(,"behavior_profile":{"measured_write_bytes_per_second":1e6}})",
       "error: invalid type: floating point `1000000.0`, expected u64"},
      {head + R"(,"behavior_profile":{"smb_version":3}})",
       "error: invalid type: integer `3`, expected a string"},
      {head + R"(,"behavior_profile":{"warnings":null}})",
       "error: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(DestinationWrite, LayoutsAndRedaction) {
  Destination local{LocalDestination{"/data", std::nullopt}};
  EXPECT_EQ(to_json(local), R"({"kind":"local","path":"/data"})");
  EXPECT_EQ(to_json(local, json::Layout::pretty),
            "{\n  \"kind\": \"local\",\n  \"path\": \"/data\"\n}");
  // A share built by other means than the reader is still written without its credentials.
  NetworkShareDestination share;
  share.url = "smb://user:pw@nas/share;token=abc";
  EXPECT_EQ(to_json(Destination{share}),
            R"({"kind":"network_share","protocol":"smb","url":"smb://nas/share;token=<redacted>","connection_policy":{"reconnect_before_use":true,"fail_closed_on_missing_mount":true,"allow_guest":false}})");
}

TEST(DestinationWrite, EveryLayoutReadsBackEqual) {
  const char* docs[] = {
      R"({"kind":"cloud","provider":"s3","endpoint":"e","region":"r","bucket":"b","bucket_id":"i","prefix":"p","storage_class":"s","credentials_ref":"c","immutability":{"enabled":true,"proof_status":"accepted","retain_until":"2030-01-01T00:00:00Z","warnings":["w"],"blockers":[]},"network_policy":{"enabled":true,"blocked_wifi_ssids":["x"],"disallowed_action":"cancel"}})",
      R"({"kind":"consumer_cloud","provider":"pcloud","endpoint":"e","root":"r","credentials_ref":"c","display_name":"d","network_policy":[]})",
      R"({"kind":"network_share","protocol":"smb","url":"smb://a:b@h/s","mount_path":"Z:","resolved_path":"Z:/r","credentials_ref":"c","connection_policy":{"preferred_mount_root":"Y:"},"behavior_profile":{"atomic_rename":true,"smb_version":"3.1.1","warnings":["slow"]}})",
      R"({"kind":"remote_ssh","endpoint":"ssh://h","user":"u","network_policy":{}})",
      R"({"kind":"disk_image","image_path":"i","mount_policy":"attach_before_use"})",
  };
  for (const char* doc : docs) {
    auto first = parse_destination(doc);
    ASSERT_TRUE(first.ok()) << doc << ": " << first.error().to_string();
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
      auto again = parse_destination(to_json(*first, layout));
      ASSERT_TRUE(again.ok()) << doc;
      EXPECT_EQ(*again, *first) << doc;
    }
  }
}

// Destinations inside a larger record: errors are positioned by the enclosing record.
struct Plan {
  std::optional<Destination> primary_destination;
  std::vector<Destination> replica_destinations;
};

const json::RecordDef<Plan>& json_record_def(const Plan*) {
  static const json::RecordDef<Plan> def{"Plan", json::Strictness::strict, {
      json::field<&Plan::primary_destination>("primary_destination", json::Presence::optional),
      json::field<&Plan::replica_destinations>("replica_destinations", json::Presence::defaulted),
  }};
  return def;
}

TEST(DestinationRead, InsideEnclosingRecord) {
  auto plan = json::parse_document<Plan>(
      R"({"primary_destination":null,"replica_destinations":["/a",{"kind":"local","path":"/b"}]})");
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  EXPECT_FALSE(plan->primary_destination);
  ASSERT_EQ(plan->replica_destinations.size(), 2u);
  EXPECT_EQ(std::get<LocalDestination>(plan->replica_destinations[1].value).path, "/b");

  auto bad = json::parse_document<Plan>("{\"primary_destination\": {\"kind\":\"x\"}\n}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "json error: destination missing or unknown `kind` at line 2 column 1");
  auto list = json::parse_document<Plan>(R"({"replica_destinations":[null]})");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().json_error()->description, "destination missing or unknown `kind`");

  json::Reader r(" null");
  auto none = deserialize_option_destination(r);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST(ImmutabilityInForce, Table) {
  const time::rfc3339::Instant now = time::rfc3339::parse("2030-01-01T00:00:00Z")->instant();
  auto make = [](std::optional<std::string> status, std::optional<bool> verified,
                 std::optional<std::string> evidence, std::optional<std::string> until) {
    DestinationImmutability im;
    im.proof_status = std::move(status);
    im.verified = verified;
    im.evidence_id = std::move(evidence);
    im.retain_until = std::move(until);
    return im;
  };
  struct ICase {
    DestinationImmutability im;
    bool want;
  } cases[] = {
      {make("accepted", {}, {}, "2030-01-01T00:00:01Z"), true},
      {make("accepted", {}, {}, "2030-01-01T00:00:00Z"), false},
      {make("accepted", {}, {}, "2029-12-31T23:59:59Z"), false},
      {make("Accepted", {}, {}, "2031-01-01T00:00:00Z"), false},
      {make("Accepted", true, "", "2031-01-01T00:00:00Z"), true},
      {make({}, true, {}, "2031-01-01T00:00:00Z"), false},
      {make({}, false, "e", "2031-01-01T00:00:00Z"), false},
      {make("accepted", {}, {}, {}), false},
      {make("accepted", {}, {}, "2031-01-01"), false},
      {make("accepted", {}, {}, "2031-01-01T00:00:00"), false},
      // 02:00 local at +03:00 is 23:00 UTC the day before.
      {make("accepted", {}, {}, "2030-01-01T02:00:00+03:00"), false},
      {make("accepted", {}, {}, "2030-01-01T02:00:00-03:00"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_immutability_in_force(c.im, now), c.want) << json::to_json(c.im);
  }
  DestinationImmutability disabled = make("accepted", {}, {}, "2031-01-01T00:00:00Z");
  disabled.enabled = false;
  EXPECT_TRUE(is_immutability_in_force(disabled, now));
}

}  // namespace
}  // namespace qs::destination_kind
