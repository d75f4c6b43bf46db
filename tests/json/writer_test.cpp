// The writer's two layouts and its string escapes, driven by record declarations.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace qs::json_writer_test {

struct Root {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> root_path;
};

struct Summary {
  std::optional<std::string> definition_id;
  std::vector<Root> source_roots;
  int64_t mtime = 0;
  bool flag = false;
};

struct Result {
  std::vector<Summary> definitions;
  std::vector<std::string> snapshots;
};

const json::RecordDef<Root>& json_record_def(const Root*) {
  using json::field;
  using json::Presence;
  using json::WhenAbsent;
  static const json::RecordDef<Root> def{"Root", json::Strictness::lenient, {
      field<&Root::id>("id", Presence::required),
      field<&Root::label>("label", Presence::defaulted_optional, WhenAbsent::omit),
      field<&Root::root_path>("root_path", Presence::defaulted_optional, WhenAbsent::omit),
  }};
  return def;
}

const json::RecordDef<Summary>& json_record_def(const Summary*) {
  using json::field;
  using json::Presence;
  static const json::RecordDef<Summary> def{"Summary", json::Strictness::lenient, {
      field<&Summary::definition_id>("definition_id", Presence::optional),
      field<&Summary::source_roots>("source_roots", Presence::required),
      field<&Summary::mtime>("mtime", Presence::required),
      field<&Summary::flag>("flag", Presence::required),
  }};
  return def;
}

const json::RecordDef<Result>& json_record_def(const Result*) {
  using json::field;
  using json::Presence;
  static const json::RecordDef<Result> def{"Result", json::Strictness::lenient, {
      field<&Result::definitions>("definitions", Presence::required),
      field<&Result::snapshots>("snapshots", Presence::required),
  }};
  return def;
}

TEST(JsonWriter, PrettyLayoutIndentsTwoSpacesPerLevel) {
  Result r{{Summary{std::nullopt, {Root{"r1", std::nullopt, "C:\\data"}}, -5, true}}, {}};
  EXPECT_EQ(json::to_pretty_document(r),
            "{\n"
            "  \"definitions\": [\n"
            "    {\n"
            "      \"definition_id\": null,\n"
            "      \"source_roots\": [\n"
            "        {\n"
            "          \"id\": \"r1\",\n"
            "          \"root_path\": \"C:\\\\data\"\n"
            "        }\n"
            "      ],\n"
            "      \"mtime\": -5,\n"
            "      \"flag\": true\n"
            "    }\n"
            "  ],\n"
            "  \"snapshots\": []\n"
            "}\n");
  EXPECT_EQ(json::to_json(r),
            R"({"definitions":[{"definition_id":null,"source_roots":[{"id":"r1","root_path":"C:\\data"}],"mtime":-5,"flag":true}],"snapshots":[]})");
  EXPECT_EQ(json::to_pretty_document(Result{}), "{\n  \"definitions\": [],\n  \"snapshots\": []\n}\n");
  EXPECT_EQ(json::to_pretty_document(std::vector<std::string>{}), "[]\n");
}

TEST(JsonWriter, StringsCarryOnlyTheStandardEscapes) {
  std::string in = "q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xc3\xa9";
  EXPECT_EQ(json::to_json(in),
            "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xc3\xa9\"");
  auto back = json::parse_document<std::string>(json::to_json(in));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, in);
}

TEST(JsonWriter, WrittenRecordsReadBack) {
  Result r{{Summary{"d", {Root{"a", "L", std::nullopt}}, INT64_MIN, false}}, {"x", ""}};
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    auto back = json::parse_document<Result>(json::to_json(r, layout));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->definitions[0].mtime, INT64_MIN);
    EXPECT_EQ(back->definitions[0].source_roots[0].label, "L");
    EXPECT_FALSE(back->definitions[0].source_roots[0].root_path);
    EXPECT_EQ(back->snapshots, r.snapshots);
  }
}

}  // namespace qs::json_writer_test
