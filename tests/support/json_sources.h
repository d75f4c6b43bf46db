// Runs one document through every source the record readers take: bytes in memory, and a
// stream refilled a few bytes at a time (so every token crosses buffer boundaries) or in the
// default 8 KiB chunks. Used by the record-layer tests to prove that all sources agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace qs::test_support {

// "ok" for a successful read, else the error's text ("message at line L column C").
template <class T>
std::string outcome(const engine_error::Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().json_error()->to_string();
}

// The outcome of reading `doc` as T from each source, in the order memory, stream(1),
// stream(3), stream(8192).
template <class T>
std::vector<std::string> outcomes_all_sources(std::string_view doc) {
  std::vector<std::string> out;
  out.push_back(outcome(json::parse_document<T>(doc)));
  for (size_t refill : {size_t{1}, size_t{3}, json::k_default_refill_size}) {
    json::MemoryStream stream(doc);
    out.push_back(outcome(json::parse_document<T>(stream, refill)));
  }
  return out;
}

}  // namespace qs::test_support
