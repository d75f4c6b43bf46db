// Buffered values kept as an ordered map: members sorted by name bytes, the last occurrence of
// a repeated name winning, at every depth.
#include <gtest/gtest.h>

#include "json/value.h"

namespace qs::json {
namespace {

std::string reread(std::string_view text, ObjectKeys keys) {
  Reader r(text);
  Value v;
  if (!read_value(r, v, keys)) return "error: " + r.error_message();
  Writer w;
  write_value(w, v);
  return w.take();
}

TEST(ValueObjectKeys, Table) {
  struct Case {
    const char* in;
    const char* document_order;
    const char* sorted;
  } cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"([{"z":{"y":1,"x":2,"y":[]}}])", R"([{"z":{"y":1,"x":2,"y":[]}}])",
       R"([{"z":{"x":2,"y":[]}}])"},
      // Bytes order: upper case before lower case, and multi-byte UTF-8 after ASCII.
      {R"({"é":1,"a":2,"B":3})", R"({"é":1,"a":2,"B":3})", R"({"B":3,"a":2,"é":1})"},
      {R"({"a":{"b":1},"a":2})", R"({"a":{"b":1},"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reread(c.in, ObjectKeys::document_order), c.document_order) << c.in;
    EXPECT_EQ(reread(c.in, ObjectKeys::sorted_last_wins), c.sorted) << c.in;
  }
}

// A member looked up in a document read in document order answers what the same document read
// as a map holds: the last occurrence of a repeated name.
TEST(ValueObjectKeys, FindAgreesWithTheMap) {
  struct Case {
    const char* in;
    const char* key;
    const char* found;  // the member written compactly; nullptr when there is none
  } cases[] = {
      {R"({"b":1,"a":2,"b":3})", "b", "3"},
      {R"({"b":1,"a":2,"b":3})", "a", "2"},
      {R"({"a":{"b":1},"a":2})", "a", "2"},
      {R"({"a":1})", "A", nullptr},
      {R"({"a":1})", "", nullptr},
      {R"({"":1})", "", "1"},
      {R"({})", "a", nullptr},
      {R"(["a"])", "a", nullptr},
      {R"("a")", "a", nullptr},
      {R"(null)", "a", nullptr},
  };
  for (const auto& c : cases) {
    for (ObjectKeys keys : {ObjectKeys::document_order, ObjectKeys::sorted_last_wins}) {
      Reader r(c.in);
      Value v;
      ASSERT_TRUE(read_value(r, v, keys)) << c.in;
      const Value* found = v.find(c.key);
      if (c.found == nullptr) {
        EXPECT_EQ(found, nullptr) << c.in << " " << c.key;
        continue;
      }
      ASSERT_NE(found, nullptr) << c.in << " " << c.key;
      Writer w;
      write_value(w, *found);
      EXPECT_EQ(w.take(), c.found) << c.in << " " << c.key;
    }
  }
}

}  // namespace
}  // namespace qs::json
