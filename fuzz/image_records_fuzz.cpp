// Reads arbitrary bytes as each top-level image document (capture manifest, image set, capture
// checkpoint, block-delta document, pack index) and as the raw-disk restore target a settings
// document holds. Oracles: bytes in memory and the same bytes streamed in small chunks give the
// same outcome, each document's own parse entry agrees with the generic one, and a document
// that reads writes back to text that reads to an equal document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/image/image_capture.h"
#include "records/image/image_checkpoint.h"
#include "records/image/image_pack_index.h"
#include "records/image/image_set.h"
#include "records/image/raw_disk_target.h"

namespace {

using namespace qs;

template <class T>
std::string outcome_text(const engine_error::Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

template <class T, class Parse>
void check(std::string_view doc, size_t refill, Parse&& parse) {
  auto in_memory = json::parse_document<T>(doc);
  auto entry = parse(doc);
  if (outcome_text(in_memory) != outcome_text(entry)) std::abort();
  json::MemoryStream stream(doc);
  auto streamed = json::parse_document<T>(stream, refill);
  if (outcome_text(in_memory) != outcome_text(streamed)) std::abort();
  if (!in_memory.ok()) return;
  if (!(*in_memory == *streamed) || !(*in_memory == *entry)) std::abort();
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    std::string text = json::to_json(*in_memory, layout);
    auto again = json::parse_document<T>(text);
    if (!again.ok() || !(*again == *in_memory)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  size_t refill = 1 + size % 13;
  using namespace records::image_records;
  check<ImageCaptureManifest>(doc, refill, parse_image_capture_manifest);
  check<ImageSetManifest>(doc, refill, parse_image_set_manifest);
  check<ImageCaptureCheckpoint>(doc, refill, parse_image_capture_checkpoint);
  check<std::vector<ImageCheckpointBlockDelta>>(doc, refill, parse_image_checkpoint_block_deltas);
  check<ImagePackIndex>(doc, refill, parse_image_pack_index);
  check<RawDiskRestoreTarget>(doc, refill, [](std::string_view d) {
    return json::parse_document<RawDiskRestoreTarget>(d);
  });
  return 0;
}
