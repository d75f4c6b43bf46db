// The declarative record layer: a record is a plain struct plus one declaration, a table of its
// fields in declaration order (key, member, presence rule), its strictness and its name. The
// same declaration reads the record in its keyed form (an object, keys in any order) and its
// positional form (an array of the field values in declaration order), and writes it with the
// keys in declaration order.
//
// Declaring a record, in the record's own namespace:
//
//   const json::RecordDef<ChunkRef>& json_record_def(const ChunkRef*) {
//     static const json::RecordDef<ChunkRef> def{"ChunkRef", json::Strictness::lenient, {
//         json::field<&ChunkRef::hash>("hash", json::Presence::required),
//         json::field<&ChunkRef::len>("len", json::Presence::required),
//     }};
//     return def;
//   }
//
// Enumerations declare `json_enum_def(const E*)`, internally tagged enumerations (a struct
// holding a std::variant named `value`) declare `json_tagged_def(const T*)`; both are found by
// argument-dependent lookup. Defaults of defaulted fields are the members' initialisers: every
// record is read into a freshly value-initialised struct, and nothing partial is returned.
//
// Presence rules:
//   required            keyed: "missing field"; positional: "invalid length"; null: type error
//   optional            keyed: absent; positional: the element must be there (null = absent)
//   defaulted           keyed and positional: the member keeps its initialiser
//   defaulted_optional  an optional member that may also be left out of the positional form
//
// Declarations are built once (function-local statics) and are read-only afterwards, so any
// number of threads may read records at once.
#pragma once

#include <bitset>
#include <concepts>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/format.h"

namespace qs::json {

enum class Presence { required, optional, defaulted, defaulted_optional };
enum class Strictness { strict, lenient };
// How a writer treats an absent optional value: null, or leave the key out.
enum class WhenAbsent { write_null, omit };

// ---------------------------------------------------------------- messages

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& keys);
std::string unknown_variant_message(std::string_view name,
                                    const std::vector<std::string_view>& names);
std::string length_name(std::string_view prefix, std::string_view name, size_t fields);

// ---------------------------------------------------------------- codecs

// Codec<T>: `static bool read(Reader&, T&)` and `static void write(Writer&, const T&)`.
template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    int c = r.skip_ws();
    if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
    if (c != '"') return r.fail_invalid_type("a string");
    r.eat();
    std::string_view s;
    if (!r.parse_str(s)) return false;
    out.assign(s);
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) {
    int c = r.skip_ws();
    if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
    if (c == 't') {
      r.eat();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    return r.fail_invalid_type("a boolean");
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Integers: a JSON integer within the type's range. The name is the one messages use.
template <class T, const char* Name>
struct IntegerCodec {
  static bool read(Reader& r, T& out) {
    std::string_view name = Name;
    int c = r.skip_ws();
    if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
    Number n;
    if (c == '-') {
      r.eat();
      if (!r.parse_number(false, n)) return false;
    } else if (c >= '0' && c <= '9') {
      if (!r.parse_number(true, n)) return false;
    } else {
      return r.fail_invalid_type(name);
    }
    switch (n.kind) {
      case Number::Kind::f64:
        return r.fail_here(
            util::fmt(msg::invalid_type_float, format_double(n.f), name));
      case Number::Kind::u64:
        if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return r.fail_here(util::fmt(msg::invalid_value_integer, n.u, name));
        }
        out = static_cast<T>(n.u);
        return true;
      case Number::Kind::i64:
        if constexpr (std::is_signed_v<T>) {
          if (n.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
            out = static_cast<T>(n.i);
            return true;
          }
        }
        return r.fail_here(util::fmt(msg::invalid_value_integer, n.i, name));
    }
    return false;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

inline constexpr char k_u8[] = "u8";
inline constexpr char k_u16[] = "u16";
inline constexpr char k_u32[] = "u32";
inline constexpr char k_u64[] = "u64";
inline constexpr char k_usize[] = "usize";
inline constexpr char k_i64[] = "i64";

template <> struct Codec<uint8_t> : IntegerCodec<uint8_t, k_u8> {};
template <> struct Codec<uint16_t> : IntegerCodec<uint16_t, k_u16> {};
template <> struct Codec<uint32_t> : IntegerCodec<uint32_t, k_u32> {};
template <> struct Codec<uint64_t> : IntegerCodec<uint64_t, k_u64> {};
template <> struct Codec<int64_t> : IntegerCodec<int64_t, k_i64> {};
// A count of the machine's word width: a uint64_t member named "usize" in messages.
using UsizeCodec = IntegerCodec<uint64_t, k_usize>;

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.skip_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// ---------------------------------------------------------------- lists

namespace detail {
inline bool absorb(Reader& r, const engine_error::EngineError& e) {
  if (const engine_error::JsonError* j = e.json_error())
    return r.fail_at(j->description, j->line, j->column);
  return r.fail_unpositioned(e.to_string());
}
}  // namespace detail

// The one list reader. `r` stands just after the opening bracket of an array; each element is
// read by `read_element`, either `bool(Reader&, T&)` or `Result<T>(Reader&)`. Returns false with
// the first element's error (the list read so far is the caller's to discard). The closing
// bracket is left for the caller (read_list) to consume.
template <class T, class ElementReader>
bool read_record_list(Reader& r, std::vector<T>& out, ElementReader&& read_element) {
  return for_each_element(r, [&] {
    if constexpr (std::is_invocable_r_v<bool, ElementReader&, Reader&, T&>) {
      // Read in place: a large list is not moved element by element once more.
      T& element = out.emplace_back();
      if (!read_element(r, element)) {
        out.pop_back();
        return false;
      }
    } else {
      auto element = read_element(r);
      if (!element.ok()) return detail::absorb(r, element.error());
      out.push_back(std::move(element).value());
    }
    return true;
  });
}

// A list value: the array bracket, its nesting level, `body` (which reads the elements from just
// after the opening bracket), the closing bracket.
template <class Body>
bool read_list_value(Reader& r, Body&& body) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
  if (c != '[') return r.fail_invalid_type("a sequence");
  if (!r.enter()) return false;
  r.eat();
  bool ok = body();
  return r.close_array(ok);
}

template <class T, class ElementReader>
bool read_list(Reader& r, std::vector<T>& out, ElementReader&& read_element) {
  return read_list_value(r, [&] { return read_record_list(r, out, read_element); });
}

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();  // a list read replaces whatever default the member held
    return read_list(r, out, [](Reader& rr, T& e) { return Codec<T>::read(rr, e); });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// ---------------------------------------------------------------- records

template <class R>
struct FieldDef {
  std::string_view key;
  Presence presence = Presence::required;
  bool (*read)(Reader&, R&) = nullptr;
  void (*write)(Writer&, const R&) = nullptr;
  bool (*absent)(const R&) = nullptr;
  WhenAbsent when_absent = WhenAbsent::write_null;

  bool has_default() const {
    return presence == Presence::defaulted || presence == Presence::defaulted_optional;
  }
  bool is_required() const { return presence == Presence::required; }
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};
template <class T>
bool is_absent_value(const std::optional<T>& v) { return !v.has_value(); }
template <class T>
bool is_absent_value(const T&) { return false; }
}  // namespace detail

// One field of a record: its key, the member it fills, its presence rule, and how a writer
// treats it when absent. `C` overrides the member type's codec (e.g. UsizeCodec).
template <auto Member,
          class C = Codec<typename detail::member_traits<decltype(Member)>::type>>
FieldDef<typename detail::member_traits<decltype(Member)>::owner> field(
    std::string_view key, Presence presence, WhenAbsent when_absent = WhenAbsent::write_null) {
  using R = typename detail::member_traits<decltype(Member)>::owner;
  FieldDef<R> f;
  f.key = key;
  f.presence = presence;
  f.read = [](Reader& r, R& rec) -> bool { return C::read(r, rec.*Member); };
  f.write = [](Writer& w, const R& rec) { C::write(w, rec.*Member); };
  f.absent = [](const R& rec) -> bool { return detail::is_absent_value(rec.*Member); };
  f.when_absent = when_absent;
  return f;
}

// The most fields one record may declare (the keyed reader tracks them in a bitset).
inline constexpr size_t k_max_fields = 256;

template <class R>
struct RecordDef {
  // `kind` is the word before the name in messages: "struct " or "struct variant ".
  RecordDef(std::string_view record_name, Strictness s, std::vector<FieldDef<R>> field_list,
            std::string_view kind = "struct ")
      : name(record_name), strictness(s), fields(std::move(field_list)) {
    if (fields.size() > k_max_fields) std::abort();  // a declaration error, met at first use
    type_name = std::string(kind) + name;
    length_text = length_name(kind, name, fields.size());
    for (const auto& f : fields) {
      keys.push_back(f.key);
      plain_keys = plain_keys && Reader::is_plain_key(f.key);
    }
  }

  int find(std::string_view key) const {
    size_t next = 0;
    return find(key, next);
  }
  // Writers put the keys in declaration order, so the search starts at `next`, the field after
  // the one found last, and wraps around.
  int find(std::string_view key, size_t& next) const {
    const size_t n = fields.size();
    size_t i = next < n ? next : 0;
    for (size_t tried = 0; tried < n; ++tried) {
      if (fields[i].key == key) {
        next = i + 1;
        return static_cast<int>(i);
      }
      if (++i == n) i = 0;
    }
    return -1;
  }

  std::string name;
  Strictness strictness;
  std::vector<FieldDef<R>> fields;
  std::vector<std::string_view> keys;
  std::string type_name;    // "struct KeyFile"
  std::string length_text;  // "struct KeyFile with 1 element"
  // Every key can be matched in place by the reader (Reader::is_plain_key).
  bool plain_keys = true;
};

template <class R>
bool read_record_keyed(Reader& r, R& out, const RecordDef<R>& def) {
  if (!r.enter()) return false;
  r.eat();
  std::bitset<k_max_fields> seen;
  size_t next = 0;
  auto member = [&](std::string_view key, int idx) {
    if (idx < 0) {
      if (def.strictness == Strictness::strict) {
        r.fail_unpositioned(unknown_field_message(key, def.keys));
        return false;
      }
      return r.parse_object_colon() && r.skip_value();
    }
    const FieldDef<R>& f = def.fields[static_cast<size_t>(idx)];
    if (seen[static_cast<size_t>(idx)]) {
      r.fail_unpositioned(util::fmt(msg::duplicate_field, f.key));
      return false;
    }
    seen.set(static_cast<size_t>(idx));
    return r.parse_object_colon() && f.read(r, out);
  };
  // Writers put the keys in declaration order: the key due next is compared where it stands in
  // the input, and only another key is read as a string and looked up.
  const size_t n = def.fields.size();
  const bool hinted = def.plain_keys && n != 0;
  bool ok = true;
  bool first = true;
  bool has = false;
  std::string_view key;
  for (;;) {
    int idx = -1;
    if (hinted) {
      size_t due = next < n ? next : 0;
      bool matched = false;
      if (!r.next_key(first, has, key, def.fields[due].key, matched)) {
        ok = false;
        break;
      }
      if (!has) break;
      if (matched) {
        idx = static_cast<int>(due);
        next = due + 1;
      } else {
        idx = def.find(key, next);
      }
    } else {
      if (!r.next_key(first, has, key)) {
        ok = false;
        break;
      }
      if (!has) break;
      idx = def.find(key, next);
    }
    if (!member(key, idx)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    for (size_t i = 0; i < def.fields.size(); ++i) {
      if (!seen[i] && def.fields[i].is_required()) {
        r.fail_unpositioned(util::fmt(msg::missing_field, def.fields[i].key));
        ok = false;
        break;
      }
    }
  }
  return r.close_object(ok);
}

template <class R>
bool read_record_positional(Reader& r, R& out, const RecordDef<R>& def) {
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool has = false;
  bool ended = false;
  bool ok = true;
  const size_t n = def.fields.size();
  for (size_t i = 0; i < n; ++i) {
    const FieldDef<R>& f = def.fields[i];
    if (!ended) {
      if (!r.next_element(first, has)) { ok = false; break; }
      ended = !has;
    }
    if (ended) {
      if (f.has_default()) continue;
      r.fail_unpositioned(util::fmt(msg::invalid_length, i, def.length_text));
      ok = false;
      break;
    }
    if (!f.read(r, out)) { ok = false; break; }
  }
  if (ok && !ended && r.buffered_mode()) {
    // A buffered array longer than the record counts all its elements.
    size_t extra = 0;
    ok = for_each_element(r, first, [&] {
      ++extra;
      return r.skip_value();
    });
    if (ok && extra > 0) {
      if (r.buffered_surplus() == Reader::Surplus::fewer_elements_in_array) {
        r.fail_unpositioned(
            util::fmt(msg::invalid_length_too_long, n + extra));
      } else {
        r.fail_unpositioned(util::fmt(msg::invalid_length, n + extra,
                                      n == 1 ? std::string("1 element in sequence")
                                             : util::fmt("{} elements in sequence", n)));
      }
      ok = false;
    }
  }
  return r.close_array(ok);
}

// Reads one record at the reader's position, in either form. The record is read into a fresh
// value, so a member that holds a record whose enclosing default differs from the record's own
// missing-key values (a plan's default network policy, say) never leaks into a record that is
// present.
template <class R>
bool read_record(Reader& r, R& out, const RecordDef<R>& def) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
  if (c != '{' && c != '[') return r.fail_invalid_type(def.type_name);
  R fresh{};
  bool ok = c == '{' ? read_record_keyed(r, fresh, def) : read_record_positional(r, fresh, def);
  if (ok) out = std::move(fresh);
  return ok;
}

// Writes the record as an object, keys in declaration order.
template <class R>
void write_record_fields(Writer& w, const R& rec, const RecordDef<R>& def) {
  for (const FieldDef<R>& f : def.fields) {
    if (f.when_absent == WhenAbsent::omit && f.absent(rec)) continue;
    w.key(f.key);
    f.write(w, rec);
  }
}

template <class R>
void write_record(Writer& w, const R& rec, const RecordDef<R>& def) {
  w.begin_object();
  write_record_fields(w, rec, def);
  w.end_object();
}

template <class T>
concept DeclaredRecord = requires(const T* p) { json_record_def(p); };

template <class R>
  requires DeclaredRecord<R>
struct Codec<R> {
  static const RecordDef<R>& def() { return json_record_def(static_cast<const R*>(nullptr)); }
  // A nested record starts from its own initialisers, not from whatever its holder's
  // initialiser put into the member (a holder may default the whole record to other values).
  // (read_record reads into a fresh value of its own and assigns it only on success.)
  static bool read(Reader& r, R& out) { return read_record(r, out, def()); }
  static void write(Writer& w, const R& v) { write_record(w, v, def()); }
};

// ---------------------------------------------------------------- enumerations

// How the one-key object form judges what stands where the variant's name is due: as an
// identifier ("invalid type: ..., expected variant identifier", "EOF while parsing a value"), or
// as an object key ("key must be a string", "EOF while parsing an object").
enum class MapKeyRule { identifier, object_key };

template <class E>
struct EnumDef {
  // `accepted`: every spelling a reader takes, in the order messages list them;
  // `written`: the one word a writer uses for each value.
  EnumDef(std::string_view enum_name, std::vector<std::pair<std::string_view, E>> accepted_names,
          std::vector<std::pair<E, std::string_view>> written_names,
          MapKeyRule rule = MapKeyRule::identifier)
      : name(enum_name),
        accepted(std::move(accepted_names)),
        written(std::move(written_names)),
        map_key_rule(rule) {
    for (const auto& a : accepted) spellings.push_back(a.first);
  }

  const E* find(std::string_view s) const {
    for (const auto& a : accepted) {
      if (a.first == s) return &a.second;
    }
    return nullptr;
  }
  std::string_view word(E v) const {
    for (const auto& w : written) {
      if (w.first == v) return w.second;
    }
    return {};
  }

  std::string name;
  std::vector<std::pair<std::string_view, E>> accepted;
  std::vector<std::pair<E, std::string_view>> written;
  MapKeyRule map_key_rule;
  std::vector<std::string_view> spellings;
};

// An enumeration whose one written word per value is also its only accepted spelling.
template <class E>
EnumDef<E> one_word_enum(std::string_view name, std::vector<std::pair<E, std::string_view>> written,
                         MapKeyRule rule = MapKeyRule::identifier) {
  std::vector<std::pair<std::string_view, E>> accepted;
  for (const auto& [value, word] : written) accepted.emplace_back(word, value);
  return EnumDef<E>(name, std::move(accepted), std::move(written), rule);
}

namespace detail {
// A variant's name, read where an identifier must stand.
template <class E>
bool read_variant_name(Reader& r, E& out, const EnumDef<E>& def) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
  if (c != '"') return r.fail_invalid_type("variant identifier");
  r.eat();
  std::string_view s;
  if (!r.parse_str(s)) return false;
  const E* v = def.find(s);
  if (v == nullptr) return r.fail_here(unknown_variant_message(s, def.spellings));
  out = *v;
  return true;
}

template <class E>
bool read_enum_buffered(Reader& r, E& out, const EnumDef<E>& def) {
  Value v;
  if (!read_value(r, v)) return false;
  if (v.kind == Value::Kind::string) {
    const E* e = def.find(v.s);
    if (e == nullptr) return r.fail_unpositioned(unknown_variant_message(v.s, def.spellings));
    out = *e;
    return true;
  }
  if (v.kind == Value::Kind::object) {
    if (v.members.size() != 1) {
      return r.fail_unpositioned("invalid value: map, expected map with a single key");
    }
    const E* e = def.find(v.members[0].first);
    if (e == nullptr) {
      return r.fail_unpositioned(unknown_variant_message(v.members[0].first, def.spellings));
    }
    if (v.members[0].second.kind != Value::Kind::null) {
      return r.fail_unpositioned(
          util::fmt(msg::invalid_type_unit, describe_value(v.members[0].second)));
    }
    out = *e;
    return true;
  }
  return r.fail_unpositioned(
      util::fmt(msg::invalid_type_string_or_map, describe_value(v)));
}
}  // namespace detail

// An enumeration: a string naming a variant, or an object whose one key names it with null.
template <class E>
bool read_enum(Reader& r, E& out, const EnumDef<E>& def) {
  if (r.buffered_mode()) return detail::read_enum_buffered(r, out, def);
  int c = r.skip_ws();
  if (c == '"') return detail::read_variant_name(r, out, def);
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    bool ok = true;
    if (def.map_key_rule == MapKeyRule::object_key) {
      int k = r.skip_ws();
      if (k < 0) {
        ok = r.fail_at_peek(std::string(msg::eof_object));
      } else if (k == '}') {
        ok = r.fail_at_peek(std::string(msg::expected_value));
      } else if (k != '"') {
        ok = r.fail_at_peek(std::string(msg::key_must_be_string));
      }
    }
    ok = ok && detail::read_variant_name(r, out, def) && r.parse_object_colon();
    if (ok) {
      int v = r.skip_ws();
      if (v < 0) {
        ok = r.fail_at_peek(std::string(msg::eof_value));
      } else if (v == 'n') {
        r.eat();
        ok = r.parse_ident("ull");
      } else {
        ok = r.fail_invalid_type("unit");
      }
    }
    r.leave();
    if (!ok) return false;
    int e = r.skip_ws();
    if (e == '}') {
      r.eat();
      return true;
    }
    if (e >= 0) return r.fail_here(std::string(msg::expected_value));
    return r.fail_here(std::string(msg::eof_object));
  }
  if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
  return r.fail_at_peek(std::string(msg::expected_value));
}

template <class T>
concept DeclaredEnum = requires(const T* p) { json_enum_def(p); };

template <class E>
  requires DeclaredEnum<E>
struct Codec<E> {
  static const EnumDef<E>& def() { return json_enum_def(static_cast<const E*>(nullptr)); }
  static bool read(Reader& r, E& out) { return read_enum(r, out, def()); }
  static void write(Writer& w, const E& v) { w.string(def().word(v)); }
};

// ---------------------------------------------------------------- internally tagged

// An internally tagged enumeration: a struct whose member `value` is a std::variant of the
// variant records. The tag stands among the members (object form) or first (array form).
template <class T>
struct TaggedVariant {
  std::string_view tag;
  size_t index = 0;  // the alternative of T::value
  bool (*read)(Reader&, T&) = nullptr;
  void (*write_fields)(Writer&, const T&) = nullptr;
};

template <class T, class V>
TaggedVariant<T> tagged_variant(std::string_view tag) {
  using Variant = decltype(T::value);
  TaggedVariant<T> v;
  v.tag = tag;
  v.index = Variant(std::in_place_type<V>).index();
  v.read = [](Reader& r, T& out) -> bool {
    V rec{};
    if (!Codec<V>::read(r, rec)) return false;
    out.value = std::move(rec);
    return true;
  };
  v.write_fields = [](Writer& w, const T& in) {
    write_record_fields(w, std::get<V>(in.value), Codec<V>::def());
  };
  return v;
}

template <class T>
struct TaggedDef {
  TaggedDef(std::string_view enum_name, std::string_view tag_key,
            std::vector<TaggedVariant<T>> variant_list)
      : name(enum_name), tag(tag_key), variants(std::move(variant_list)) {
    type_name = "internally tagged enum " + name;
    for (const auto& v : variants) tags.push_back(v.tag);
  }

  std::string name;
  std::string tag;
  std::vector<TaggedVariant<T>> variants;
  std::vector<std::string_view> tags;
  std::string type_name;
};

namespace detail {
template <class T>
bool read_tag(Reader& r, const TaggedDef<T>& def, const TaggedVariant<T>*& out) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
  if (c != '"') return r.fail_invalid_type("variant identifier");
  r.eat();
  std::string_view s;
  if (!r.parse_str(s)) return false;
  for (const auto& v : def.variants) {
    if (v.tag == s) {
      out = &v;
      return true;
    }
  }
  return r.fail_here(unknown_variant_message(s, def.tags));
}

// Builds the variant's record from the buffered members or elements. Its faults carry no
// position of their own: the enclosing reader gives them the position it has reached.
template <class T>
bool build_variant(Reader& r, T& out, const TaggedVariant<T>& variant, const Value& rest) {
  Writer w;
  write_value(w, rest);
  Reader sub(w.text());
  sub.set_buffered_mode();
  if (variant.read(sub, out)) return true;
  return r.fail_unpositioned(sub.error_message());
}
}  // namespace detail

template <class T>
bool read_tagged(Reader& r, T& out, const TaggedDef<T>& def) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(msg::eof_value));
  const TaggedVariant<T>* variant = nullptr;
  Value rest;
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    rest.kind = Value::Kind::object;
    bool ok = for_each_member(r, [&](std::string_view key) {
      if (key == def.tag) {
        if (variant != nullptr) {
          r.fail_unpositioned(util::fmt(msg::duplicate_field, def.tag));
          return false;
        }
        return r.parse_object_colon() && detail::read_tag(r, def, variant);
      }
      rest.members.push_back(Member{std::string(key), Value{}});
      return r.parse_object_colon() && read_value(r, rest.members.back().second);
    });
    if (ok && variant == nullptr) {
      r.fail_unpositioned(util::fmt(msg::missing_field, def.tag));
      ok = false;
    }
    if (!r.close_object(ok)) return false;
  } else if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    rest.kind = Value::Kind::array;
    bool first = true;
    bool has = false;
    bool ok = r.next_element(first, has);
    if (ok && !has) {
      r.fail_unpositioned(util::fmt(msg::missing_field, def.tag));
      ok = false;
    }
    ok = ok && detail::read_tag(r, def, variant) && for_each_element(r, first, [&] {
      rest.items.emplace_back();
      return read_value(r, rest.items.back());
    });
    if (!r.close_array(ok)) return false;
  } else {
    return r.fail_invalid_type(def.type_name);
  }
  return detail::build_variant(r, out, *variant, rest);
}

template <class T>
concept DeclaredTagged = requires(const T* p) { json_tagged_def(p); };

template <class T>
  requires DeclaredTagged<T>
struct Codec<T> {
  static const TaggedDef<T>& def() { return json_tagged_def(static_cast<const T*>(nullptr)); }
  static bool read(Reader& r, T& out) { return read_tagged(r, out, def()); }
  static void write(Writer& w, const T& v) {
    for (const auto& variant : def().variants) {
      if (variant.index != v.value.index()) continue;
      w.begin_object();
      w.key(def().tag);
      w.string(variant.tag);
      variant.write_fields(w, v);
      w.end_object();
      return;
    }
  }
};

// ---------------------------------------------------------------- documents

// Reads one whole document: the value, then only white space up to the end of the input.
template <class T, class ReadFn>
engine_error::Result<T> read_document_with(Reader& r, ReadFn&& read) {
  T out{};
  if (!read(r, out) || !r.end_document()) return r.take_error();
  return out;
}

template <class T>
engine_error::Result<T> parse_document(std::string_view bytes) {
  Reader r(bytes);
  return read_document_with<T>(r, [](Reader& rr, T& v) { return Codec<T>::read(rr, v); });
}

template <class T>
engine_error::Result<T> parse_document(InputStream& stream,
                                       size_t refill_size = k_default_refill_size) {
  Reader r(stream, refill_size);
  return read_document_with<T>(r, [](Reader& rr, T& v) { return Codec<T>::read(rr, v); });
}

// Reads one value of type T at the reader's position (no end-of-document check), as the
// element readers that other records' lists call.
template <class T>
engine_error::Result<T> read_one(Reader& r) {
  T out{};
  if (!Codec<T>::read(r, out)) return r.take_error();
  return out;
}

template <class T>
std::string to_json(const T& v, Layout layout = Layout::compact) {
  Writer w(layout);
  Codec<T>::write(w, v);
  return w.take();
}

// The pretty document followed by one line feed, as printed results are.
template <class T>
std::string to_pretty_document(const T& v) {
  return to_json(v, Layout::pretty) + "\n";
}

// The pretty document of an array of T followed by one line feed, byte for byte what
// to_pretty_document writes for a vector of the same elements, handed to `sink` in pieces while
// the elements are produced, so that neither the elements nor the text are held whole.
// `produce(emit)` calls `emit(const T&)` for each element in order, and stops once emit returns
// false: the sink failed, and its error is returned.
template <class T, class Produce>
engine_error::Result<void> stream_pretty_array_document(Produce&& produce, TextSink sink,
                                                        size_t piece_size = k_default_piece_size) {
  StreamingWriter out(Layout::pretty, std::move(sink), piece_size);
  out.writer().begin_array();
  engine_error::Result<void> passed;
  produce([&](const T& element) {
    Codec<T>::write(out.writer(), element);
    passed = out.pass_on();
    return passed.ok();
  });
  QS_CHECK(passed);
  out.writer().end_array();
  return out.finish("\n");
}

}  // namespace qs::json
