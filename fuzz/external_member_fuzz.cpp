// Reads arbitrary bytes as one outside-product image member file: footer, framed metadata
// blocks, the JSON header and the disk blocks with their index slots. Oracles: a member that
// reads has only non-negative slot positions, keeps full-index slots and delta slots apart as
// its header says, and owns no more metadata than the file could hold.
//
// The same bytes are also parsed as an extended-partition body and as an index body.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image_external/external_layout/external_layout.h"

using namespace qs::image_external::external_layout;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("external_member", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto file = MemberFile::adopt(qs::platform::Fd(fd));
  if (!file.ok()) return 0;
  auto member = read_member(*file, "fuzz.mrimgx");
  if (member.ok()) {
    size_t slots = 0;
    for (const auto& disk : member->disks) {
      for (const auto& part : disk.partitions) {
        if (member->delta_index && !part.slots.empty()) std::abort();
        if (!member->delta_index && !part.delta_slots.empty()) std::abort();
        for (const auto& slot : part.slots) {
          if (slot.file_position < 0) std::abort();
        }
        for (const auto& delta : part.delta_slots) {
          if (delta.slot.file_position < 0) std::abort();
        }
        slots += part.slots.size() + part.delta_slots.size();
      }
    }
    if (slots * k_slot_size > size) std::abort();
  }

  std::span<const uint8_t> bytes(data, size);
  (void)parse_ept_block(bytes, size > 0 ? data[0] : 0);
  ByteCursor cursor{bytes, 0};
  while (read_index_slot(cursor).ok()) {
  }
  return 0;
}
