// Feeds arbitrary first sectors of a disk image to the partition-table read-back. The first input
// byte picks the sector size (512 or 4096) and the recorded table kind; the rest is the image.
// Oracles: only a short read fails, and only with the unexpected-end error; at most three reads,
// none past what the image holds; an MBR identity carries no GPT fields and a non-zero signature;
// a GPT identity has at most 1,024 entries, and every GUID text reads back to the same text; every
// entry name is valid, trimmed, non-empty UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "image/layout_identity.h"
#include "records/image/image_layout.h"
#include "util/text.h"

namespace {

class MemoryReader final : public qs::image::layout_identity::SectorReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  qs::engine_error::Result<void> read_exact_at(uint64_t offset,
                                               std::span<uint8_t> buffer) override {
    ++reads;
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
      return qs::engine_error::EngineError::io(
          qs::engine_error::IoError::from_kind(qs::engine_error::IoErrorKind::unexpected_eof));
    }
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return qs::engine_error::success();
  }
  int reads = 0;

 private:
  std::span<const uint8_t> bytes_;
};

void check_guid_text(const std::string& text) {
  auto bytes = qs::records::image_records::parse_guid_text(text);
  if (!bytes || qs::records::image_records::format_guid_text(*bytes) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t s = (data[0] & 1) ? 4096 : 512;
  const qs::records::image_records::PartitionTableKind kinds[] = {
      qs::records::image_records::PartitionTableKind::gpt,
      qs::records::image_records::PartitionTableKind::mbr,
      qs::records::image_records::PartitionTableKind::unknown};
  const auto kind = kinds[(data[0] >> 1) % 3];
  MemoryReader reader(std::span<const uint8_t>(data + 1, size - 1));

  auto identity = qs::image::layout_identity::read_disk_layout_identity(reader, s, kind);
  if (reader.reads > 3) std::abort();
  if (!identity.ok()) {
    if (identity.error().to_string() != "io error: unexpected end of file") std::abort();
    return 0;
  }
  if (kind != qs::records::image_records::PartitionTableKind::mbr &&
      (identity->mbr_disk_signature || identity->mbr_bootstrap)) {
    std::abort();
  }
  if (identity->mbr_disk_signature && *identity->mbr_disk_signature == 0) std::abort();
  if (kind != qs::records::image_records::PartitionTableKind::gpt &&
      (identity->disk_guid || !identity->gpt_entries.empty())) {
    std::abort();
  }
  if (identity->gpt_entries.size() > qs::image::layout_identity::k_max_gpt_entries) std::abort();
  if (!identity->gpt_entries.empty() && !identity->disk_guid) std::abort();
  if (identity->disk_guid) check_guid_text(*identity->disk_guid);
  for (const auto& [lba, entry] : identity->gpt_entries) {
    check_guid_text(entry.unique_guid);
    if (entry.name) {
      if (entry.name->empty() || !qs::util::text::is_valid_utf8(*entry.name) ||
          qs::util::text::trim(*entry.name) != *entry.name) {
        std::abort();
      }
    }
  }
  return 0;
}
