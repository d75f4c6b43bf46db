#include "settings/transaction.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "fs/local_fs.h"
#include "settings_io/settings_io.h"
#include "util/format.h"

namespace qs::settings {

namespace {

std::mutex g_transaction_mutex;
std::atomic<uint64_t> g_staging_sequence{0};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

engine_error::Result<platform::Fd> open_directory(const std::filesystem::path& path) {
  return platform::open_path(path.empty() ? std::filesystem::path(".") : path,
                             O_RDONLY | O_DIRECTORY);
}

}  // namespace

AppDataTransaction::AppDataTransaction(std::unique_lock<std::mutex> process_lock,
                                       std::vector<platform::Fd> files,
                                       std::vector<std::string> names)
    : process_lock_(std::move(process_lock)), files_(std::move(files)), names_(std::move(names)) {}

AppDataTransaction::~AppDataTransaction() {
  // A thread that takes the mutex now waits on the file locks until they are closed below.
  if (process_lock_.owns_lock()) process_lock_.unlock();
  for (auto& file : files_) file.reset();
}

bool validate_lock_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // The documents are shared with a Windows application, where "C:" starts a drive prefix.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  return true;
}

engine_error::Result<AppDataTransaction> begin_app_data_transaction(
    const std::vector<std::string>& lock_names) {
  std::filesystem::path folder = QS_TRY(settings_io::app_data_dir());
  if (lock_names.empty()) return engine_error::EngineError::message(std::string(msg::no_lock_names));
  for (const auto& name : lock_names) {
    if (!validate_lock_name(name))
      return engine_error::EngineError::message(std::string(msg::unsafe_lock_name));
  }
  std::vector<std::string> names = lock_names;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::unique_lock process_lock(g_transaction_mutex);
  // On a failure the handles taken so far close (in order) as `files` goes, then the mutex.
  std::vector<platform::Fd> files;
  // The folder holds the machine's signing key and the hub token: only its owner may enter it.
  QS_CHECK(platform::create_directories(folder, settings_io::k_app_data_dir_mode));
  platform::Fd dir = QS_TRY(open_directory(folder));
  for (const auto& name : names) {
    platform::Fd file = QS_TRY(platform::open_at(dir, name, O_RDWR | O_CREAT, 0600));
    QS_CHECK(platform::lock_whole_file_exclusive(file));
    files.push_back(std::move(file));
  }
  return AppDataTransaction(std::move(process_lock), std::move(files), std::move(names));
}

engine_error::Result<void> write_file_durably(const std::filesystem::path& destination,
                                              std::span<const uint8_t> bytes) {
  std::filesystem::path parent = destination.parent_path();
  if (!parent.empty())
    QS_CHECK(platform::create_directories(parent, settings_io::k_app_data_dir_mode));
  platform::Fd dir = QS_TRY(open_directory(parent));
  std::string base = destination.filename().string();
  if (base.empty()) base = "settings";

  std::string staging_name;
  platform::Fd staging;
  for (;;) {
    uint64_t sequence = g_staging_sequence.fetch_add(1);
    staging_name = util::fmt("{}.tmp-{}-{}", base, platform::process_id(), sequence);
    auto opened = platform::open_at(dir, staging_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened.ok()) {
      staging = std::move(*opened);
      break;
    }
    if (platform::os_error(opened.error()) != EEXIST) return opened.error();
  }

  auto publish = [&]() -> engine_error::Result<void> {
    QS_CHECK(platform::write_all(staging, bytes));
    QS_CHECK(fs::local_fs::flush_file(staging));
    staging.reset();
    QS_CHECK(fs::local_fs::replace_file_with_retries(parent / staging_name, destination));
    // The rename is durable only once the folder that records it is on the device.
    return fs::local_fs::flush_directory_best_effort(dir);
  };
  engine_error::Result<void> outcome = publish();
  if (!outcome.ok()) {
    staging.reset();
    (void)platform::unlink_at(dir, staging_name, platform::UnlinkKind::file);
  }
  return outcome;
}

}  // namespace qs::settings
