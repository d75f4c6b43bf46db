// A buffered JSON value: every value kept whole with its kind (null, flag, non-negative
// integer, negative integer, other number, string, array with its elements, object with its
// members in document order). Internally tagged enumerations read their members into such a
// buffer before the tag has told which record they belong to.
//
// A Value owns everything it holds. Plain data; no thread concerns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace qs::json {

struct Member;

struct Value {
  enum class Kind { null, boolean, u64, i64, f64, string, array, object };
  Kind kind = Kind::null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Value> items;
  std::vector<Member> members;

  // The member `key` of an object; where a document repeats a key, the last one, as a map read
  // from it would keep. Nothing when the key is absent or the value is no object.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string first;  // the key, escapes decoded
  Value second;
};

// How an object's members are kept: as the document gives them, or as an ordered map keyed by
// text (members sorted by the bytes of their names, a repeated name keeping its last value),
// the form in which destination records see their documents.
enum class ObjectKeys { document_order, sorted_last_wins };

// Reads one value of any kind, counting nesting as the typed readers do.
bool read_value(Reader& r, Value& out, ObjectKeys keys = ObjectKeys::document_order);
// Writes the value back as JSON text that reads to the same value and kinds.
void write_value(Writer& w, const Value& v);
// The description of the value in "invalid type: {}, expected {}".
std::string describe_value(const Value& v);

}  // namespace qs::json
