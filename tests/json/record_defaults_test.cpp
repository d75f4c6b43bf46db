// Record-layer rules added for the plan records: a present member record or list is read
// fresh, never on top of the enclosing record's default for it, and enumerations may judge the
// one-key object form's key as an object key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"

namespace qs::json {
namespace {

struct Inner {
  bool a = false;
  std::vector<int64_t> list;
};
struct Outer {
  // The enclosing default differs from what an empty Inner reads as.
  Inner inner{true, {7, 8}};
};

const RecordDef<Inner>& json_record_def(const Inner*) {
  static const RecordDef<Inner> def{"Inner", Strictness::lenient, {
      field<&Inner::a>("a", Presence::defaulted),
      field<&Inner::list>("list", Presence::defaulted),
  }};
  return def;
}
const RecordDef<Outer>& json_record_def(const Outer*) {
  static const RecordDef<Outer> def{"Outer", Strictness::lenient, {
      field<&Outer::inner>("inner", Presence::defaulted),
  }};
  return def;
}

enum class Shade { dark, light };
const EnumDef<Shade>& json_enum_def(const Shade*) {
  static const EnumDef<Shade> def{"Shade", {{"dark", Shade::dark}, {"light", Shade::light}},
                                  {{Shade::dark, "dark"}, {Shade::light, "light"}},
                                  MapKeyRule::object_key};
  return def;
}

TEST(RecordDefaults, PresentMemberRecordsAndListsAreReadFresh) {
  auto missing = parse_document<Outer>("{}");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->inner.a);
  EXPECT_EQ(missing->inner.list, (std::vector<int64_t>{7, 8}));
  auto empty = parse_document<Outer>(R"({"inner":{}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->inner.a);
  EXPECT_TRUE(empty->inner.list.empty());
  auto listed = parse_document<Outer>(R"([[true,[1]]])");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->inner.list, (std::vector<int64_t>{1}));
}

TEST(RecordDefaults, ObjectKeyRuleForTheOneKeyObjectForm) {
  struct Case {
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"light":null})", "ok"},
      {R"({1:null})", "key must be a string at line 1 column 2"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {R"({ })", "expected value at line 1 column 3"},
      {R"(1)", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = parse_document<Shade>(c.doc);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().json_error()->to_string(), c.expected)
        << c.doc;
  }
}

}  // namespace
}  // namespace qs::json
