#include "settings/encrypted_setup.h"

#include <gtest/gtest.h>

namespace qs::settings::settings_records {
namespace {

const std::string k_destination = R"({"kind":"local","path":"/x"})";

std::string pending(const std::string& replace_key = "", const std::string& with = "") {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"version", "4294967295"},
      {"operation_id", R"("op")"},
      {"destination", k_destination},
      {"destination_label", R"("")"},
      {"destination_type", R"("anything")"},
      {"sources", "[]"},
      {"intended_definitions", "[]"},
      {"active_definition_id", R"("names-nothing")"},
      {"auto_backup", "true"},
      {"start_at_login", "false"},
      {"phase", R"({"recovery_key_saved":null})"},
      {"created_at", R"("c")"},
      {"updated_at", R"("u")"},
  };
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (key == replace_key) {
      if (!with.empty()) out += with + ",";
      continue;
    }
    out += "\"" + key + "\":" + value + ",";
  }
  out += R"("unknown":{"nested":[1,{"x":null}]}})";
  return out;
}

TEST(PendingEncryptedSetup, ReadsEveryRequiredFieldAndRefusesTheRest) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {pending(), ""},
      {pending("version", R"("version":4294967296)"), "invalid value"},
      {pending("version", R"("version":-1)"), "invalid value"},
      {pending("version", R"("version":1e0)"), "invalid type"},
      {pending("active_definition_id", R"("active_definition_id":null)"), "invalid type: null"},
      {pending("phase", R"("Phase":"ready_to_create")"), "missing field `phase`"},
      {pending("phase", R"("phase":{"recovery_key_saved":true})"), "invalid type: boolean"},
      {pending("phase", R"("phase":"Ready_to_create")"), "unknown variant `Ready_to_create`"},
      {pending("destination"), "missing field `destination`"},
      {pending("sources", R"("sources":1)"), "invalid type"},
      {R"([1,"op",)" + k_destination + R"(,"l","t",[],[],"a",true,false,"ready_to_create","c"])",
       "invalid length 12, expected struct PendingEncryptedSetup with 13 elements"},
      {R"([1,"op",)" + k_destination +
           R"(,"l","t",["s"],[],"a",true,false,"ready_to_create","c","u"])",
       ""},
      {R"([1,"op",)" + k_destination +
           R"(,"l","t",[],[],"a",true,false,"ready_to_create","c","u",0])",
       "trailing"},
  };
  for (const auto& c : cases) {
    auto read = json::parse_document<PendingEncryptedSetup>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.json << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
          << c.json << ": " << read.error().to_string();
    }
  }
  auto read = json::parse_document<PendingEncryptedSetup>(pending());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->version, 4294967295u);
  EXPECT_EQ(read->phase, records::settings_records::EncryptedSetupPhase::recovery_key_saved);
  EXPECT_EQ(read->active_definition_id, "names-nothing");
}

TEST(PendingEncryptedSetup, OptionalValueAndRetainedSetups) {
  for (const char* text : {"null", " \t\nnull"}) {
    json::Reader r(text);
    auto none = deserialize_option_pending_encrypted_setup(r);
    ASSERT_TRUE(none.ok()) << text;
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_FALSE(json::parse_document<std::optional<PendingEncryptedSetup>>("nul").ok());

  auto retained = json::parse_document<std::vector<RetainedEncryptedSetup>>(
      R"([{"operation_id":"o","destination":)" + k_destination +
      R"(,"destination_label":"l","retained_at":"t","reason":"r","extra":[{}]}])");
  ASSERT_TRUE(retained.ok()) << retained.error().to_string();
  EXPECT_EQ(retained->size(), 1u);
  auto missing = json::parse_document<RetainedEncryptedSetup>(
      R"({"operation_id":"o","destination_label":"l","retained_at":"t","reason":"r"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("missing field `destination`"), std::string::npos);
}

}  // namespace
}  // namespace qs::settings::settings_records
