// Restored partition-table checks: reads the partition table back from a restored raw disk image
// and compares it with the layout the capture recorded (the disk's DiskInfo and the partitions
// that were captured). Every difference becomes one mismatch text; when there is any, the check
// fails with one Message error that names the disk and lists them all in the order found. A disk
// whose recorded layout the raw restore could not rebuild is not checked.
//
// Only sector 0, sector 1 and the GPT entry array are read, through positioned reads on the
// check's own handle; nothing is shared, and the check runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "image/layout_identity.h"
#include "platform/platform.h"
#include "records/image/image_capture.h"
#include "records/image/image_layout.h"

namespace qs::verify_image::partition_table {

namespace msg {
inline constexpr std::string_view table_mismatch = "restored partition table of disk {} does not match the manifest: {}";
inline constexpr std::string_view no_gpt_header = "no GPT header was written at LBA 1";
inline constexpr std::string_view disk_guid_not_written = "disk GUID {} was not written";
inline constexpr std::string_view disk_guid_differs = "disk GUID is {}, expected {}";
inline constexpr std::string_view entry_geometry = "GPT entry array geometry is out of range";
inline constexpr std::string_view no_gpt_entry = "{} has no GPT entry at start LBA {}";
inline constexpr std::string_view gpt_end_differs = "{} ends at LBA {}, expected {}";
inline constexpr std::string_view no_expected_type = "{} has no expected GPT type GUID to compare against";
inline constexpr std::string_view type_differs = "{} GPT type GUID mismatch";
inline constexpr std::string_view unique_guid_differs = "{} unique GPT GUID is {}, expected {}";
inline constexpr std::string_view attributes_differ = "{} GPT attributes are {}, expected {}";
inline constexpr std::string_view signature_not_written = "MBR disk signature {} was not written";
inline constexpr std::string_view signature_differs = "MBR disk signature is {}, expected {}";
inline constexpr std::string_view no_boot_signature = "no MBR boot signature was written at LBA 0";
inline constexpr std::string_view slot_unclaimed = "MBR slot {} starts at LBA {}, which no captured partition claims";
inline constexpr std::string_view type_code_differs = "{} MBR type code is {}, expected {}";
}  // namespace msg

// The sector source over an open image file that the layout reader is given.
class ImageRangeReader final : public image::layout_identity::SectorReader {
 public:
  explicit ImageRangeReader(const platform::Fd& fd) : fd_(fd) {}
  engine_error::Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> buffer) override;

 private:
  const platform::Fd& fd_;
};

// Reads exactly `buffer.size()` bytes at `offset`; an end of file first is an `Io` error of the
// kind unexpected end of file.
engine_error::Result<void> read_image_range(const platform::Fd& fd, uint64_t offset,
                                            std::span<uint8_t> buffer);

// Compares the GPT of the image with the selected partitions; appends mismatches.
engine_error::Result<void> check_restored_gpt(
    const platform::Fd& image, const records::image_records::DiskInfo& disk,
    const std::vector<const records::image_records::PartitionInfo*>& selected,
    const image::layout_identity::DiskLayoutIdentity& identity,
    std::vector<std::string>& mismatches);

// Compares the MBR of the image with the disk record; appends mismatches.
engine_error::Result<void> check_restored_mbr(
    const platform::Fd& image, const records::image_records::DiskInfo& disk,
    const image::layout_identity::DiskLayoutIdentity& identity,
    std::vector<std::string>& mismatches);

// Checks one restored disk image against its record and its captured partitions.
engine_error::Result<void> verify_restored_partition_table(
    const std::filesystem::path& image_path, const records::image_records::DiskInfo& disk,
    const std::vector<const records::image_records::ImagePartitionCapture*>& captured);

}  // namespace qs::verify_image::partition_table
