// target_identity: the identities under which a restore claims its target paths, so that two
// snapshot paths never land on one file of the target. An identity is volume-aware (it starts
// with the volume's identity) and case-aware (on a folder that a probe found case-insensitive,
// the path is compared in its folded form). A registry refuses a second claim of one identity,
// a file where a claimed path needs a folder, and, on a case-insensitive volume, names shaped
// like DOS short names that could alias an existing long name.
//
// Also here: the folder names under which a snapshot of several source roots is laid out, and
// the Unicode comparison folding (NFKC, full case folding, NFKC).
//
// Threads: a registry belongs to one thread at a time and takes no lock. The case probe's
// counter is the one process-wide state (atomic), so concurrent probes never pick one name.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine_error/result.h"
#include "fs/confined_fs.h"
#include "platform/platform.h"
#include "records/repo/snapshot.h"
#include "restore_target/path_text.h"

namespace qs::restore_target {

struct TargetIdentity {
  std::string text;
  bool case_sensitive = false;
};

// What a registry learned of one folder of the target: the nearest existing folder at or above
// it (the probe folder), that folder's canonical path and volume.
struct FolderFacts {
  std::filesystem::path probe;
  std::filesystem::path canonical;
  std::string volume;
  bool case_sensitive = false;
};

// A map from the ids of InternedTexts to small values, held in one array (open addressing) rather
// than a node per key: a restore of a million files keeps a claim per file, and a node-based map
// costs several times the few bytes the claim itself needs. The key k_empty is never stored.
template <class Value>
class IdMap {
 public:
  static constexpr uint32_t k_empty = UINT32_MAX;
  const Value* find(uint32_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == k_empty) return nullptr;
    }
  }
  Value* find(uint32_t key) { return const_cast<Value*>(static_cast<const IdMap&>(*this).find(key)); }
  bool contains(uint32_t key) const { return find(key) != nullptr; }
  // Stores `value` under a key not yet present; a present key keeps its value. The pointer is
  // valid until the next insertion.
  std::pair<Value*, bool> emplace(uint32_t key, Value value) {
    if (Value* present = find(key)) return {present, false};
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(key);
    while (slots_[i].key != k_empty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{key, std::move(value)};
    ++size_;
    return {&slots_[i].value, true};
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint32_t key = k_empty;
    Value value{};
  };
  size_t home(uint32_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (Slot& slot : old) {
      if (slot.key == k_empty) continue;
      size_t i = home(slot.key);
      while (slots_[i].key != k_empty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = std::move(slot);
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Texts made of '/'-separated pieces, each stored once: a text is the id of its last piece, which
// refers to the id of the text before it. The identities, labels and folder paths of a deep
// chain share their leading pieces, so a chain of n levels costs n pieces instead of n texts of
// up to n pieces each, and the files of one folder cost their names. Two texts are equal exactly
// when their ids are. A piece is a few integers, its name lies in a shared block of names, and the
// index is an array of ids: a piece costs its name and about two dozen bytes.
class InternedTexts {
 public:
  static constexpr uint32_t k_none = UINT32_MAX;
  // The last text interned through it and the id of each of its pieces: the next text starts from
  // the pieces the two share, so a caller interning neighbouring texts (the paths of a sorted
  // list) costs each text its new pieces, not all of them.
  struct Recent {
    std::string text;
    std::vector<size_t> ends;  // where each piece ends in `text`
    std::vector<uint32_t> ids;
  };
  // The id of `text`, stored when new.
  uint32_t intern(std::string_view text) { return append_pieces(k_none, text); }
  uint32_t intern(std::string_view text, Recent& recent);
  // The id of text(id) + "/" + `text`, with no second '/' when text(id) ends with one.
  uint32_t append(uint32_t id, std::string_view text);
  // The ids of the folders above a plain path text and of the text itself, top down: the
  // prefixes of the text up to each separator ("/" for a leading one), then the whole text.
  // `ends` receives where each prefix ends in the text.
  std::vector<uint32_t> prefixes(std::string_view text, std::vector<size_t>& ends, Recent& recent);
  std::string text(uint32_t id) const;
  // The id of text(parent) + "/" + `name` (of `name` alone for k_none) when it is stored, else
  // k_none: nothing is stored, so a text can be asked for without keeping it.
  uint32_t find(uint32_t parent, std::string_view name) const;
  // The id of the text before the last piece of text(id) (k_none for a text of one piece), and
  // that last piece.
  uint32_t parent_of(uint32_t id) const { return pieces_[id].parent; }
  std::string_view last_piece(uint32_t id) const { return name(pieces_[id]); }
  size_t size() const { return pieces_.size(); }

 private:
  struct Piece {
    uint32_t parent;
    uint32_t block;
    uint32_t offset;
    uint32_t size;
  };
  static constexpr size_t k_block_size = 64 * 1024;
  std::string_view name(const Piece& piece) const {
    return {blocks_[piece.block].get() + piece.offset, piece.size};
  }
  static size_t hash_of(uint32_t parent, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull);
  }
  uint32_t child(uint32_t parent, std::string_view name);
  uint32_t append_pieces(uint32_t id, std::string_view text);
  Piece store(uint32_t parent, std::string_view name);
  void grow_index();

  // A deque: it grows a chunk at a time, never copying what it holds.
  std::deque<Piece> pieces_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  uint32_t filling_ = k_none;  // the block short names are added to
  size_t block_used_ = 0;      // of that block
  std::vector<uint32_t> index_;  // piece id + 1 at the slot its hash leads to; 0 for an empty slot
};

// The file claims of a registry made with a caller's number, 8 bytes each in one array (open
// addressing): a hash of the claim's identity (the id of its text up to the last separator, and the
// piece after it) and the claim's number. An identity interned per file and a map entry for it cost
// over a hundred bytes, and a restore of a million files claims each of them. The hash only says
// where to look: a claim found under it is the same one only when its identity, worked out again
// from its number, is the same text.
class FileClaims {
 public:
  static constexpr uint32_t k_empty = UINT32_MAX;  // the number of an empty slot, never stored
  // Room for `claims` claims without growing: a caller that knows how many it makes reserves
  // them, so the array is not doubled (and held twice) at the largest moment of the pass.
  void reserve(size_t claims);
  // The number of the first claim stored under `hash` for which `same(number)` holds.
  template <class Same>
  std::optional<uint32_t> find(uint32_t hash, Same&& same) const {
    if (size_ == 0) return std::nullopt;
    for (size_t i = home(hash);; i = next(i)) {
      if (slots_[i].number == k_empty) return std::nullopt;
      if (slots_[i].hash == hash && same(slots_[i].number)) return slots_[i].number;
    }
  }
  // Stores a claim not yet present.
  void insert(uint32_t hash, uint32_t number);
  size_t size() const { return size_; }
  size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t number = k_empty;
  };
  // Any number of slots, not only a power of two: the hash's range is scaled onto the array.
  size_t home(uint32_t hash) const { return static_cast<size_t>((uint64_t{hash} * slots_.size()) >> 32); }
  size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  void rehash(size_t slots);
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// The claims of one pass over the target, and what it learned of the target's folders on the way
// (each folder is looked at once per pass, not once per path beneath it). Identities, labels and
// folder paths are held as ids of `texts`.
struct TargetIdentityRegistry {
  // Who claimed a target, for the refusal sentence: the id of a label text in `texts`, or (with
  // k_caller) a number the caller turns into its label with `label_of`, only when a sentence is
  // written. k_directory marks a claim of a folder.
  static constexpr uint64_t k_caller = uint64_t{1} << 63;
  static constexpr uint64_t k_directory = uint64_t{1} << 62;
  struct FolderIdentity {
    uint32_t text = InternedTexts::k_none;
    bool case_sensitive = false;
  };
  InternedTexts texts;
  InternedTexts::Recent recent_path, recent_identity, recent_label;
  // identity -> claimant, with k_directory for a folder: the claims not kept in `file_claims`
  // (folders, claims by label text, and files whose target is an existing folder).
  IdMap<uint64_t> claimed;
  IdMap<uint64_t> ancestors;  // identity -> first claimant
  std::unordered_map<std::string, bool> case_probe_cache;  // canonical probe folder -> case-sensitive
  TextMap<FolderFacts> folder_facts;             // existing folder as given -> its facts
  // The highest missing folder of the last walk up, and the facts of the existing folder above
  // it (which every folder beneath it shares).
  std::optional<std::pair<std::string, FolderFacts>> missing_top;
  IdMap<FolderIdentity> folder_identities;  // ancestor as given -> identity
  // Ancestors (as given) whose whole walk up to the top was checked and recorded without a
  // refusal: a later path beneath one of them stops its walk there, as the rest would find
  // nothing new.
  IdMap<bool> walked_ancestors;
  // The restore roots beneath which the case probe may create its file (and, for a root still
  // to be created, the existing folder it will be created in). A folder elsewhere is not probed
  // and counts as case-insensitive, as one where the probe cannot create its file.
  std::vector<std::filesystem::path> probe_roots;
  // The folder the last probe was made in, beneath an existing root (canonical path and handle):
  // the next probe folder beneath it is opened from it rather than from the root.
  std::optional<fs::BoundDirectory> nearest_probe_folder;
  // The label of a claim made with a caller's number (see k_caller).
  std::function<std::string(uint64_t)> label_of;
  // The target path of a claim made with a caller's number. With it, a file claim by number keeps
  // no text: it goes into `file_claims`, and its identity is worked out again from this path only
  // when another claim meets its hash.
  std::function<std::string(uint64_t)> target_of;
  FileClaims file_claims;
  static uint32_t hash_claim(uint32_t folder, std::string_view name);
  // Where `file_claims` looks for a claim; tests put in a weaker hash to make names meet.
  uint32_t (*claim_hash)(uint32_t folder, std::string_view name) = &hash_claim;
};

}  // namespace qs::restore_target

namespace qs::restore_target::target_identity {

using restore_target::TargetIdentity;
using restore_target::TargetIdentityRegistry;

std::string fold_for_compare(std::string_view text);
std::string sanitize_folder_name(std::string_view text);
restore_target::SourceRootFolderNames build_source_root_folder_names(
    const records::repo_records::Snapshot& snapshot);

// Never fails: canonicalisation, volume identity and the probe each have a fallback. The entry
// points take a path's text: a deep target is never split into a piece per folder on the way.
TargetIdentity identify_target(TargetIdentityRegistry& registry, std::string_view path);
TargetIdentity identify_target(TargetIdentityRegistry& registry, const std::filesystem::path& path);
// Whether the open folder is case-sensitive, found by creating a probe file in it and looking up
// its upper-case name. A folder in which no probe can be created counts as case-insensitive.
bool probe_case_sensitive(const platform::Fd& folder);
// The identity the registry recorded for a folder above a claimed path (as given), if any.
std::optional<TargetIdentity> recorded_folder_identity(TargetIdentityRegistry& registry, std::string_view folder);
// One component of a DOS short-name shape, such as PROGRA~1 or docume~1.txt.
bool is_short_name_shaped(std::string_view component);
// Nothing when the claim is recorded, else the refusal sentence.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           bool directory, std::string_view label);
// As above, with the path's own look (not following a final link) already taken by the caller.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           bool directory, std::string_view label,
                                           const engine_error::Result<platform::FileStat>& own);
// As above, the claim's label being the caller's number `label` (the registry's label_of makes
// its text when a refusal needs it): the registry keeps no text per claim.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           bool directory, uint64_t label,
                                           const engine_error::Result<platform::FileStat>& own);
// The three above for a path.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           bool directory, std::string_view label);
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           bool directory, std::string_view label,
                                           const engine_error::Result<platform::FileStat>& own);
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           bool directory, uint64_t label,
                                           const engine_error::Result<platform::FileStat>& own);
// Claims planned files, one at a time, in a fresh registry whose probes stay beneath `roots`.
class PlannedTargetCheck {
 public:
  explicit PlannedTargetCheck(const std::vector<std::filesystem::path>& roots);
  // For claims by number: `target_of` gives the target of the claim numbered n again, for the
  // refusal sentence, so no claim keeps its text.
  PlannedTargetCheck(const std::vector<std::filesystem::path>& roots,
                     std::function<std::filesystem::path(uint64_t)> target_of);
  engine_error::Result<void> claim(const std::filesystem::path& target);
  engine_error::Result<void> claim(const std::filesystem::path& target, uint64_t number);
  engine_error::Result<void> claim(std::string_view target, uint64_t number);
  // Room for `claims` claims by number, made before the first.
  void reserve(size_t claims) { registry_.file_claims.reserve(claims); }

 private:
  TargetIdentityRegistry registry_;
};

// Claims every planned file in a fresh registry whose probes stay beneath `roots`.
engine_error::Result<void> check_planned_targets(const std::vector<std::filesystem::path>& targets,
                                                 const std::vector<std::filesystem::path>& roots);

}  // namespace qs::restore_target::target_identity
