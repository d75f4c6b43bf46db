/*
 * Checks that an image id can serve as a file name, stopping at the first character outside the
 * permitted set.
 */
#include "image_manifests/image_ids.h"

#include "util/format.h"

namespace qs::image_manifests {

namespace {
namespace msg {
constexpr const char* invalid_id = "invalid image set id: {}";
}  // namespace msg

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}
}  // namespace

engine_error::Result<void> check_image_id(std::string_view id) {
  // The loop below would accept an empty id, which would name a file consisting of its suffix
  // alone.
  if (id.empty()) return engine_error::EngineError::message(util::fmt(msg::invalid_id, id));
  for (char c : id) {
    if (!allowed(c)) return engine_error::EngineError::message(util::fmt(msg::invalid_id, id));
  }
  return engine_error::success();
}

}  // namespace qs::image_manifests
