#include "destination_kind/destination_probe.h"

#include <fcntl.h>

#include <algorithm>

#include <filesystem>

#include "platform/platform.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::destination_kind::destination_probe {
namespace {

namespace msg {
constexpr std::string_view not_a_folder = "The selected backup destination is not a folder.";
constexpr std::string_view could_not_open = "Could not open the selected destination at {}: {}";
constexpr std::string_view could_not_identify =
    "Could not identify the selected destination volume: {}";
}  // namespace msg

std::string system_text(const engine_error::EngineError& e) {
  if (const engine_error::IoError* io = e.io_error()) return io->to_string();
  return e.to_string();
}

}  // namespace

FolderFreeSpace make_free_space(uint64_t total_bytes, uint64_t available_bytes) {
  FolderFreeSpace s{total_bytes, available_bytes, 0};
  if (total_bytes != 0) {
    s.available_ratio = static_cast<double>(available_bytes) / static_cast<double>(total_bytes);
  }
  return s;
}

std::optional<FolderFreeSpace> query_free_space(std::string_view folder) {
  auto space = platform::volume_space(std::filesystem::path(std::string(folder)));
  if (!space.ok()) return std::nullopt;
  FolderFreeSpace reading = make_free_space(space->total_bytes, space->available_bytes);
  reading.block_size = space->block_size;
  reading.available_inodes = space->available_inodes;
  // The folder measured is where the restore's folders are made, on the same file system: what it
  // takes (at most a block) is what a new one is counted at.
  if (auto st = platform::stat_path(std::filesystem::path(std::string(folder)));
      st.ok() && st->kind == platform::FileKind::directory) {
    reading.folder_bytes = std::min(st->allocated_bytes, space->block_size);
  }
  return reading;
}

std::optional<std::string> volume_guid_identity(std::string_view volume_name) {
  std::string name(volume_name);
  while (!name.empty() && (name.back() == '\\' || name.back() == '/')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return "windows-volume-guid:" + util::text::ascii_lower(name);
}

std::string volume_serial_identity(uint32_t serial) {
  const uint8_t big_endian[] = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                                static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
  return "windows-volume-serial:" + util::text::to_hex(big_endian);
}

engine_error::Result<std::string> compute_volume_identity(std::string_view folder) {
  std::filesystem::path path{std::string(folder)};
  auto st = platform::stat_path(path);
  if (!st.ok() || st->kind != platform::FileKind::directory) {
    return engine_error::EngineError::message(std::string(msg::not_a_folder));
  }
  // This system names volumes by device number only: no volume GUID path exists to ask for, so
  // the serial form is the identity.
  std::optional<engine_error::Result<platform::FileStat>> opened;
  {
    auto fd = platform::open_path(path, O_PATH | O_DIRECTORY);
    if (!fd.ok())
      return engine_error::EngineError::message(
          util::fmt(msg::could_not_open, folder, system_text(fd.error())));
    opened.emplace(platform::stat_fd(*fd));
  }  // the descriptor is closed before anything is reported
  if (!opened->ok()) {
    return engine_error::EngineError::message(
        util::fmt(msg::could_not_identify, system_text(opened->error())));
  }
  uint64_t dev = (*opened)->dev;
  return volume_serial_identity(static_cast<uint32_t>(dev ^ (dev >> 32)));
}

}  // namespace qs::destination_kind::destination_probe
