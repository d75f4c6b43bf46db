#include "settings/beacon_key.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace qs::settings::settings_records {
namespace {

TEST(BeaconKeyFile, StrictRecordInBothForms) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"version":1,"seed":"anything"})", ""},
      {R"([1,"s"])", ""},
      {R"({"version":1,"seed":"s","extra":null})",
       "unknown field `extra`, expected `version` or `seed`"},
      {R"({"version":1})", "missing field `seed`"},
      {"[1]", "invalid length 1, expected struct BeaconKeyFile with 2 elements"},
      {R"({"version":-1,"seed":"s"})", "invalid value"},
      {R"({"version":1,"version":1,"seed":"s"})", "duplicate field `version`"},
      {"null", "expected struct BeaconKeyFile"},
  };
  for (const auto& c : cases) {
    auto read = json::parse_document<BeaconKeyFile>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.json << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
          << c.json << ": " << read.error().to_string();
    }
  }
}

TEST(BeaconKeyFile, TypedReadOfTheFile) {
  test::ScratchDir dir;
  auto good = dir.write("beacon-signing-key.json", " {\"version\":1,\"seed\":\"s\"}\r\n");
  auto empty = dir.write("empty.json", "");
  auto trailing = dir.write("trailing.json", R"({"version":1,"seed":"s"} {})");
  auto large = dir.write("large.json", std::string(4097, ' '));
  using settings::read_beacon_key_file;
  auto read = read_beacon_key_file(good, "beacon signing key", 4096);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, (BeaconKeyFile{1, "s"}));
  for (const auto& path : {empty, trailing}) {
    auto failed = read_beacon_key_file(path, "beacon signing key", 4096);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().json_error(), nullptr) << failed.error().to_string();
  }
  auto refused = read_beacon_key_file(large, "beacon signing key", 4096);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "beacon signing key is larger than 4096 bytes; preserving it for inspection");
}

}  // namespace
}  // namespace qs::settings::settings_records
