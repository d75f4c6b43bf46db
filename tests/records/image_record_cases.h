// Small builders for the image-record tests: a record's members as (key, JSON text) pairs that a
// case can drop or replace before they are joined into an object or an array, and the reader's
// outcome as the bare message ("ok" when the read succeeds).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"
#include "util/format.h"

namespace qs::records::image_records::test {

using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string object(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + members[i].first + "\":" + members[i].second;
  }
  return out + "}";
}

// The values alone, in member order, as a positional array.
inline std::string array(const Members& members, size_t count = SIZE_MAX) {
  std::string out = "[";
  for (size_t i = 0; i < members.size() && i < count; ++i) {
    if (i > 0) out += ",";
    out += members[i].second;
  }
  return out + "]";
}

inline Members without(Members members, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
  }
  return members;
}

// Replaces the member's value, or appends the member when the key is not there.
inline Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& m : members) {
    if (m.first == key) {
      m.second = value;
      return members;
    }
  }
  members.emplace_back(key, value);
  return members;
}

inline std::string quoted(std::string_view s) { return util::fmt("\"{}\"", s); }

template <class T>
std::string outcome(const engine_error::Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().json_error()->description;
}

template <class T>
std::string read_outcome(std::string_view doc) {
  return outcome(json::parse_document<T>(doc));
}

struct Case {
  std::string doc;
  std::string want;  // "ok" or the reader's message
};

template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(read_outcome<T>(c.doc), c.want) << c.doc;
}

template <class T>
T read_ok(std::string_view doc) {
  auto r = json::parse_document<T>(doc);
  EXPECT_TRUE(r.ok()) << doc << "\n" << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : T{};
}

}  // namespace qs::records::image_records::test
