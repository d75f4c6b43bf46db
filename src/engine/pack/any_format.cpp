/*
 * Tries the format 3 reader first when `try_v3` is set and returns at once on success; otherwise
 * the format 1 reader decides, and after two refusals both errors are set.
 */
#include "pack/any_format.h"

namespace qs::pack {

AnyFormatPack open_stored_pack_any_format(const store::RepositoryStore& store,
                                          std::string_view name, bool try_v3) {
  AnyFormatPack out;
  if (try_v3) {
    auto v3 = pack_v3::open_v3_pack(store, name);
    if (v3.ok()) {
      out.v3.emplace(std::move(v3).value());
      return out;
    }
    out.v3_error = std::move(v3).take_error();
  }
  auto v1 = reader::open_stored_pack(store, name);
  if (v1.ok()) {
    out.v1.emplace(std::move(v1).value());
  } else {
    out.v1_error = std::move(v1).take_error();
  }
  return out;
}

}  // namespace qs::pack
