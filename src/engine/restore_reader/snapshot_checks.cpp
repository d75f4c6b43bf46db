#include "restore_reader/snapshot_checks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "hashing/keyed_hash.h"
#include "platform/large_block.h"
#include "time/rfc3339.h"
#include "util/format.h"
#include "util/text.h"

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

// The rules on a whole component, once its bytes have passed. Inline: it runs for every
// component of every path, and nearly always decides on its first tests.
[[gnu::always_inline]] inline bool is_portable_name(std::string_view component) {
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

using Bytes16 = uint8_t __attribute__((vector_size(16)));

Bytes16 splat(uint8_t c) { return Bytes16{} + c; }

// The lanes of a vector compare as two words, each lane 0x00 or 0xFF.
struct Lanes {
  uint64_t word[2];
  bool any() const { return (word[0] | word[1]) != 0; }
};

template <class V>
Lanes lanes_of(const V& v) {
  static_assert(sizeof(V) == 16);
  Lanes out;
  std::memcpy(out.word, &v, 16);
  return out;
}

// The lanes of 16 path bytes no portable name holds, not counting the separator: control bytes,
// DEL, the reserved characters, and C1 control characters (0xC2 followed by 0x80 to 0x9F, the
// byte after each lane in `next`).
Lanes unportable_lanes(const Bytes16& v, const Bytes16& next) {
  auto is = [&v](uint8_t c) { return v == splat(c); };
  auto c1 = is(0xC2) & (next >= splat(0x80)) & (next <= splat(0x9f));
  return lanes_of((v < splat(0x20)) | is(0x7f) | is('"') | is('*') | is(':') | is('<') | is('>') | is('?') |
                  is('\\') | is('|') | c1);
}

}  // namespace

engine_error::Result<void> check_portable_path(std::string_view path) {
  // Every entry's path comes here. Sixteen bytes at a time, one vector compare where the machine
  // has one, with the components closed at the separators found; the last bytes of a path are
  // read as the block that ends it. A block holding anything unportable, and a path too short for
  // a block, are read byte by byte. A component's rules are applied at the separator or the end
  // that closes it.
  const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
  const size_t n = path.size();
  bool ok = !path.empty();
  bool done = false;
  size_t start = 0;
  // Closes the components at the separators among `lanes` of the block at `base`.
  auto close_components = [&](Lanes separators, size_t base) {
    for (size_t half = 0; half < 2 && ok; ++half) {
      for (uint64_t m = separators.word[half]; m != 0 && ok; m &= m - 1) {
        size_t at = base + half * 8 + static_cast<size_t>(__builtin_ctzll(m)) / 8;
        ok = is_portable_name(path.substr(start, at - start));
        start = at + 1;
      }
    }
  };
  for (size_t i = 0; ok && !done;) {
    size_t bytewise_end = i + 1;
    if constexpr (std::endian::native == std::endian::little) {
      if (n - i >= 17) {
        Bytes16 v;
        Bytes16 next;
        std::memcpy(&v, bytes + i, 16);
        std::memcpy(&next, bytes + i + 1, 16);
        if (!unportable_lanes(v, next).any()) {
          close_components(lanes_of(v == splat('/')), i);
          i += 16;
          continue;
        }
        bytewise_end = i + 16;
      } else if (n >= 17 && i < n) {
        // The block that ends the path, its lanes before `i` already read. Its last lane has no
        // byte after it, so it cannot start a C1 control character.
        size_t base = n - 16;
        Bytes16 v;
        Bytes16 next;
        std::memcpy(&v, bytes + base, 16);
        std::memcpy(&next, bytes + base + 1, 15);
        next[15] = 0;
        size_t skip = i - base;
        auto keep = [skip](Lanes l) {
          if (skip < 8) {
            l.word[0] &= ~uint64_t{0} << (8 * skip);
          } else {
            l.word[0] = 0;
            l.word[1] &= ~uint64_t{0} << (8 * (skip - 8));
          }
          return l;
        };
        if (!keep(unportable_lanes(v, next)).any()) {
          close_components(keep(lanes_of(v == splat('/'))), base);
          if (ok) ok = is_portable_name(path.substr(start));
          done = true;
          continue;
        }
        bytewise_end = n + 1;
      }
    }
    for (; ok && i < bytewise_end; ++i) {
      ByteClass kind = i == n ? k_separator : k_byte_class[bytes[i]];
      if (kind == k_plain) continue;
      if (kind == k_separator) {
        ok = is_portable_name(path.substr(start, i - start));
        if (i == n) {
          done = true;
          break;
        }
        start = i + 1;
      } else if (kind == k_unportable) {
        ok = false;
      } else if (i + 1 < n && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9f) {
        ok = false;  // a C1 control character
      }
    }
  }
  if (!ok) return message(std::string(msg::unportable_path));
  return engine_error::success();
}

// The fingerprints of the entry identities seen so far, in an open-addressing table of 16-byte
// slots (a zero slot is free; a zero fingerprint is stored as another value, a collision that
// `finish` resolves like any other). The table is a large block of fresh zero pages, huge pages
// where the system gives them: each page is first touched by the insert that lands on it, not
// once more by a clearing pass; the random probes of a table of megabytes miss the address
// cache far less; and a table sized from the document never moves.
class ManifestChecker::FingerprintSet {
 public:
  // Sizes an empty table for `entries` entries.
  void reserve(uint64_t entries) {
    if (count_ != 0) return;
    size_t want = k_min_slots;
    while (want < k_max_reserved_slots && want / 4 * 3 < entries) want *= 2;
    if (want > capacity_) allocate(want);
  }

  // Starts fetching the slot where the fingerprint's probe begins.
  void prefetch(const Fingerprint& fingerprint) const {
    if (capacity_ == 0) return;
    uint64_t low;
    std::memcpy(&low, fingerprint.data(), sizeof low);
    __builtin_prefetch(&slots_[static_cast<size_t>(low == 0 ? 1 : low) & (capacity_ - 1)]);
  }

  // False when the fingerprint was already there.
  bool insert(const Fingerprint& fingerprint) {
    Slot slot;
    std::memcpy(&slot, fingerprint.data(), sizeof slot);
    if (slot.low == 0 && slot.high == 0) slot.low = 1;
    if ((count_ + 1) * 4 > capacity_ * 3) grow();
    size_t mask = capacity_ - 1;
    for (size_t i = static_cast<size_t>(slot.low) & mask;; i = (i + 1) & mask) {
      Slot& at = slots_[i];
      if (at.low == slot.low && at.high == slot.high) return false;
      if (at.low == 0 && at.high == 0) {
        at = slot;
        ++count_;
        return true;
      }
    }
  }

 private:
  struct Slot {
    uint64_t low = 0;
    uint64_t high = 0;
  };
  static_assert(sizeof(Slot) == sizeof(Fingerprint));
  static constexpr size_t k_min_slots = 1024;
  // An estimate never reserves more than this (64 MiB of slots); beyond it the table grows.
  static constexpr size_t k_max_reserved_slots = size_t{1} << 22;

  void allocate(size_t capacity) {
    auto fresh = platform::LargeBlock::allocate(capacity * sizeof(Slot));
    if (!fresh.ok()) throw std::bad_alloc();
    block_ = std::move(fresh).value();
    slots_ = reinterpret_cast<Slot*>(block_.data());
    capacity_ = capacity;
  }

  void grow() {
    platform::LargeBlock old_block = std::move(block_);
    const Slot* old = slots_;
    size_t old_capacity = capacity_;
    allocate(old_capacity == 0 ? k_min_slots : old_capacity * 2);
    size_t mask = capacity_ - 1;
    for (size_t j = 0; j < old_capacity; ++j) {
      const Slot& slot = old[j];
      if (slot.low == 0 && slot.high == 0) continue;
      size_t i = static_cast<size_t>(slot.low) & mask;
      while (slots_[i].low != 0 || slots_[i].high != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  platform::LargeBlock block_;
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

// The (source root, path) identities themselves: paths stored once in large blocks, root ids
// interned, and an open-addressing table of 24-byte slots over them. Used only once two
// identities were found to share a fingerprint.
class ManifestChecker::IdentitySet {
 public:
  // False when the identity was already there.
  bool insert(const std::optional<std::string>& root, std::string_view path) {
    uint32_t root_index = intern(root);
    uint64_t h = std::hash<std::string_view>{}(path) ^ (uint64_t{root_index} * 0x9e3779b97f4a7c15ULL);
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.text == nullptr) {
        slot = Slot{h, store(path), static_cast<uint32_t>(path.size()), root_index};
        ++count_;
        return true;
      }
      if (slot.hash == h && slot.root == root_index && std::string_view(slot.text, slot.len) == path) return false;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* text = nullptr;
    uint32_t len = 0;
    uint32_t root = 0;
  };
  static constexpr size_t k_block_size = size_t{1} << 20;

  uint32_t intern(const std::optional<std::string>& root) {
    if (!root) return 0;
    for (size_t i = 0; i < roots_.size(); ++i) {
      if (roots_[i] == *root) return static_cast<uint32_t>(i + 1);
    }
    roots_.push_back(*root);
    return static_cast<uint32_t>(roots_.size());
  }

  const char* store(std::string_view path) {
    // An empty path still needs a non-null address to mark its slot as taken.
    size_t need = path.empty() ? 1 : path.size();
    if (need > k_block_size / 4) {
      large_.push_back(std::make_unique<char[]>(need));
      std::copy(path.begin(), path.end(), large_.back().get());
      return large_.back().get();
    }
    if (blocks_.empty() || block_used_ + need > k_block_size) {
      blocks_.push_back(std::make_unique<char[]>(k_block_size));
      block_used_ = 0;
    }
    char* at = blocks_.back().get() + block_used_;
    std::copy(path.begin(), path.end(), at);
    block_used_ += need;
    return at;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.text == nullptr) continue;
      size_t i = static_cast<size_t>(slot.hash) & mask;
      while (slots_[i].text != nullptr) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  std::vector<std::string> roots_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  size_t block_used_ = 0;
};

ManifestChecker::Fingerprint ManifestChecker::identity_fingerprint(const std::optional<std::string>& root,
                                                                  std::string_view path) {
  // The root's length goes first, so that no (root, path) pair reads as another. Short
  // identities, nearly all of them, are laid out on the stack.
  uint8_t stack[512];
  std::unique_ptr<uint8_t[]> heap;
  size_t root_len = root ? root->size() : 0;
  size_t len = 9 + root_len + path.size();
  uint8_t* text = stack;
  if (len > sizeof stack) {
    heap = std::make_unique<uint8_t[]>(len);
    text = heap.get();
  }
  text[0] = root ? 1 : 0;
  for (int i = 0; i < 8; ++i) text[1 + i] = static_cast<uint8_t>(uint64_t{root_len} >> (8 * i));
  if (root_len != 0) std::memcpy(text + 9, root->data(), root_len);
  if (!path.empty()) std::memcpy(text + 9 + root_len, path.data(), path.size());
  hashing::Hash128 h = hashing::keyed_hash128(std::span<const uint8_t>(text, len));
  Fingerprint out;
  std::memcpy(out.data(), &h.low, 8);
  std::memcpy(out.data() + 8, &h.high, 8);
  return out;
}

ManifestChecker::ManifestChecker(FingerprintFn fingerprint)
    : fingerprint_(fingerprint), fingerprints_(std::make_unique<FingerprintSet>()) {}
ManifestChecker::ManifestChecker(Exact) : identities_(std::make_unique<IdentitySet>()) {}
ManifestChecker::~ManifestChecker() = default;

void ManifestChecker::size_for_document(uint64_t document_bytes) {
  // An entry takes some 300 to 600 bytes of text in the manifests a backup writes. The estimate
  // leans low, so that the table is not larger than growing would have made it; a denser
  // manifest only makes it grow.
  if (fingerprints_) fingerprints_->reserve(document_bytes / k_document_bytes_per_entry);
}

void ManifestChecker::fail(std::function<std::string(std::string_view)> fault) {
  // An earlier entry still waiting for its duplicate check comes first.
  if (settle_pending()) return;
  fault_ = std::move(fault);
  // Nothing more is checked: the memory goes back now.
  fingerprints_.reset();
  identities_.reset();
}

bool ManifestChecker::settle_pending() {
  for (; pending_count_ > 0; --pending_count_) {
    Pending& p = pending_[pending_first_];
    pending_first_ = (pending_first_ + 1) % k_lookahead;
    if (fingerprints_->insert(p.fingerprint)) continue;
    std::optional<std::string> root;
    if (p.has_root) root = std::move(p.root);
    suspect_ = Suspect{p.index, root, std::move(p.path)};
    pending_count_ = 0;
    fault_ = [root = quoted_optional(root), path = quoted(suspect_->path)](std::string_view id) {
      return util::fmt(msg::duplicate_entry, id, root, path);
    };
    fingerprints_.reset();
    return true;
  }
  return false;
}

void ManifestChecker::add(const records::repo_records::ManifestEntry& entry) {
  if (fault_) return;
  const uint64_t index = entries_++;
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
    // The fingerprint's slot is far away in a large table: it is fetched now and looked at a few
    // entries later, in document order, so that no entry waits for the memory.
    if (pending_count_ == k_lookahead) {
      Pending& oldest = pending_[pending_first_];
      pending_first_ = (pending_first_ + 1) % k_lookahead;
      --pending_count_;
      if (!fingerprints_->insert(oldest.fingerprint)) {
        pending_first_ = (pending_first_ + k_lookahead - 1) % k_lookahead;
        ++pending_count_;
        settle_pending();
        return;
      }
    }
    Pending& p = pending_[(pending_first_ + pending_count_) % k_lookahead];
    ++pending_count_;
    p.index = index;
    p.fingerprint = fingerprint_(entry.source_root_id, entry.path);
    p.has_root = entry.source_root_id.has_value();
    p.root.assign(p.has_root ? *entry.source_root_id : std::string());
    p.path.assign(entry.path);
    fingerprints_->prefetch(p.fingerprint);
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
  if (!fault_ && fingerprints_) settle_pending();
  QS_CHECK(validate_header({s.id, s.timestamp, s.backup_set_id, s.parent_snapshot_id, s.base_full_snapshot_id},
                           msg::invalid_timestamp, msg::own_parent));
  if (suspect_) return confirm(s, read_again);
  if (fault_) return message(fault_(s.id));
  return engine_error::success();
}

engine_error::Result<void> ManifestChecker::confirm(const records::repo_records::Snapshot& s,
                                                    const ReadAgain& read_again) const {
  bool duplicate = false;
  uint64_t index = 0;
  QS_CHECK(read_again([&](const records::repo_records::ManifestEntry& entry) {
    if (!duplicate && index < suspect_->index && entry.path == suspect_->path &&
        entry.source_root_id == suspect_->root) {
      duplicate = true;
    }
    ++index;
  }));
  if (duplicate) return message(fault_(s.id));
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

engine_error::Result<void> validate_snapshot_meta(const records::repo_records::SnapshotMeta& m) {
  return validate_header({m.id, m.timestamp, m.backup_set_id, m.parent_snapshot_id, m.base_full_snapshot_id},
                         msg::meta_invalid_timestamp, msg::meta_own_parent);
}

}  // namespace qs::restore_reader::snapshot_checks
