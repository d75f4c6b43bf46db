/*
 * Resolves the application folder from environment variables and reads whole files into memory
 * under a size limit. The path reader and the directory-child reader each wrap their stat and open
 * calls in two lambdas and hand them to read_bounded, which holds all the checks. That routine
 * inspects the name, opens it, inspects the open descriptor, reads, and inspects the descriptor
 * again, in that order. The lock-info readers add JSON parsing on top, so a file refused by the
 * read never reaches the parser.
 */
#include "settings_io/settings_io.h"

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <limits>

#include "util/format.h"
#include "util/text.h"

namespace qs::settings_io {

namespace {

namespace msg {
constexpr const char* no_app_data_dir = "no app data dir";
constexpr const char* not_regular =
    "{} is not one regular non-reparse file; preserving it for inspection";
constexpr const char* larger_than = "{} is larger than {} bytes; preserving it for inspection";
constexpr const char* grew_beyond =
    "{} grew beyond {} bytes while it was being read; preserving it for inspection";
constexpr const char* changed_size =
    "{} changed size while it was being read; preserving it for inspection";
constexpr const char* changed_kind =
    "{} changed to a non-regular or reparse file while opening; preserving it for inspection";
}  // namespace msg

// Gives a plain message error, which each refusing return converts into the Result type of its
// caller.
engine_error::EngineError refusal(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// A non-blank, absolute directory from an environment variable; XDG ignores relative values.
std::optional<std::filesystem::path> absolute_from_environment(std::string_view name) {
  auto value = platform::environment_variable(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The steps of the bounded read, over the two ways a file is reached (a path or a child of an
// open directory); neither follows a final symbolic link.
engine_error::Result<std::vector<uint8_t>> read_bounded(
    const std::function<engine_error::Result<platform::FileStat>()>& stat_unfollowed,
    const std::function<engine_error::Result<platform::Fd>()>& open_unfollowed,
    std::string_view label, uint64_t limit) {
  // Inspecting the name first lets a device, folder or link be refused without ever being opened.
  platform::FileStat before = QS_TRY(stat_unfollowed());
  if (before.kind != platform::FileKind::regular) return refusal(util::fmt(msg::not_regular, label));
  if (before.size > limit) return refusal(util::fmt(msg::larger_than, label, limit));

  // Not unwrapped with QS_TRY, because two system error codes have to be turned into a refusal
  // before the rest pass through unchanged.
  auto opened = open_unfollowed();
  if (!opened.ok()) {
    int e = platform::os_error(opened.error());
    // ELOOP: it became a link since it was inspected; ENXIO: a socket or a FIFO without a writer.
    if (e == ELOOP || e == ENXIO) return refusal(util::fmt(msg::changed_kind, label));
    return std::move(opened).take_error();
  }
  platform::Fd fd = std::move(opened).value();
  // The name may have been replaced between the first stat and the open. From here the checks use
  // the descriptor, so they describe the very file that is read, and the expected size comes from
  // it too.
  platform::FileStat at_open = QS_TRY(platform::stat_fd(fd));
  if (at_open.kind != platform::FileKind::regular) return refusal(util::fmt(msg::changed_kind, label));
  uint64_t expected = at_open.size;
  if (expected > limit) return refusal(util::fmt(msg::larger_than, label, limit));

  // One byte above the limit is enough to prove growth: a limit of 65,536 gives a cap of 65,537.
  // The largest limit stays as it is, since adding one would wrap to zero and the loop would read
  // nothing.
  uint64_t cap = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  std::vector<uint8_t> bytes;
  // The limit check above must come first, as it bounds this allocation.
  bytes.reserve(static_cast<size_t>(expected));
  uint8_t chunk[16384];
  while (bytes.size() < cap) {
    // Never asks for more than the cap leaves. With a cap of 65,537, four full chunks of 16,384
    // are followed by a request for a single byte.
    uint64_t want = std::min<uint64_t>(sizeof chunk, cap - bytes.size());
    size_t n = QS_TRY(platform::read(fd, std::span<uint8_t>(chunk, static_cast<size_t>(want))));
    // End of file. If the file shrank, fewer bytes than expected have arrived and the size
    // comparison below refuses them.
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (bytes.size() > limit) return refusal(util::fmt(msg::grew_beyond, label, limit));
  platform::FileStat after = QS_TRY(platform::stat_fd(fd));
  // The second stat catches a size change after the last read; the byte count catches a read that
  // ended early or ran past the expected size. Only sizes are compared.
  if (after.size != expected || bytes.size() != expected) {
    return refusal(util::fmt(msg::changed_size, label));
  }
  return bytes;
}

// Views the bytes in place with an explicit length, so no terminating zero is needed.
engine_error::Result<records::repo_records::LockInfo> parse_lock_info(
    const std::vector<uint8_t>& bytes) {
  return records::repo_records::parse_lock_info_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

engine_error::Result<std::filesystem::path> app_data_dir() {
  if (auto value = platform::environment_variable(k_app_data_dir_variable)) {
    // Invalid UTF-8 or a blank value is no error here; the search goes on with the per-user
    // folders.
    if (util::text::is_valid_utf8(*value)) {
      std::string_view trimmed = util::text::trim(*value);
      if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
  }
  if (auto data_home = absolute_from_environment("XDG_DATA_HOME")) {
    return *data_home / k_application_folder;
  }
  if (auto home = absolute_from_environment("HOME")) {
    return *home / ".local" / "share" / k_application_folder;
  }
  return engine_error::EngineError::message(msg::no_app_data_dir);
}

engine_error::Result<std::vector<uint8_t>> read_regular_file_bounded(
    const std::filesystem::path& path, std::string_view label, uint64_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO; the
  // descriptor check then refuses it. O_NOFOLLOW makes a link fail with ELOOP.
  return read_bounded([&] { return platform::stat_path_nofollow(path); },
                      [&] { return platform::open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK); },
                      label, limit);
}

engine_error::Result<std::vector<uint8_t>> read_regular_file_bounded_at(const platform::Fd& dir,
                                                                        std::string_view name,
                                                                        std::string_view label,
                                                                        uint64_t limit) {
  return read_bounded([&] { return platform::stat_at_nofollow(dir, name); },
                      [&] { return platform::open_at(dir, name, O_RDONLY | O_NONBLOCK); }, label,
                      limit);
}

engine_error::Result<records::repo_records::LockInfo> read_lock_info_file(
    const std::filesystem::path& path, std::string_view label, uint64_t limit) {
  auto bytes = QS_TRY(read_regular_file_bounded(path, label, limit));
  return parse_lock_info(bytes);
}

engine_error::Result<records::repo_records::LockInfo> read_lock_info_file_at(
    const platform::Fd& dir, std::string_view name, std::string_view label, uint64_t limit) {
  auto bytes = QS_TRY(read_regular_file_bounded_at(dir, name, label, limit));
  return parse_lock_info(bytes);
}

engine_error::Result<std::filesystem::path> settings_file_path() {
  std::filesystem::path folder = QS_TRY(app_data_dir());
  return folder / k_settings_file_name;
}

}  // namespace qs::settings_io
