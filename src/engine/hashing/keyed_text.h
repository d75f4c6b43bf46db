// KeyedTextMap and KeyedTextSet: the one map and set keyed by text. Their hash is this process's
// keyed hash, never the standard library's public one: names, ids, paths and folder texts come
// from manifests, repositories and targets, and a crafted document could otherwise choose keys
// that all land in one bucket and turn every lookup into a walk of all of them.
//
// The rule: every hash table keyed by text uses these types, whoever chooses its keys (deciding
// table by table which keys outside input reaches is the harder and the more fragile rule); a
// compact form that wants 4-byte slots puts its texts on util::FlatTable placed by keyed_hash64
// instead. No table hashes a text with std::hash.
//
// The order in which a table is walked is this process's own and changes from run to run:
// whatever is shown or decided from a walk is sorted, or taken in an order kept beside the table.
//
// Both take a string_view in their lookups (no string is built to ask). The view forms borrow
// their keys: what the views point into must outlive the table.
//
// The usual rules of the standard containers: a const one may be read from several threads at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "hashing/keyed_hash.h"

namespace qs::hashing {

struct KeyedTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return static_cast<size_t>(keyed_hash64(text));
  }
};

template <class Value>
using KeyedTextMap = std::unordered_map<std::string, Value, KeyedTextHash, std::equal_to<>>;
using KeyedTextSet = std::unordered_set<std::string, KeyedTextHash, std::equal_to<>>;

// Keys borrowed from texts the caller holds for the table's whole life.
template <class Value>
using KeyedTextViewMap = std::unordered_map<std::string_view, Value, KeyedTextHash, std::equal_to<>>;
using KeyedTextViewSet = std::unordered_set<std::string_view, KeyedTextHash, std::equal_to<>>;

}  // namespace qs::hashing
