// Probes of a folder that the system is about to write into: how much space is free there, and
// which volume holds it. They report facts and decide nothing; the restore preflight groups
// targets by the volume identity text (equal texts mean the same volume) and treats a missing
// reading or a failed identity as "capacity unknown", never as an error of the restore.
//
// Both are plain blocking calls through the platform layer with no shared state; any thread
// may run them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"

namespace qs::destination_kind::destination_probe {

struct FolderFreeSpace {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;  // what the calling user may still write
  double available_ratio = 0;    // available / total; 0 when the total is 0
  // What a restore counts its files in, where the system says: every file fills whole blocks,
  // and every file and folder takes an inode. 0 when no block size is known; no inodes when the
  // file system has no fixed number of them.
  uint64_t block_size = 0;
  std::optional<uint64_t> available_inodes{};
  // What one new folder takes there, read from the folder measured: a file system that keeps a
  // small folder in its inode or in memory (tmpfs, Btrfs) gives it no block. None: a block.
  std::optional<uint64_t> folder_bytes{};
};

// No reading when the system cannot report the space; the system's error is dropped.
std::optional<FolderFreeSpace> query_free_space(std::string_view folder);

// The free-space figures of a reading; the ratio is 0 for a volume of total size 0.
FolderFreeSpace make_free_space(uint64_t total_bytes, uint64_t available_bytes);

// "windows-volume-guid:" and the lowered volume GUID path without trailing separators, or
// "windows-volume-serial:" and 8 lower-case hexadecimal digits of the volume serial number.
// Where the system has no volume GUID paths the serial form is used, with the device number of
// the volume folded to 32 bits as its serial number.
engine_error::Result<std::string> compute_volume_identity(std::string_view folder);

// The GUID form from a volume name as the system reports it (trailing '\' and '/' removed,
// ASCII letters lowered); none when nothing is left, so that the serial form is used.
std::optional<std::string> volume_guid_identity(std::string_view volume_name);
std::string volume_serial_identity(uint32_t serial);

}  // namespace qs::destination_kind::destination_probe
