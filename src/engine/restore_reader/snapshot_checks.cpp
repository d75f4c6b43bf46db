#include "restore_reader/snapshot_checks.h"

#include <algorithm>
#include <array>
#include <deque>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hashing/keyed_hash.h"
#include "platform/large_block.h"
#include "time/rfc3339.h"
#include "util/flat_table.h"
#include "util/format.h"
#include "util/text.h"
#include "util/text_arena.h"

namespace qs::restore_reader::snapshot_checks {

namespace {

namespace msg {
constexpr std::string_view unportable_path =
    "Path contains a component that is unsafe or ambiguous in a portable restore path; this item was not "
    "protected";
constexpr std::string_view invalid_identity = "snapshot has invalid identity {}: expected a portable filename-safe id";
constexpr std::string_view invalid_timestamp = "snapshot {} has an invalid RFC3339 timestamp {}: {}";
constexpr std::string_view meta_invalid_timestamp = "snapshot metadata {} has an invalid RFC3339 timestamp {}: {}";
constexpr std::string_view invalid_chain_identity = "snapshot {} has an invalid {} identity {}";
constexpr std::string_view own_parent = "snapshot {} cannot name itself as its parent snapshot";
constexpr std::string_view meta_own_parent = "snapshot metadata {} cannot name itself as its parent snapshot";
constexpr std::string_view unsafe_entry_path = "snapshot {} entry path {} is not a safe portable relative path";
constexpr std::string_view duplicate_entry = "snapshot {} contains duplicate entry identity ({}, {})";
constexpr std::string_view missing_hash = "snapshot {} file entry {} is missing its whole-file BLAKE3 hash";
constexpr std::string_view noncanonical_hash = "snapshot {} entry {} has a noncanonical whole-file BLAKE3 hash";
constexpr std::string_view total_overflow =
    "snapshot {} declares more total file bytes than the repository format can represent";
constexpr std::string_view noncanonical_chunk = "snapshot {} entry {} has a noncanonical chunk BLAKE3 hash";
constexpr std::string_view chunk_too_long = "snapshot {} entry {} declares chunk length {} above the repository maximum";
constexpr std::string_view chunk_overflow = "snapshot {} entry {} chunk lengths overflow u64";
constexpr std::string_view size_mismatch = "snapshot {} entry {} declares {} bytes but its chunks contain {}";
constexpr std::string_view empty_chunk = "snapshot {} entry {} contains an empty chunk";
constexpr std::string_view not_a_file = "snapshot {} entry {} is not a file but declares file content";
constexpr std::string_view nested_entry = "{} lies beneath the {} {}";
constexpr std::string_view file_word = "file";
constexpr std::string_view link_word = "symbolic link";
}  // namespace msg

std::string quoted(std::string_view s) { return util::text::escape_quoted(s); }

std::string quoted_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + util::text::escape_quoted(*s) + ")" : std::string("None");
}

engine_error::EngineError message(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

[[gnu::noinline]] bool is_reserved_component(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;  // every reserved stem has 3 or 4 letters
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// What each byte means to a portable path: the ASCII bytes a portable name never holds (control
// bytes, DEL and the characters some file systems reserve), the separator, and 0xC2, the lead
// byte of the C1 control characters U+0080 to U+009F. Every other byte from 0x80 up is a lead or
// continuation byte of some other character (or not UTF-8 at all), which a name may hold.
enum ByteClass : uint8_t { k_plain, k_unportable, k_separator, k_c1_lead };
constexpr auto k_byte_class = [] {
  std::array<ByteClass, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = k_unportable;
  t[0x7f] = k_unportable;
  for (char c : std::string_view("<>:\"\\|?*")) t[static_cast<size_t>(c)] = k_unportable;
  t['/'] = k_separator;
  t[0xC2] = k_c1_lead;
  return t;
}();

// The rules on a whole component, once its bytes have passed.
inline bool is_portable_name(std::string_view component) {
  // "." and ".." end in a dot like every other name refused for it.
  if (component.empty() || component.back() == ' ' || component.back() == '.') return false;
  // Only a stem (the name before its first dot) of 3 or 4 bytes can be reserved.
  const size_t n = component.size();
  if (n < 3 || (n > 4 && component[3] != '.' && component[4] != '.')) return true;
  return !is_reserved_component(component);
}

// Steps shared by the manifest and the sidecar: identity, timestamp, chain identities, parent.
struct Header {
  const std::string& id;
  const std::string& timestamp;
  const std::optional<std::string>& backup_set_id;
  const std::optional<std::string>& parent_snapshot_id;
  const std::optional<std::string>& base_full_snapshot_id;
};

engine_error::Result<void> validate_header(const Header& h, std::string_view timestamp_text,
                                           std::string_view own_parent_text) {
  if (!is_valid_snapshot_id(h.id)) return message(util::fmt(msg::invalid_identity, quoted(h.id)));
  if (auto parsed = time::rfc3339::parse(h.timestamp); !parsed.ok()) {
    return message(
        util::fmt(timestamp_text, h.id, quoted(h.timestamp), parsed.error().to_string()));
  }
  const std::pair<const std::optional<std::string>*, std::string_view> chain[] = {
      {&h.backup_set_id, "backup set"},
      {&h.parent_snapshot_id, "parent snapshot"},
      {&h.base_full_snapshot_id, "base full snapshot"},
  };
  for (const auto& [value, word] : chain) {
    if (*value && !is_valid_snapshot_id(**value)) {
      return message(util::fmt(msg::invalid_chain_identity, h.id, word, quoted(**value)));
    }
  }
  if (h.parent_snapshot_id && *h.parent_snapshot_id == h.id)
    return message(util::fmt(own_parent_text, h.id));
  return engine_error::success();
}

}  // namespace

bool is_valid_snapshot_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

#if defined(__SSE2__)
// Bit i of each mask stands for byte i of a block of 64 path bytes.
struct BlockMasks {
  uint64_t unportable = 0;  // control bytes, DEL and the characters some file systems reserve
  uint64_t separator = 0;   // '/', and the path's end, which closes a name as a separator does
  uint64_t dot = 0;
  uint64_t bad_end = 0;  // ' ' and '.', which no name ends in
  uint64_t c1_lead = 0;  // 0xC2
  uint64_t c1_tail = 0;  // 0x80 to 0x9F: after 0xC2, a C1 control character
};

// The masks of the 64 bytes at `p`, four vector compares' worth.
BlockMasks block_masks(const unsigned char* p) {
  const __m128i control_max = _mm_set1_epi8(0x1f);
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    auto bits = [k](__m128i lanes) {
      return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(lanes))} << (16 * k);
    };
    // The reserved characters come in pairs one bit apart: setting that bit folds each pair
    // onto one value, so five compares find all nine bytes.
    auto is_either = [&v](char bit, char c) {
      return _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(bit)), _mm_set1_epi8(c));
    };
    __m128i unportable = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    unportable = _mm_or_si128(unportable, is('"'));
    unportable = _mm_or_si128(unportable, is_either(0x10, ':'));    // '*' and ':'
    unportable = _mm_or_si128(unportable, is_either(0x02, '>'));    // '<' and '>'
    unportable = _mm_or_si128(unportable, is_either(0x40, '\x7f'));  // '?' and DEL
    unportable = _mm_or_si128(unportable, is_either(0x20, '|'));    // '\\' and '|'
    const __m128i dot = is('.');
    m.unportable |= bits(unportable);
    m.separator |= bits(is('/'));
    m.dot |= bits(dot);
    m.bad_end |= bits(_mm_or_si128(dot, is(' ')));
    m.c1_lead |= bits(is('\xc2'));
    m.c1_tail |= bits(_mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xa0))));  // signed: 0x80 to 0x9F
  }
  return m;
}

// Whether the name at `at` has a reserved stem; only stems of 3 or 4 bytes come here.
[[gnu::noinline]] bool reserved_name_at(const unsigned char* bytes, size_t at, size_t n) {
  size_t end = at;
  while (end < n && end - at < 5 && bytes[end] != '.' && bytes[end] != '/') ++end;
  if (end - at != 3 && end - at != 4) return false;
  return is_reserved_component(std::string_view(reinterpret_cast<const char*>(bytes + at), end - at));
}

// The rules of every name of a path at once, 64 bytes at a time: each rule is a test on a
// byte and its neighbours, made on bit masks with no step per name. Only a name whose stem has 3
// or 4 bytes is looked at on its own.
bool is_portable_path_blockwise(std::string_view path) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
  const size_t n = path.size();
  // The block holding the path's end (a path has one, even one of a multiple of 64 bytes) is
  // read from a copy filled out with a plain byte.
  unsigned char padded[64];
  auto masks_at = [&](size_t at) {
    if (n - at >= 64) return block_masks(bytes + at);
    const size_t left = n - at;
    std::memset(padded, 'a', sizeof padded);
    if (left != 0) std::memcpy(padded, bytes + at, left);
    BlockMasks m = block_masks(padded);
    m.separator |= uint64_t{1} << left;
    return m;
  };
  // Bit i: the mask's bit for byte i + k, taken from the next block where it runs past this one.
  auto ahead = [](uint64_t here, uint64_t next, int k) { return (here >> k) | (next << (64 - k)); };
  BlockMasks here = masks_at(0);
  uint64_t separator_before = 1;  // a path's first name starts as a name after a separator does
  for (size_t at = 0;; at += 64) {
    const bool last = n - at < 64;
    const BlockMasks next = last ? BlockMasks{} : masks_at(at + 64);
    const uint64_t starts = (here.separator << 1) | separator_before;  // bytes that begin a name
    const uint64_t name_ends = ahead(here.separator, next.separator, 1);  // bytes that end a name
    // Empty names (two separators side by side, or one at either end), names that end in a space
    // or a dot ("." and ".." among them), and C1 controls.
    const uint64_t fault = here.unportable | (here.separator & starts) | (here.bad_end & name_ends) |
                           (here.c1_lead & ahead(here.c1_tail, next.c1_tail, 1));
    if (fault != 0) return false;
    const uint64_t in_path = last ? (uint64_t{1} << (n - at)) - 1 : ~uint64_t{0};
    const uint64_t stem_end = here.dot | here.separator;
    const uint64_t next_stem_end = next.dot | next.separator;
    for (uint64_t m = starts & in_path & (ahead(stem_end, next_stem_end, 3) | ahead(stem_end, next_stem_end, 4));
         m != 0; m &= m - 1) {
      if (reserved_name_at(bytes, at + static_cast<size_t>(__builtin_ctzll(m)), n)) return false;
    }
    if (last) return true;
    separator_before = here.separator >> 63;
    here = next;
  }
}
#endif

}  // namespace

bool is_portable_path_bytewise(std::string_view path) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
  const size_t n = path.size();
  if (n == 0) return false;
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    const ByteClass kind = i == n ? k_separator : k_byte_class[bytes[i]];
    if (kind == k_plain) continue;
    if (kind == k_unportable) return false;
    if (kind == k_c1_lead) {
      if (i + 1 < n && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9f) return false;
      continue;
    }
    if (!is_portable_name(path.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

engine_error::Result<void> check_portable_path(std::string_view path) {
  // Every entry's path comes here.
#if defined(__SSE2__)
  const bool ok = is_portable_path_blockwise(path);
#else
  const bool ok = is_portable_path_bytewise(path);
#endif
  if (!ok) return message(std::string(msg::unportable_path));
  return engine_error::success();
}

namespace detail {

// A list of 8-byte fingerprints in document order, in a large block of fresh zero pages (huge
// pages where the system gives them): appending touches each page once and in order, where a table
// probed at random would miss the memory and the address cache on nearly every entry. Equal values
// are found once, at the end, by sorting.
class FingerprintList {
 public:
  // Lays out an empty list for `entries` values. Only an estimate: where the system has no room
  // for it, the list grows as the values come, and a push says when that fails.
  void reserve(uint64_t entries) {
    if (count_ != 0) return;
    size_t want = static_cast<size_t>(std::clamp<uint64_t>(entries, k_min_values, k_max_reserved_values));
    if (want > capacity_ && !allocate(want).ok()) return;
  }

  // The Io error of the system when the list has no room left for `value`.
  engine_error::Result<void> push(uint64_t value) {
    if (count_ == capacity_) QS_CHECK(grow());
    values_[count_++] = value;
    return engine_error::success();
  }

  // Every value, ascending. Reorders the list.
  std::span<const uint64_t> sorted() {
    sort_range(values_, values_ + count_, 64);
    return {values_, count_};
  }

  // The values held more than once, sorted, each once; empty when all differ. Reorders the list.
  std::vector<uint64_t> shared() {
    std::vector<uint64_t> out;
    const std::span<const uint64_t> all = sorted();
    for (size_t at = 0; at + 1 < all.size(); ++at) {
      if (all[at] == all[at + 1] && (out.empty() || out.back() != all[at])) out.push_back(all[at]);
    }
    return out;
  }

 private:
  static constexpr size_t k_min_values = 512;  // one small page
  // An estimate never lays out more than this (32 MiB); beyond it the list grows.
  static constexpr size_t k_max_reserved_values = size_t{1} << 22;
  static constexpr size_t k_leaf_values = 64;
  static constexpr unsigned k_digit_bits = 6;

  // Sorts [first, last), whose bits above `high` are all alike. The values are dealt in place
  // into 64 buckets by their next six bits, each bucket dealt again the same way, down to buckets
  // of a few dozen values that are sorted where they stand. Each pass writes to only 64 places at
  // a time, which stay in the cache, where one deal into thousands of buckets would miss it at
  // nearly every value. Keyed fingerprints spread evenly; any others are only slower, not wrong.
  static void sort_range(uint64_t* first, uint64_t* last, unsigned high) {
    const size_t n = static_cast<size_t>(last - first);
    if (n < 2) return;
    if (n <= k_leaf_values || high == 0) {
      std::sort(first, last);
      return;
    }
    const unsigned shift = high > k_digit_bits ? high - k_digit_bits : 0;
    const uint64_t mask = (uint64_t{1} << (high - shift)) - 1;
    auto digit = [shift, mask](uint64_t v) { return static_cast<size_t>((v >> shift) & mask); };
    constexpr size_t k_buckets = size_t{1} << k_digit_bits;
    std::array<size_t, k_buckets + 1> start{};
    for (const uint64_t* at = first; at != last; ++at) ++start[digit(*at) + 1];
    for (size_t b = 0; b < k_buckets; ++b) start[b + 1] += start[b];
    std::array<size_t, k_buckets> next;
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (size_t b = 0; b < k_buckets; ++b) {
      while (next[b] < start[b + 1]) {
        uint64_t v = first[next[b]];
        for (size_t d = digit(v); d != b; d = digit(v)) std::swap(v, first[next[d]++]);
        first[next[b]++] = v;
      }
    }
    for (size_t b = 0; b < k_buckets; ++b) sort_range(first + start[b], first + start[b + 1], shift);
  }

  engine_error::Result<void> allocate(size_t capacity) {
    platform::LargeBlock fresh = QS_TRY(platform::LargeBlock::allocate(capacity * sizeof(uint64_t)));
    platform::LargeBlock old = std::exchange(block_, std::move(fresh));
    uint64_t* moved = reinterpret_cast<uint64_t*>(block_.data());
    if (count_ != 0) std::memcpy(moved, values_, count_ * sizeof(uint64_t));
    values_ = moved;
    capacity_ = capacity;
    return engine_error::success();
  }

  engine_error::Result<void> grow() { return allocate(capacity_ == 0 ? k_min_values : capacity_ * 2); }

  platform::LargeBlock block_;
  uint64_t* values_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

}  // namespace detail

// The (source root, path) identities themselves: paths stored once in a text arena, root ids
// interned, and a util::FlatTable over 16-byte entries. Used only once two identities were found
// to share a fingerprint.
class ManifestChecker::IdentitySet {
 public:
  // False when the identity was already there.
  bool insert(const std::optional<std::string>& root, std::string_view path) {
    const uint32_t root_index = intern(root);
    table_.make_room([this](uint32_t at) { return hash(entries_[at].root, text(entries_[at])); });
    const util::FlatTable::Spot spot = table_.locate(hash(root_index, path), [&](uint32_t at) {
      return entries_[at].root == root_index && text(entries_[at]) == path;
    });
    if (spot.entry != util::FlatTable::k_none) return false;
    table_.fill(spot, static_cast<uint32_t>(entries_.size()));
    entries_.push_back(Entry{paths_.append(path), static_cast<uint32_t>(path.size()), root_index});
    return true;
  }

 private:
  struct Entry {
    uint64_t path;  // its position in paths_
    uint32_t len;
    uint32_t root;
  };
  static_assert(sizeof(Entry) == 16);
  static constexpr size_t k_block_size = size_t{1} << 20;

  // Paths come from the manifest: they are hashed with this process's key.
  static uint64_t hash(uint32_t root, std::string_view path) {
    return hashing::keyed_hash64(path) ^ util::FlatTable::mix(root);
  }
  std::string_view text(const Entry& entry) const { return paths_.view(entry.path, entry.len); }

  uint32_t intern(const std::optional<std::string>& root) {
    if (!root) return 0;
    for (size_t i = 0; i < roots_.size(); ++i) {
      if (roots_[i] == *root) return static_cast<uint32_t>(i + 1);
    }
    roots_.push_back(*root);
    return static_cast<uint32_t>(roots_.size());
  }

  std::deque<Entry> entries_;
  util::FlatTable table_;
  std::vector<std::string> roots_;
  util::TextArena paths_{k_block_size};
};

ManifestChecker::Fingerprint ManifestChecker::identity_fingerprint(const std::optional<std::string>& root,
                                                                  std::string_view path) {
  // An identity without a root, nearly every one, is its path's bytes as they stand. A rooted one
  // is laid out as a tag byte, the root's length, the root and the path, so that no (root, path)
  // pair reads as another; it can equal a bare path only by chance, which is a collision like any
  // other (and a portable path holds no byte below 0x20 anyway).
  uint64_t h = 0;
  if (!root) {
    h = hashing::keyed_hash64(path);
  } else {
    uint8_t stack[512];
    std::unique_ptr<uint8_t[]> heap;
    const size_t root_len = root->size();
    const size_t len = 9 + root_len + path.size();
    uint8_t* text = stack;
    if (len > sizeof stack) {
      heap = std::make_unique<uint8_t[]>(len);
      text = heap.get();
    }
    text[0] = 1;
    for (int i = 0; i < 8; ++i) text[1 + i] = static_cast<uint8_t>(uint64_t{root_len} >> (8 * i));
    if (root_len != 0) std::memcpy(text + 9, root->data(), root_len);
    if (!path.empty()) std::memcpy(text + 9 + root_len, path.data(), path.size());
    h = hashing::keyed_hash64(std::span<const uint8_t>(text, len));
  }
  Fingerprint out;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

namespace {

uint64_t fingerprint_value(const ManifestChecker::Fingerprint& fingerprint) {
  uint64_t v;
  std::memcpy(&v, fingerprint.data(), sizeof v);
  return v;
}

}  // namespace

ManifestChecker::ManifestChecker(FingerprintFn fingerprint)
    : fingerprint_(fingerprint), fingerprints_(std::make_unique<detail::FingerprintList>()) {}
ManifestChecker::ManifestChecker(Exact) : identities_(std::make_unique<IdentitySet>()) {}
ManifestChecker::~ManifestChecker() = default;

void ManifestChecker::size_for_document(uint64_t document_bytes) {
  // An entry takes some 300 to 600 bytes of text in the manifests a backup writes. The estimate
  // leans low, so that the list is not larger than growing would have made it; a denser
  // manifest only makes it grow.
  if (fingerprints_) fingerprints_->reserve(document_bytes / k_document_bytes_per_entry);
}

void ManifestChecker::fail(std::function<std::string(std::string_view)> fault) {
  fault_ = std::move(fault);
  // The fingerprints stay: a duplicate among the entries checked so far comes first.
  identities_.reset();
}

void ManifestChecker::add(const records::repo_records::ManifestEntry& entry) {
  if (entry_failed()) return;
  if (!check_portable_path(entry.path).ok()) {
    fail([path = quoted(entry.path)](std::string_view id) { return util::fmt(msg::unsafe_entry_path, id, path); });
    return;
  }
  if (identities_) {
    if (!identities_->insert(entry.source_root_id, entry.path)) {
      fail([root = quoted_optional(entry.source_root_id), path = quoted(entry.path)](std::string_view id) {
        return util::fmt(msg::duplicate_entry, id, root, path);
      });
      return;
    }
  } else {
    auto pushed = fingerprints_->push(fingerprint_value(fingerprint_(entry.source_root_id, entry.path)));
    if (!pushed.ok()) {
      no_room_ = std::move(pushed).take_error();
      return;
    }
    ++fingerprinted_;
  }
  auto fail_path = [&](std::string_view text) {
    fail([text, path = quoted(entry.path)](std::string_view id) { return util::fmt(text, id, path); });
  };

  if (entry.file_type != records::repo_records::EntryKind::File) {
    if (entry.hash || entry.chunks) fail_path(msg::not_a_file);
    return;
  }
  if (!entry.hash) return fail_path(msg::missing_hash);
  if (!util::text::is_lower_hex(*entry.hash, 64)) return fail_path(msg::noncanonical_hash);
  if (__builtin_add_overflow(total_file_bytes_, entry.size, &total_file_bytes_)) {
    return fail([](std::string_view id) { return util::fmt(msg::total_overflow, id); });
  }
  if (!entry.chunks) return;
  uint64_t sum = 0;
  bool has_empty_chunk = false;
  for (const auto& chunk : *entry.chunks) {
    if (!util::text::is_lower_hex(chunk.hash, 64)) return fail_path(msg::noncanonical_chunk);
    if (chunk.len > k_max_chunk_len) {
      return fail([path = quoted(entry.path), len = chunk.len](std::string_view id) {
        return util::fmt(msg::chunk_too_long, id, path, len);
      });
    }
    if (__builtin_add_overflow(sum, uint64_t{chunk.len}, &sum)) return fail_path(msg::chunk_overflow);
    if (chunk.len == 0) has_empty_chunk = true;
  }
  if (sum != entry.size) {
    return fail([path = quoted(entry.path), size = entry.size, sum](std::string_view id) {
      return util::fmt(msg::size_mismatch, id, path, size, sum);
    });
  }
  if (entry.size > 0 && has_empty_chunk) fail_path(msg::empty_chunk);
}

engine_error::Result<void> ManifestChecker::finish(const records::repo_records::Snapshot& s,
                                                   const ReadAgain& read_again) {
  QS_CHECK(validate_header({s.id, s.timestamp, s.backup_set_id, s.parent_snapshot_id, s.base_full_snapshot_id},
                           msg::invalid_timestamp, msg::own_parent));
  if (no_room_) return *no_room_;
  if (fingerprints_) {
    std::vector<uint64_t> shared = fingerprints_->shared();
    fingerprints_.reset();
    if (!shared.empty()) return confirm(s, read_again, shared);
  }
  if (fault_) return message(fault_(s.id));
  return engine_error::success();
}

engine_error::Result<void> ManifestChecker::confirm(const records::repo_records::Snapshot& s,
                                                    const ReadAgain& read_again,
                                                    const std::vector<uint64_t>& shared) const {
  // The first checked entry, in document order, whose fingerprint an earlier entry had: the
  // duplicate to report when the two identities are the same, and before that entry each shared
  // fingerprint has been met at most once.
  struct Identity {
    std::optional<std::string> root;
    std::string path;
  };
  std::vector<std::optional<Identity>> first_with(shared.size());
  bool suspect_found = false;
  std::optional<Identity> duplicate;
  uint64_t index = 0;
  QS_CHECK(read_again([&](const records::repo_records::ManifestEntry& entry) {
    if (suspect_found || index++ >= fingerprinted_) return;
    uint64_t fingerprint = fingerprint_value(fingerprint_(entry.source_root_id, entry.path));
    auto at = std::lower_bound(shared.begin(), shared.end(), fingerprint);
    if (at == shared.end() || *at != fingerprint) return;
    std::optional<Identity>& first = first_with[static_cast<size_t>(at - shared.begin())];
    if (!first) {
      first = Identity{entry.source_root_id, entry.path};
      return;
    }
    suspect_found = true;
    if (first->path == entry.path && first->root == entry.source_root_id) duplicate = std::move(first);
  }));
  if (duplicate) {
    return message(util::fmt(msg::duplicate_entry, s.id, quoted_optional(duplicate->root), quoted(duplicate->path)));
  }
  // Two identities share a fingerprint: the fingerprints can no longer decide, the texts do.
  ManifestChecker exact{Exact{}};
  QS_CHECK(read_again([&](const records::repo_records::ManifestEntry& entry) { exact.add(entry); }));
  return exact.finish(s, read_again);
}

engine_error::Result<void> validate_snapshot_manifest(const records::repo_records::Snapshot& s) {
  ManifestChecker checker;
  for (const auto& entry : s.entries) {
    checker.add(entry);
    if (checker.entry_failed()) break;
  }
  return checker.finish(s, [&s](const auto& each) {
    for (const auto& entry : s.entries) each(entry);
    return engine_error::success();
  });
}

std::string describe_nested_entry(const NestedEntry& nested) {
  const bool link = nested.holder_kind == records::repo_records::EntryKind::Symlink;
  return util::fmt(msg::nested_entry, quoted(nested.path), link ? msg::link_word : msg::file_word,
                   quoted(nested.holder));
}

struct NestedEntryCheck::Holder {
  uint64_t key = 0;     // its path's fingerprint, low bit clear
  uint64_t number = 0;  // among the files and links, in document order
  std::optional<std::string> root;
  std::string path;
  records::repo_records::EntryKind kind = records::repo_records::EntryKind::File;
  std::optional<std::string> beneath;  // the first entry found beneath it
};

namespace {

// The list holds a folder's fingerprint with its low bit clear and a file's or a link's with it
// set: a folder and a file of one path sort side by side. One bit less of fingerprint only makes
// the rare meeting by chance twice as likely, and a meeting is confirmed by the texts.
constexpr uint64_t k_holder_bit = 1;
uint64_t key_of(uint64_t fingerprint) { return fingerprint & ~k_holder_bit; }

bool is_holder(const records::repo_records::ManifestEntry& entry) {
  return entry.file_type != records::repo_records::EntryKind::Dir;
}

bool lies_beneath(std::string_view path, std::string_view above) {
  return path.size() > above.size() && path.starts_with(above) && path[above.size()] == '/';
}

}  // namespace

uint64_t NestedEntryCheck::step_fingerprint(uint64_t above, std::string_view name) {
  // The fingerprint above, then the name: a path's fingerprint is made a name at a time, so that
  // each folder above an entry costs its own name and not its whole path again.
  uint8_t stack[256];
  std::unique_ptr<uint8_t[]> heap;
  const size_t len = sizeof above + name.size();
  uint8_t* text = stack;
  if (len > sizeof stack) {
    heap = std::make_unique<uint8_t[]>(len);
    text = heap.get();
  }
  std::memcpy(text, &above, sizeof above);
  if (!name.empty()) std::memcpy(text + sizeof above, name.data(), name.size());
  return hashing::keyed_hash64(std::span<const uint8_t>(text, len));
}

NestedEntryCheck::NestedEntryCheck(StepFn step)
    : step_(step), fingerprints_(std::make_unique<detail::FingerprintList>()), recent_folders_(k_recent_folders) {}
NestedEntryCheck::~NestedEntryCheck() = default;

void NestedEntryCheck::fingerprint_path(const records::repo_records::ManifestEntry& entry) {
  const std::string_view path = entry.path;
  size_t shared = 0;  // leading names the previous path has too
  size_t start = 0;   // where the first name it does not share starts
  if (has_previous_ && root_ == entry.source_root_id) {
    const std::string_view before = path_;
    const size_t n = std::min(before.size(), path.size());
    size_t at = 0;
    for (; at < n && before[at] == path[at]; ++at) {
      if (path[at] == '/') {
        ++shared;
        start = at + 1;
      }
    }
    if ((at == before.size() || before[at] == '/') && (at == path.size() || path[at] == '/')) {
      ++shared;
      start = at + 1;
    }
  } else {
    root_ = entry.source_root_id;
    // The first name of an entry without a root follows 0; of one with a root, the root's own
    // fingerprint (its text after 1), which is 0 only by chance.
    root_fingerprint_ = root_ ? step_(1, *root_) : 0;
  }
  chain_.resize(std::min(shared, chain_.size()));
  uint64_t above = chain_.empty() ? root_fingerprint_ : chain_.back();
  for (size_t at = start; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    above = step_(above, path.substr(at, slash - at));
    chain_.push_back(above);
    at = slash + 1;
  }
  path_.assign(path);
  has_previous_ = true;
}

void NestedEntryCheck::add(const records::repo_records::ManifestEntry& entry) {
  if (no_room_) return;
  fingerprint_path(entry);
  auto push = [this](uint64_t value) {
    if (no_room_) return;
    auto pushed = fingerprints_->push(value);
    if (!pushed.ok()) no_room_ = std::move(pushed).take_error();
  };
  for (size_t level = 0; level + 1 < chain_.size(); ++level) {
    const uint64_t folder = key_of(chain_[level]);
    uint64_t& recent = recent_folders_[(folder >> 1) % k_recent_folders];
    if (recent == (folder | 1)) continue;
    recent = folder | 1;
    push(folder);
  }
  if (is_holder(entry) && !chain_.empty()) push(key_of(chain_.back()) | k_holder_bit);
}

engine_error::Result<std::optional<NestedEntry>> NestedEntryCheck::finish(const ManifestChecker::ReadAgain& read_again) {
  if (no_room_) return *no_room_;
  // The fingerprints that are a file's or a link's and a folder's too.
  std::vector<uint64_t> suspects;
  {
    const std::span<const uint64_t> all = fingerprints_->sorted();
    for (size_t at = 0; at < all.size();) {
      const uint64_t key = key_of(all[at]);
      bool folder = false;
      bool holder = false;
      for (; at < all.size() && key_of(all[at]) == key; ++at) (all[at] & k_holder_bit ? holder : folder) = true;
      if (folder && holder) suspects.push_back(key);
    }
  }
  fingerprints_.reset();
  recent_folders_ = {};
  if (suspects.empty()) return std::optional<NestedEntry>();

  for (uint64_t skip = 0;;) {
    bool more = false;
    std::vector<Holder> holders = QS_TRY(take_holders(read_again, suspects, skip, more));
    if (holders.empty()) return std::optional<NestedEntry>();
    skip = holders.back().number + 1;
    std::vector<uint64_t> keys;
    for (const Holder& holder : holders) keys.push_back(holder.key);
    std::sort(keys.begin(), keys.end());
    has_previous_ = false;
    QS_CHECK(read_again([&](const records::repo_records::ManifestEntry& entry) {
      fingerprint_path(entry);
      for (size_t level = 0; level + 1 < chain_.size(); ++level) {
        const uint64_t key = key_of(chain_[level]);
        if (!std::binary_search(keys.begin(), keys.end(), key)) continue;
        for (Holder& holder : holders) {
          if (holder.key == key && !holder.beneath && holder.root == entry.source_root_id &&
              lies_beneath(entry.path, holder.path)) {
            holder.beneath = entry.path;
          }
        }
      }
    }));
    for (Holder& holder : holders) {
      if (holder.beneath) return std::optional<NestedEntry>(NestedEntry{std::move(*holder.beneath), std::move(holder.path), holder.kind});
    }
    // Every one of them met a folder's fingerprint by chance.
    if (!more) return std::optional<NestedEntry>();
  }
}

engine_error::Result<std::vector<NestedEntryCheck::Holder>> NestedEntryCheck::take_holders(
    const ManifestChecker::ReadAgain& read_again, const std::vector<uint64_t>& suspects, uint64_t skip, bool& more) {
  std::vector<Holder> holders;
  uint64_t number = 0;
  has_previous_ = false;
  QS_CHECK(read_again([&](const records::repo_records::ManifestEntry& entry) {
    if (!is_holder(entry)) return;
    if (number++ < skip || more) return;
    fingerprint_path(entry);
    const uint64_t key = key_of(chain_.back());
    if (!std::binary_search(suspects.begin(), suspects.end(), key)) return;
    if (holders.size() == k_holders_per_reading) {
      more = true;
      return;
    }
    holders.push_back(Holder{key, number - 1, entry.source_root_id, entry.path, entry.file_type, std::nullopt});
  }));
  return holders;
}

engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& m) {
  return validate_header({m.id, m.timestamp, m.backup_set_id, m.parent_snapshot_id, m.base_full_snapshot_id},
                         msg::meta_invalid_timestamp, msg::meta_own_parent);
}

}  // namespace qs::restore_reader::snapshot_checks
