/*
 * Gives the restore actions their JSON names and turns a file job's target handle back into text,
 * either a text of its own or one pieced together from a shared set of folder texts.
 */
#include "restore_entries/file_job.h"

namespace qs::restore_entries {

const json::EnumDef<RestoreItemAction>& json_enum_def(const RestoreItemAction*) {
  using E = RestoreItemAction;
  static const auto def = json::one_word_enum<E>("RestoreItemAction", {
      {E::create_file, "create_file"},
      {E::overwrite_existing, "overwrite_existing"},
      {E::existing_likely_unchanged, "existing_likely_unchanged"},
      {E::skip_existing, "skip_existing"},
      {E::skip_unchanged, "skip_unchanged"},
      {E::create_directory, "create_directory"},
      {E::skip_symlink, "skip_symlink"},
      {E::missing_object, "missing_object"},
      {E::unsafe_path, "unsafe_path"},
  });
  return def;
}

std::string interned_target_text(const restore_target::InternedTexts& texts, uint32_t target, std::string_view name) {
  if (!target_in_folder(target)) return texts.text(target);
  // Clearing the top bit leaves the folder's id: the id of "docs/a" with the bit set and the name
  // "b.txt" give "docs/a/b.txt".
  std::string text = texts.text(target & ~k_target_in_folder);
  text += '/';
  text += name;
  return text;
}

JobTarget::JobTarget(std::shared_ptr<const restore_target::InternedTexts> texts, uint32_t id, std::string_view name)
    : name_(name), id_(id) {
  // The set's k_none is the empty text, as the default handle is.
  if (id != k_own) store_ = std::move(texts);
}

std::string JobTarget::make_text() const {
  if (!store_) return {};
  // A store kept under k_own is a std::string, since the constructor taking a set drops it for
  // that id; the cast rests on this.
  if (id_ == k_own) return *static_cast<const std::string*>(store_.get());
  return interned_target_text(*static_cast<const restore_target::InternedTexts*>(store_.get()), id_,
                                              name_);
}

}  // namespace qs::restore_entries
