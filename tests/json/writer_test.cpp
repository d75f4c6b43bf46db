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

// The pointer has no name and is not read: its type alone picks among the three overloads here,
// one per record struct. They sit in the namespace of their structs so that argument-dependent
// lookup finds them from the json templates.
const json::RecordDef<Root>& json_record_def(const Root*) {
  using json::field;
  using json::Presence;
  using json::WhenAbsent;
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. An empty label or root_path is left out of the output altogether, because both pass
  // WhenAbsent::omit.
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
  // Members are written in the order of this list. definition_id passes no WhenAbsent, so an empty
  // one comes out as null, unlike the two optionals of Root.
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
  // Holds an empty optional written as null, another one left out, a nested array, a negative
  // number and an empty array. The path has a single backslash, which JSON doubles to two and the
  // C++ literal below doubles again to four.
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
  // Empty arrays stay on one line as [], and the pretty document ends in one newline, which the
  // compact text above lacks.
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
  // INT64_MIN is the edge case: its magnitude, 9223372036854775808, does not fit int64_t, so
  // reading the digits first and negating afterwards would overflow.
  Result r{{Summary{"d", {Root{"a", "L", std::nullopt}}, INT64_MIN, false}}, {"x", ""}};
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    auto back = json::parse_document<Result>(json::to_json(r, layout));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->definitions[0].mtime, INT64_MIN);
    EXPECT_EQ(back->definitions[0].source_roots[0].label, "L");
    // root_path was left out of the text, and a missing defaulted_optional member reads back as
    // empty instead of failing the parse.
    EXPECT_FALSE(back->definitions[0].source_roots[0].root_path);
    EXPECT_EQ(back->snapshots, r.snapshots);
  }
}

// An array written in pieces while its elements are produced is the document written whole.
TEST(JsonWriter, StreamedArrayIsThePrettyDocumentInPieces) {
  Summary nested{"d\t\"", {Root{"r1", "L", std::nullopt}, Root{"r2", std::nullopt, "\xc3\xa9"}}, -1, true};
  const std::vector<std::vector<Summary>> lists = {{}, {Summary{}}, {nested, Summary{}, nested}};
  for (const auto& list : lists) {
    // The joined text must not depend on where the pieces are cut: a size of 40 falls inside an
    // element, since even an empty Summary takes more than that in the pretty layout.
    for (size_t piece_size : {size_t{1}, size_t{40}, json::k_default_piece_size}) {
      std::vector<std::string> pieces;
      auto outcome = json::stream_pretty_array_document<Summary>(
          [&](const auto& emit) {
            for (const Summary& s : list) emit(s);
          },
          [&](std::string_view piece) {
            // The view is copied into a string of its own, so the pieces can still be joined after
            // the call has returned.
            pieces.emplace_back(piece);
            return engine_error::success();
          },
          piece_size);
      ASSERT_TRUE(outcome.ok());
      std::string joined;
      for (size_t i = 0; i < pieces.size(); ++i) {
        // The last piece carries whatever is left, so it alone may be shorter than piece_size.
        if (i + 1 < pieces.size()) { EXPECT_GE(pieces[i].size(), piece_size); }
        joined += pieces[i];
      }
      EXPECT_EQ(joined, json::to_pretty_document(list)) << list.size() << " elements, pieces of " << piece_size;
    }
  }

  // The first sink error ends the production and is returned.
  size_t produced = 0;
  // With a piece size of 1 the first emit already reaches the sink, which refuses. That emit
  // returns false, the loop ends before ++produced runs, and the count stays 0 although five
  // elements were on offer.
  auto failed = json::stream_pretty_array_document<Summary>(
      [&](const auto& emit) {
        for (int i = 0; i < 5 && emit(nested); ++i) ++produced;
      },
      [](std::string_view) -> engine_error::Result<void> { return engine_error::EngineError::message("closed"); },
      1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "closed");
  EXPECT_EQ(produced, 0u);
}

}  // namespace qs::json_writer_test
