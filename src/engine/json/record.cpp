/*
 * Builds the wording readers use in errors about unknown names and wrong lengths; both
 * unknown-name functions pass only non-empty lists on to expected_names.
 */
#include "json/record.h"

namespace qs::json {

std::string expected_names(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return util::fmt("`{}`", names[0]);
  if (names.size() == 2) return util::fmt("`{}` or `{}`", names[0], names[1]);
  // An empty list would also reach this branch and come out as a bare "one of ", so callers must
  // handle it first.
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::fmt("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return util::fmt(msg::unknown_field_no_fields, key);
  return util::fmt(msg::unknown_field, key, expected_names(keys));
}

std::string unknown_variant_message(std::string_view name,
                                    const std::vector<std::string_view>& names) {
  if (names.empty()) return util::fmt(msg::unknown_variant_no_variants, name);
  return util::fmt(msg::unknown_variant, name, expected_names(names));
}

std::string length_name(std::string_view prefix, std::string_view name, size_t fields) {
  // Nothing separates prefix from name here, so the prefix must end in its own space, as "struct "
  // does; zero fields give "0 elements".
  return util::fmt("{}{} with {} {}", prefix, name, fields, fields == 1 ? "element" : "elements");
}

}  // namespace qs::json
