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
#include <vector>

#include "engine_error/result.h"
#include "fs/confined_fs.h"
#include "platform/platform.h"
#include "records/repo/snapshot.h"
#include "hashing/keyed_text.h"
#include "restore_target/path_text.h"
#include "util/flat_table.h"
#include "util/text_arena.h"

namespace qs::restore_target {

// Whether a claim is of a file or of a folder: a folder may be claimed again as the folder above
// other claims, a file never.
enum class ClaimKind { file, folder };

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

// A map from the ids of InternedTexts to small values: the ids and the values in two arrays under
// a util::FlatTable, rather than a node per key: a restore of a million files keeps a claim per
// file, and a node-based map costs several times the few bytes the claim itself needs.
template <class Value>
class IdMap {
 public:
  const Value* find(uint32_t key) const {
    const uint32_t at = table_.find(hash(key), same(key));
    return at == util::FlatTable::k_none ? nullptr : &values_[at].value;
  }
  Value* find(uint32_t key) { return const_cast<Value*>(static_cast<const IdMap&>(*this).find(key)); }
  bool contains(uint32_t key) const { return find(key) != nullptr; }
  // Stores `value` under a key not yet present; a present key keeps its value. The pointer is
  // valid until the next insertion.
  std::pair<Value*, bool> emplace(uint32_t key, Value value) {
    table_.make_room([this](uint32_t at) { return hash(keys_[at]); });
    const util::FlatTable::Spot spot = table_.locate(hash(key), same(key));
    if (spot.entry != util::FlatTable::k_none) return {&values_[spot.entry].value, false};
    table_.fill(spot, static_cast<uint32_t>(keys_.size()));
    keys_.push_back(key);
    values_.push_back(Held{std::move(value)});
    return {&values_.back().value, true};
  }
  size_t size() const { return keys_.size(); }

 private:
  // A value in a struct of its own, so that a map of bool hands out a bool*.
  struct Held {
    Value value;
  };
  // Ids are numbered in order by the texts, never by a document: mixing spreads them.
  static uint64_t hash(uint32_t key) { return util::FlatTable::mix(key); }
  auto same(uint32_t key) const {
    return [this, key](uint32_t at) { return keys_[at] == key; };
  }
  std::vector<uint32_t> keys_;
  std::vector<Held> values_;
  util::FlatTable table_;
};

// Texts made of '/'-separated pieces, each stored once: a text is the id of its last piece, which
// refers to the id of the text before it. The identities, labels and folder paths of a deep
// chain share their leading pieces, so a chain of n levels costs n pieces instead of n texts of
// up to n pieces each, and the files of one folder cost their names. Two texts are equal exactly
// when their ids are. A piece is a few integers, its name lies in a text arena, and the index is
// a flat table of piece ids: a piece costs its name and about two dozen bytes. The engine's other
// interning, hashing::TextIds, keeps each text whole instead, for forms that read a text back for
// every entry naming it: a text here is made again by walking its pieces.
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
    uint64_t name;  // its position in names_
    uint32_t parent;
    uint32_t size;
  };
  static_assert(sizeof(Piece) == 16);
  static constexpr size_t k_block_size = 64 * 1024;
  std::string_view name(const Piece& piece) const { return names_.view(piece.name, piece.size); }
  // Names come from documents: they are hashed with this process's key.
  static uint64_t hash_of(uint32_t parent, std::string_view name);
  uint32_t child(uint32_t parent, std::string_view name);
  uint32_t append_pieces(uint32_t id, std::string_view text);

  // A deque: it grows a chunk at a time, never copying what it holds.
  std::deque<Piece> pieces_;
  util::TextArena names_{k_block_size};
  util::FlatTable index_;  // over piece ids
};

// The file claims of a registry made with a caller's number, 8 bytes each in one array under a
// util::FlatTable: a hash of the claim's identity (the id of its text up to the last separator,
// and the piece after it) and the claim's number. An identity interned per file and a map entry
// for it cost over a hundred bytes, and a restore of a million files claims each of them. The
// hash only says where to look: a claim found under it is the same one only when its identity,
// worked out again from its number, is the same text.
class FileClaims {
 public:
  static constexpr uint32_t k_empty = UINT32_MAX;  // a number never stored
  // Room for `claims` claims without growing: a caller that knows how many it makes reserves
  // them, so the arrays are not doubled (and held twice) at the largest moment of the pass.
  void reserve(size_t claims);
  // The number of the first claim stored under `hash` for which `same(number)` holds.
  template <class Same>
  std::optional<uint32_t> find(uint32_t hash, Same&& same) const {
    const uint32_t at = table_.find(spread(hash), [&](uint32_t i) {
      return claims_[i].hash == hash && same(claims_[i].number);
    });
    if (at == util::FlatTable::k_none) return std::nullopt;
    return claims_[at].number;
  }
  // Stores a claim not yet present.
  void insert(uint32_t hash, uint32_t number);
  size_t size() const { return claims_.size(); }
  size_t capacity() const { return table_.slot_count(); }

 private:
  struct Claim {
    uint32_t hash;
    uint32_t number;
  };
  static_assert(sizeof(Claim) == 8);
  static uint64_t spread(uint32_t hash) { return util::FlatTable::mix(hash); }
  auto hash_of() const {
    return [this](uint32_t i) { return spread(claims_[i].hash); };
  }
  std::vector<Claim> claims_;
  util::FlatTable table_;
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
  hashing::KeyedTextMap<bool> case_probe_cache;          // canonical probe folder -> case-sensitive
  hashing::KeyedTextMap<FolderFacts> folder_facts;     // existing folder as given -> its facts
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

using restore_target::ClaimKind;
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
                                           ClaimKind kind, std::string_view label);
// As above, with the path's own look (not following a final link) already taken by the caller.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           ClaimKind kind, std::string_view label,
                                           const engine_error::Result<platform::FileStat>& own);
// As above, the claim's label being the caller's number `label` (the registry's label_of makes
// its text when a refusal needs it): the registry keeps no text per claim.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, std::string_view path,
                                           ClaimKind kind, uint64_t label,
                                           const engine_error::Result<platform::FileStat>& own);
// The three above for a path.
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           ClaimKind kind, std::string_view label);
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           ClaimKind kind, std::string_view label,
                                           const engine_error::Result<platform::FileStat>& own);
std::optional<std::string> register_target(TargetIdentityRegistry& registry, const std::filesystem::path& path,
                                           ClaimKind kind, uint64_t label,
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
