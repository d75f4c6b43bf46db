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

}  // namespace
}  // namespace qs::json
