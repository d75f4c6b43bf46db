// Reads arbitrary bytes as several records and as a plain value. Oracles: bytes in memory and
// the same bytes streamed in small chunks give the same outcome (record or error text with its
// position), a record that reads writes back to text that reads to an equal record, and the
// vector and the one-sequence-at-a-time UTF-8 checks judge the bytes alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "records/repo/key_file.h"
#include "records/repo/lock_records.h"
#include "records/repo/pack_records.h"
#include "records/repo/repo_config.h"
#include "records/repo/snapshot.h"
#include "util/text.h"

namespace {

using namespace qs;

template <class T>
std::string outcome_text(const engine_error::Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

template <class T>
void check(std::string_view doc, size_t refill) {
  auto in_memory = json::parse_document<T>(doc);
  json::MemoryStream stream(doc);
  auto streamed = json::parse_document<T>(stream, refill);
  if (outcome_text(in_memory) != outcome_text(streamed)) std::abort();
  if (!in_memory.ok()) return;
  if (!(*in_memory == *streamed)) std::abort();
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    std::string text = json::to_json(*in_memory, layout);
    auto again = json::parse_document<T>(text);
    if (!again.ok() || !(*again == *in_memory)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (util::text::is_valid_utf8(doc) != util::text::is_valid_utf8_scalar(doc)) std::abort();
  size_t refill = 1 + size % 13;
  check<records::repo_records::RepoConfig>(doc, refill);
  check<records::repo_records::KeyFile>(doc, refill);
  check<records::repo_records::Snapshot>(doc, refill);
  check<records::repo_records::SnapshotMeta>(doc, refill);
  check<records::repo_records::PackTrailer>(doc, refill);
  check<std::vector<records::repo_records::PackIndexRecord>>(doc, refill);
  check<records::repo_records::LockInfo>(doc, refill);
  check<records::repo_records::LeaseInfo>(doc, refill);

  json::Reader r(doc);
  json::Value v;
  if (json::read_value(r, v) && r.end_document()) {
    json::Writer w;
    json::write_value(w, v);
    json::Reader again(w.text());
    json::Value v2;
    if (!json::read_value(again, v2) || !again.end_document()) std::abort();
  }
  return 0;
}
