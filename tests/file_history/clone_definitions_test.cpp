// Clone definitions: reading rules of the clone, its safety requirements and its targets, the
// clone id slug, and the list normaliser with its id fallbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_history/clone_records.h"
#include "file_history/settings_ids.h"

namespace qs::file_history::clone_records {
namespace {

template <class T>
std::string msg(std::string_view doc) {
  auto r = json::parse_document<T>(doc);
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

TEST(CloneRecords, DefaultsAndReadingRules) {
  auto c = json::parse_document<CloneDefinition>(R"({"id":"a","name":"b","note":[1,2]})");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->mode, records::clone_records::CloneMode::rapid_delta);
  EXPECT_FALSE(c->dest || c->primary_destination || c->source_backup_id);
  EXPECT_TRUE(c->targets.empty());
  EXPECT_EQ(c->schedule_policy, records::schedule_records::default_schedule_policy());
  EXPECT_EQ(c->safety, CloneSafetyRequirements{});
  auto positional = json::parse_document<CloneDefinition>(R"(["a","b",null])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(*positional, *c);
  struct Case {
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      {R"(["a","b"])", "invalid length 2, expected struct CloneDefinition with 10 elements"},
      {R"(["a","b",null,null,true,[1],"full",null,[],{},1])", "trailing characters"},
      {R"({"name":"b"})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"id":"a","name":"b","safety":{}})", "ok"},
      {R"({"id":"a","name":"b","safety":[]})",
       "invalid length 0, expected struct CloneSafetyRequirements with 8 elements"},
      {R"({"id":"a","name":"b","safety":null})",
       "invalid type: null, expected struct CloneSafetyRequirements"},
      {R"({"id":"a","name":"b","dest":null,"primary_destination":null})", "ok"},
      {R"({"id":"a","name":"b","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"b","mode":{"full":null}})", "ok"},
      {R"({"id":"a","name":"b","mode":"Full"})",
       "unknown variant `Full`, expected `rapid_delta` or `full`"},
      {R"({"id":"a","name":"b","mode":null})", "expected value"},
      {R"({"id":"a","name":"b","targets":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","name":"b","targets":[["d"]]})",
       "invalid length 1, expected struct RawDiskRestoreTarget with 5 elements"},
      {R"({"id":"a","name":"b","targets":[{"disk_id":"d","target_path":"p","expected_size_bytes":null,"target_partitions":[{"offset_bytes":0,"size_bytes":1}]}]})",
       "ok"},
      {R"({"id":"a","name":"b","targets":[{"disk_id":"d","target_path":"p","target_partitions":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {"1", "invalid type: integer `1`, expected struct CloneDefinition"},
  };
  for (const Case& k : cases) EXPECT_EQ(msg<CloneDefinition>(k.doc), k.expected) << k.doc;
}

TEST(CloneIds, Slug) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" Nightly ", "nightly"},          {"Disk Clone #1", "disk-clone--1"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"}, {"", "scheduled-clone"},
      {"   ", "scheduled-clone"},        {"!!!", "scheduled-clone"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_history::settings_ids::slugify_identifier(c.in), c.out) << c.in;
}

CloneDefinition clone(std::string id, std::string name = "n") {
  CloneDefinition c;
  c.id = std::move(id);
  c.name = std::move(name);
  return c;
}

TEST(CloneNormalization, IdsTextsTargetsAndSchedule) {
  std::vector<CloneDefinition> list{clone(" Nightly "), clone("nightly")};
  normalize_clone_definitions(list);
  EXPECT_EQ(list[0].id, "nightly");
  EXPECT_EQ(list[1].id, "nightly-1");
  list = {clone(""), clone(" "), clone("!")};
  normalize_clone_definitions(list);
  EXPECT_EQ(list[0].id, "scheduled-clone");
  EXPECT_EQ(list[1].id, "scheduled-clone-1");
  EXPECT_EQ(list[2].id, "scheduled-clone-2");
  list = {clone("x-1"), clone("x"), clone("x")};  // "x-2" free at position 2
  normalize_clone_definitions(list);
  EXPECT_EQ(list[2].id, "x-2");
  list = {clone("a"), clone("a-1"), clone("scheduled-clone-2"), clone("a"), clone("a")};
  normalize_clone_definitions(list);
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(list[i].id, list[j].id);
  }

  CloneDefinition c = clone("c", "  ");
  c.dest = "  ";
  c.source_backup_id = "  ";
  c.primary_destination = destination_kind::local_destination("  ");
  c.targets = {{"d", "  "}, {" 1 ", " E: "}};
  c.safety.sacrificial_target_kind = " usb ";
  c.safety.sacrificial_target_label = "   ";
  c.schedule_policy.interval_minutes = 1;
  c.schedule_policy.incremental_interval_minutes.reset();
  auto n = normalize_clone_definition(c);
  EXPECT_EQ(n.name, "Scheduled Clone");
  EXPECT_FALSE(n.dest || n.source_backup_id);
  ASSERT_TRUE(n.primary_destination);
  EXPECT_EQ(*n.primary_destination, destination_kind::local_destination(""));
  ASSERT_EQ(n.targets.size(), 1u);
  EXPECT_EQ(n.targets[0].disk_id, "1");
  EXPECT_EQ(n.targets[0].target_path, "E:");
  EXPECT_EQ(n.safety.sacrificial_target_kind, "usb");
  EXPECT_FALSE(n.safety.sacrificial_target_label);
  EXPECT_EQ(n.schedule_policy.interval_minutes, 15u);
  EXPECT_EQ(normalize_clone_definition(clone("c", " Weekly ")).name, "Weekly");
}

}  // namespace
}  // namespace qs::file_history::clone_records
