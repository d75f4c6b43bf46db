// Construction, root inspection, key resolution and the trivial operations of LocalBackend.
#include "backend/local/local_backend.h"

#include "fs/local_fs.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::backend::local {

namespace {

// Root inspection and key resolution.
namespace msg {
// Each {} below is filled in order by util::fmt, so a changed text must keep as many placeholders
// as its call sites pass arguments. Texts without a placeholder are handed to message() as they
// are.
constexpr const char* root_disappeared =
    "Repository root {} disappeared after this backend was opened. Refusing to recreate or write "
    "through a changed mount path.";
constexpr const char* root_uninspectable = "Could not inspect repository root {}: {}";
constexpr const char* root_is_link =
    "Repository root {} is a link or reparse point. Refusing access outside the configured "
    "repository.";
constexpr const char* root_not_directory = "Repository root {} is not a directory.";
constexpr const char* root_unresolvable = "Could not resolve repository root {}: {}";
constexpr const char* root_moved =
    "Repository root {} now resolves to {}. Refusing access through a changed link or mount path.";
constexpr const char* root_unbindable =
    "Could not bind repository root {} for identity verification: {}";
constexpr const char* root_identity_unreadable =
    "Could not bind repository root directory identity: {}";
constexpr const char* root_replaced =
    "Repository root {} was replaced by a different directory or mounted filesystem. Refusing "
    "access through the stale backend handle.";
constexpr const char* root_changed_capturing =
    "Repository root {} changed while its identity was being captured.";
constexpr const char* root_changed_binding =
    "Repository root {} changed while its identity was being bound.";
constexpr const char* key_not_relative =
    "Invalid repository key {}: keys must stay relative to the repository root.";
constexpr const char* path_escaped = "repository path escaped backend root";
constexpr const char* confinement_unproven = "Could not prove repository path confinement at {}: {}";
constexpr const char* path_is_link =
    "Repository path {} is a link or reparse point. Refusing access outside the repository root.";
constexpr const char* key_no_parent = "repository key has no parent";
constexpr const char* key_no_file_name = "repository key has no file name";
constexpr const char* parent_escaped = "Repository parent directory escaped the backend root.";
constexpr const char* no_account_root =
    "This storage provider does not support bounded account-root discovery. Choose the exact "
    "Quorrelstone repository folder instead.";
constexpr const char* non_normal_component = "repository path contains a non-normal component";
}  // namespace msg
// The trivial operations.

engine_error::EngineError message(std::string text) {
  // Wraps a finished text as an engine error. The refusals below return it directly, whatever
  // value type their Result carries.
  return engine_error::EngineError::message(std::move(text));
}

// The root the backend binds for `path`: its canonical form where it exists; for a root not
// created yet, the canonical form of its nearest existing ancestor with the missing names
// appended; the absolute path where neither can be found.
std::filesystem::path resolve_root(const std::filesystem::path& given) {
  // Starts from the path as given, so an empty path, or one that cannot be made absolute, still
  // goes through the steps below unchanged.
  std::filesystem::path absolute = given;
  if (!given.empty()) {
    auto made = fs::local_fs::absolute_path(given);
    if (made.ok()) absolute = std::move(made).value();
  }
  // Looks at the last path element itself, not at a link's target; the symlink test below depends
  // on that.
  auto st = platform::stat_path_nofollow(absolute);
  if (st.ok()) {
    // A link is returned unresolved, so inspect_repository_root later finds the link at this path
    // and refuses it. Resolving it here would quietly bind the link's target instead.
    if (st->kind == platform::FileKind::symlink) return absolute;
    auto canonical = platform::canonical_path(absolute);
    return canonical.ok() ? std::move(canonical).value() : absolute;
  }
  // Only a missing root justifies the climb to an ancestor. After any other error nothing is known
  // about the path, so it is kept as it is.
  if (!st.error().is_io_not_found()) return absolute;
  // Collected deepest first and therefore appended in reverse. With only /mnt existing, /mnt/a/b
  // gathers "b", then "a"; the canonical /mnt then grows to /mnt/a and /mnt/a/b.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = absolute;
  for (;;) {
    auto canonical = platform::canonical_path(current);
    if (canonical.ok()) {
      std::filesystem::path root = std::move(canonical).value();
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) root /= *it;
      return root;
    }
    if (!canonical.error().is_io_not_found()) return absolute;
    std::filesystem::path parent = current.parent_path();
    // Ends the climb where no further step up is possible: at the filesystem root, at a relative
    // path's first name, or at a path that ends without a file name. Without this the loop could
    // go on forever on a path whose parent is itself.
    if (!current.has_filename() || parent.empty() || parent == current) return absolute;
    missing.push_back(current.filename());
    current = parent;
  }
}

// The pieces of a key, split on both separators; empty pieces are dropped.
std::vector<std::string_view> key_pieces(std::string_view key) {
  // The pieces are views into `key`, so they are valid only as long as the caller's buffer is.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Runs one step past the last character, so the end of the key closes the final piece just as a
  // separator would. "a//b\c" gives "a", "b" and "c"; the empty stretch between the two slashes
  // fails the i > start test.
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/' || key[i] == '\\') {
      if (i > start) pieces.push_back(key.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// Detects drive-style keys such as "c:x". The first character is decoded as UTF-8 rather than
// taken as one byte, so a colon after a multi-byte character is found too. A key of a single
// character answers false.
bool second_character_is_colon(std::string_view key) {
  size_t pos = 0;
  if (key.empty()) return false;
  util::text::decode_utf8(key, pos);
  return pos < key.size() && key[pos] == ':';
}

}  // namespace

// Checks nothing itself. `root` has to arrive already resolved, because inspect_repository_root
// compares it for exact equality with the canonical path; open_local_backend prepares it that way.
LocalBackend::LocalBackend(std::filesystem::path root,
                           std::variant<fs::bound::CreationAnchor, std::string> creation_anchor,
                           std::optional<fs::bound::RootIdentity> root_identity)
    : root_(std::move(root)),
      creation_anchor_(std::move(creation_anchor)),
      root_identity_(root_identity) {}

// Null when the variant holds the failure text instead. Otherwise the pointer refers to the anchor
// stored in this backend, so it must not outlive the backend.
const fs::bound::CreationAnchor* LocalBackend::creation_anchor() const {
  return std::get_if<fs::bound::CreationAnchor>(&creation_anchor_);
}

// Returns a reference, so the case without a failure needs an empty string that outlives the call;
// the static provides it.
const std::string& LocalBackend::anchor_failure() const {
  static const std::string none;
  const std::string* failure = std::get_if<std::string>(&creation_anchor_);
  return failure != nullptr ? *failure : none;
}

// Hands out a copy made under the lock, since another thread may be recording the identity at the
// same moment. An empty answer can be outdated by the time the caller acts on it, which is why
// recorders must also check what record_root_identity returns.
std::optional<fs::bound::RootIdentity> LocalBackend::root_identity() const {
  std::lock_guard lock(identity_mutex_);
  return root_identity_;
}

// Test and assignment happen under one lock, so two threads cannot both record. The caller has to
// compare the answer with its own identity: if one thread stored A and this one brings B, it gets
// A back and knows that the root changed in between.
fs::bound::RootIdentity LocalBackend::record_root_identity(
    const fs::bound::RootIdentity& identity) const {
  std::lock_guard lock(identity_mutex_);
  if (!root_identity_) root_identity_ = identity;
  return *root_identity_;
}

std::shared_ptr<LocalBackend> open_local_backend(const std::filesystem::path& path) {
  std::filesystem::path root = resolve_root(path);
  std::optional<fs::bound::RootIdentity> identity;
  // A failed binding is dropped here and leaves the identity empty. The first inspection that
  // reaches an existing root, or the first descent that creates it, records the identity later.
  if (auto bound_identity = fs::bound::bind_root_identity(root); bound_identity.ok()) {
    identity = *bound_identity;
  }
  auto found = fs::bound::find_existing_anchor(root);
  if (!found.ok()) {
    return std::make_shared<LocalBackend>(std::move(root), found.error().to_string(), identity);
  }
  return std::make_shared<LocalBackend>(std::move(root), std::move(found).value(), identity);
}

// ---- root inspection ----

engine_error::Result<void> inspect_repository_root(const LocalBackend& backend) {
  const std::filesystem::path& root = backend.root();
  auto st = platform::stat_path_nofollow(root);
  if (!st.ok()) {
    if (st.error().is_io_not_found()) {
      // A missing root is acceptable only while no identity is recorded. Once one is, absence
      // means that the folder vanished or its mount went away, and carrying on could create a new
      // tree in the directory underneath.
      if (backend.root_identity())
        return message(util::fmt(msg::root_disappeared, platform::display_path(root)));
      return engine_error::success();  // not created yet
    }
    return message(util::fmt(msg::root_uninspectable, platform::display_path(root),
                             fs::confined_fs::io_text(st.error())));
  }
  if (st->kind == platform::FileKind::symlink)
    return message(util::fmt(msg::root_is_link, platform::display_path(root)));
  if (st->kind != platform::FileKind::directory) {
    return message(util::fmt(msg::root_not_directory, platform::display_path(root)));
  }
  auto canonical = platform::canonical_path(root);
  if (!canonical.ok()) {
    return message(util::fmt(msg::root_unresolvable, platform::display_path(root),
                             fs::confined_fs::io_text(canonical.error())));
  }
  // The stored root was canonical when it was bound, so a difference means that some part of the
  // path now leads elsewhere. If /data becomes a link to /other, the root /data/repo resolves to
  // /other/repo and is refused, although its last element is an ordinary directory.
  if (*canonical != root)
    return message(
        util::fmt(msg::root_moved, platform::display_path(root), platform::display_path(*canonical)));
  // The identity is read from an opened descriptor, so it belongs to the directory actually
  // opened, even if the path is changed again meanwhile.
  auto fd = fs::confined_fs::open_directory_no_reparse(root);
  if (!fd.ok()) {
    return message(util::fmt(msg::root_unbindable, platform::display_path(root),
                             fs::confined_fs::io_text(fd.error())));
  }
  auto identity = fs::bound::directory_identity(*fd);
  if (!identity.ok()) {
    return message(
        util::fmt(msg::root_identity_unreadable, fs::confined_fs::io_text(identity.error())));
  }
  // The same path can hold a different directory after a replacement or a remount. The comparisons
  // above would not notice that; the identity does.
  if (auto recorded = backend.root_identity()) {
    if (*recorded != *identity)
      return message(util::fmt(msg::root_replaced, platform::display_path(root)));
    return engine_error::success();
  }
  // First sighting of the root. If another thread recorded a different identity since the check
  // above, the two saw different directories and this call fails.
  if (backend.record_root_identity(*identity) != *identity) {
    return message(util::fmt(msg::root_changed_capturing, platform::display_path(root)));
  }
  return engine_error::success();
}

engine_error::Result<void> check_bound_root_identity(const LocalBackend& backend,
                                                     const fs::BoundDirectory& root) {
  // Takes the identity from the descriptor that the descent reached, not from the path. The
  // inspection at the end then opens the root by its path and compares it with the same recorded
  // identity, so both routes must lead to one directory.
  auto identity = fs::bound::directory_identity(root.fd());
  if (!identity.ok()) {
    return message(
        util::fmt(msg::root_identity_unreadable, fs::confined_fs::io_text(identity.error())));
  }
  if (auto recorded = backend.root_identity()) {
    if (*recorded != *identity)
      return message(util::fmt(msg::root_changed_binding, platform::display_path(backend.root())));
  } else if (backend.record_root_identity(*identity) != *identity) {
    return message(util::fmt(msg::root_changed_capturing, platform::display_path(backend.root())));
  }
  return inspect_repository_root(backend);
}

// ---- key resolution ----

engine_error::Result<std::filesystem::path> resolve_repository_key(const LocalBackend& backend,
                                                                   std::string_view key) {
  const std::filesystem::path& root = backend.root();
  // The empty key stands for the root itself. It is still inspected, and a root not yet created is
  // answered with its path.
  if (key.empty()) {
    QS_CHECK(inspect_repository_root(backend));
    return root;
  }
  auto refuse = [&] { return message(util::fmt(msg::key_not_relative, key)); };
  // Has to run before the split: key_pieces drops empty pieces, so "/etc" would otherwise turn
  // into the relative key "etc".
  if (key.front() == '/' || key.front() == '\\' || second_character_is_colon(key)) return refuse();
  std::vector<std::string_view> pieces = key_pieces(key);
  for (std::string_view piece : pieces) {
    // Dot pieces are refused, not normalised, so even "a/../b", which would stay beneath the root,
    // is an error.
    if (piece == "." || piece == "..") return refuse();
  }
  // Both separators split the key, so a backslash never survives into a Linux file name.
  std::filesystem::path relative;
  for (std::string_view piece : pieces) relative /= std::filesystem::path(std::string(piece));
  // Checks again the parts as std::filesystem divides them, because these, and not the string
  // pieces, are what the walk below appends to the root.
  for (const auto& part : relative) {
    if (part.has_root_path() || part == "." || part == "..") return refuse();
  }

  std::filesystem::path joined = relative.empty() ? root : root / relative;
  // The root is inspected on every resolution, before anything beneath it is looked at; the walk
  // below starts at the root's children and does not examine the root itself.
  QS_CHECK(inspect_repository_root(backend));
  if (!fs::bound::strip_path_prefix(joined, root)) return message(msg::path_escaped);

  // Examines one level at a time without following links. For "a/b/c" it looks at root/a, root/a/b
  // and root/a/b/c, so an object that is itself a link is refused as well. If root/a/b is missing
  // the walk ends there and the key still resolves, which lets writes name objects that do not
  // exist yet.
  std::filesystem::path prefix = root;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) {
      return message(msg::non_normal_component);
    }
    prefix /= part;
    auto st = platform::stat_path_nofollow(prefix);
    if (!st.ok()) {
      if (st.error().is_io_not_found()) break;  // nothing deeper can exist
      return message(util::fmt(msg::confinement_unproven, platform::display_path(prefix),
                               fs::confined_fs::io_text(st.error())));
    }
    if (st->kind == platform::FileKind::symlink)
      return message(util::fmt(msg::path_is_link, platform::display_path(prefix)));
  }
  return joined;
}

engine_error::Result<fs::BoundDirectory> open_key_parent_directory(
    const LocalBackend& backend, const std::filesystem::path& parent,
    fs::confined_fs::Create create) {
  // The descent starts at the anchor, which may lie above the root, so staying beneath the root
  // has to be checked here.
  if (!fs::bound::strip_path_prefix(parent, backend.root())) return message(msg::parent_escaped);
  const fs::bound::CreationAnchor* anchor = backend.creation_anchor();
  // This is where a failed anchor search from open_local_backend surfaces: the backend could be
  // built without an anchor, but no folder can be opened through it.
  if (anchor == nullptr) return message(backend.anchor_failure());
  fs::BoundDirectory directory = QS_TRY(fs::bound::check_creation_anchor(*anchor, parent, create));
  // Needed only after a creating descent with no identity on record. The second descent uses
  // Create::no, so it can only find the root and not make another one. If the identity check
  // fails, the whole call fails and the folder opened above is not handed out.
  if (create == fs::confined_fs::Create::yes && !backend.root_identity()) {
    // The root may just have been created by this descent: bind the one we reached.
    fs::BoundDirectory root = QS_TRY(
        fs::bound::check_creation_anchor(*anchor, backend.root(), fs::confined_fs::Create::no));
    QS_CHECK(check_bound_root_identity(backend, root));
  }
  return directory;
}

engine_error::Result<KeyParent> resolve_key_parent(const LocalBackend& backend,
                                                   std::string_view key) {
  std::filesystem::path path = QS_TRY(resolve_repository_key(backend, key));
  // Refuses a path with nothing above it. An empty key on the root /data/repo passes this test
  // with the parent /data, and is stopped by the prefix check in open_key_parent_directory.
  if (!path.has_parent_path() || path.parent_path() == path) return message(msg::key_no_parent);
  if (!path.has_filename()) return message(msg::key_no_file_name);
  fs::BoundDirectory parent =
      QS_TRY(open_key_parent_directory(backend, path.parent_path(), fs::confined_fs::Create::no));
  // The name must be copied out before the next line moves `path` into the result.
  std::string name = path.filename().native();
  return KeyParent{std::move(path), std::move(parent), std::move(name)};
}

// Every failure becomes an empty answer, so a refused key and a root that failed inspection look
// alike here. A returned path does not mean that the object exists.
std::optional<std::filesystem::path> local_path(const LocalBackend& backend, std::string_view key) {
  auto path = resolve_repository_key(backend, key);
  if (!path.ok()) return std::nullopt;
  return std::move(path).value();
}

// ---- the interface ----

engine_error::Result<std::vector<uint8_t>> LocalBackend::read(std::string_view key) const {
  // The local:: qualifier is required here and in the methods below: inside the class a plain read
  // would find the member itself and hide the free function of the same name.
  return local::read(*this, key);
}

engine_error::Result<uint64_t> LocalBackend::read_into(std::string_view key, const ReadTarget& target) const {
  return local::read_into(*this, key, target);
}

engine_error::Result<std::vector<uint8_t>> LocalBackend::read_bounded(std::string_view key,
                                                                      uint64_t limit) const {
  return local::read_bounded(*this, key, limit);
}

engine_error::Result<void> LocalBackend::read_verified(
    std::string_view key, const ExpectedObjectIdentity& expected) const {
  return local::read_verified(*this, key, expected);
}

engine_error::Result<void> LocalBackend::read_range_into(std::string_view key, uint64_t offset,
                                                         std::span<uint8_t> out) const {
  return local::read_range_into(*this, key, offset, out);
}

engine_error::Result<std::vector<uint8_t>> LocalBackend::read_range(std::string_view key,
                                                                    uint64_t offset,
                                                                    uint64_t length) const {
  return local::read_range(*this, key, offset, length);
}

engine_error::Result<void> LocalBackend::put(std::string_view key,
                                             std::span<const uint8_t> bytes) const {
  return put_object_atomic(*this, key, bytes);
}

// Two steps, not one atomic operation: a concurrent writer may slip in between.
engine_error::Result<bool> LocalBackend::put_if_absent(std::string_view key,
                                                       std::span<const uint8_t> bytes) const {
  // An error from exists ends the call before anything is written; it is not taken as absence.
  // Callers that need the check and the creation tied together have create_exclusive.
  if (QS_TRY(exists(key))) return false;
  QS_CHECK(put(key, bytes));
  return true;
}

engine_error::Result<ConditionalWriteOutcome> LocalBackend::create_exclusive(
    std::string_view key, std::span<const uint8_t> bytes) const {
  // A failure leaves through QS_TRY as an error, so NotApplied means just one thing: an object
  // already held the key.
  bool created = QS_TRY(local::create_exclusive(*this, key, bytes));
  return created ? ConditionalWriteOutcome::Applied : ConditionalWriteOutcome::NotApplied;
}

// Answers with a successful Result that holds Unsupported and writes nothing. Callers must look at
// the outcome, because ok() alone does not mean that a swap took place.
engine_error::Result<ConditionalWriteOutcome> LocalBackend::compare_and_swap(
    std::string_view, std::span<const uint8_t>, std::span<const uint8_t>) const {
  return ConditionalWriteOutcome::Unsupported;
}

CoordinationCapabilities LocalBackend::coordination_capabilities() const {
  return CoordinationCapabilities{false, false};
}

engine_error::Result<void> LocalBackend::put_owned(std::string_view key,
                                                   std::vector<uint8_t> bytes) const {
  // `bytes` is released when this call returns, on success and on failure.
  return put(key, bytes);
}

engine_error::Result<void> LocalBackend::put_stream(std::string_view key,
                                                    ByteSource& source) const {
  return put_object_streamed(*this, key, source);
}

engine_error::Result<bool> LocalBackend::exists(std::string_view key) const {
  return local::exists(*this, key);
}

engine_error::Result<std::vector<ListedObject>> LocalBackend::list_with_sizes(
    std::string_view prefix) const {
  return local::list_with_sizes(*this, prefix);
}

engine_error::Result<std::vector<std::string>> LocalBackend::list_keys(
    std::string_view prefix) const {
  return local::list_keys(*this, prefix);
}

// Fails without touching the disk; the message directs the user to pick the repository folder
// directly.
engine_error::Result<std::string> LocalBackend::discover_account_root() const {
  return message(msg::no_account_root);
}

engine_error::Result<bool> LocalBackend::any_matching(std::string_view prefix,
                                                      const KeyPredicate& predicate) const {
  return local::any_matching(*this, prefix, predicate);
}

engine_error::Result<uint64_t> LocalBackend::count_matching(std::string_view prefix,
                                                            const KeyPredicate& predicate) const {
  return local::count_matching(*this, prefix, predicate);
}

engine_error::Result<PrefixUsage> LocalBackend::prefix_usage(std::string_view prefix) const {
  return local::prefix_usage(*this, prefix);
}

// Has no separate accounting: the answer is the one prefix_usage gives for the same prefix.
engine_error::Result<PrefixUsage> LocalBackend::storage_usage(std::string_view prefix) const {
  return prefix_usage(prefix);
}

engine_error::Result<void> LocalBackend::delete_object(std::string_view key) const {
  return local::delete_object(*this, key);
}

// Deletes in the given order and stops at the first failure, without undoing anything. If the
// second of three keys fails, the first is already gone and the third is untouched. Repeating the
// same list is fine, because a missing object counts as deleted. An empty list succeeds without
// inspecting the root.
engine_error::Result<void> LocalBackend::delete_many(std::span<const std::string> keys) const {
  for (const std::string& key : keys) QS_CHECK(delete_object(key));
  return engine_error::success();
}

StorageTraits LocalBackend::storage_traits() const { return StorageTraits{false, true}; }

std::optional<std::filesystem::path> LocalBackend::local_path(std::string_view key) const {
  return local::local_path(*this, key);
}

}  // namespace qs::backend::local
