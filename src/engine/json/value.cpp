/*
 * Turns JSON text into an in-memory tree of Values, and turns such a tree back into text or into a
 * phrase for error messages. Reading is recursive descent: the first byte after white space picks
 * the kind, and arrays and objects call read_value again for what they hold. Failure travels up
 * through the recursion as false and can leave the target partly filled. Writing walks the same
 * tree and leaves commas and layout to the Writer.
 */
#include "json/value.h"

#include <algorithm>

#include "util/format.h"

namespace qs::json {

// `out` must be a fresh Value: the branches set the kind and the field that goes with it, and
// arrays and objects append, so earlier contents would survive.
bool read_value(Reader& r, Value& out, ObjectKeys keys) {
  int c = r.skip_ws();
  switch (c) {
    case -1:
      return r.fail_at_peek(std::string(msg::eof_value));
    case 'n':
      r.eat();
      out.kind = Value::Kind::null;
      return r.parse_ident("ull");
    case 't':
      r.eat();
      out.kind = Value::Kind::boolean;
      out.b = true;
      return r.parse_ident("rue");
    case 'f':
      r.eat();
      out.kind = Value::Kind::boolean;
      out.b = false;
      return r.parse_ident("alse");
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_str(s)) return false;
      out.kind = Value::Kind::string;
      out.s.assign(s);
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.eat();
      out.kind = Value::Kind::array;
      bool ok = for_each_element(r, [&] {
        // The reference from back() stays valid during the recursive call, since that call appends
        // to the child's own vectors and not to this one.
        out.items.emplace_back();
        return read_value(r, out.items.back(), keys);
      });
      return r.close_array(ok);
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      out.kind = Value::Kind::object;
      bool ok = for_each_member(r, [&](std::string_view key) {
        Value* slot = nullptr;
        if (keys == ObjectKeys::sorted_last_wins) {
          // lower_bound relies on the members being sorted, and inserting at the spot it finds
          // keeps them so: keys b, a, b end as a, b, with b holding its last value.
          auto at = std::lower_bound(out.members.begin(), out.members.end(), key,
                                     [](const Member& m, std::string_view k) { return m.first < k; });
          if (at != out.members.end() && at->first == key) {
            // Without the reset, reading `[3]` over an earlier `[1,2]` would append and leave
            // three elements.
            at->second = Value{};  // a later occurrence replaces the earlier one
          } else {
            at = out.members.insert(at, Member{std::string(key), Value{}});
          }
          slot = &at->second;
        } else {
          out.members.push_back(Member{std::string(key), Value{}});
          slot = &out.members.back().second;
        }
        return r.parse_object_colon() && read_value(r, *slot, keys);
      });
      return r.close_object(ok);
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    bool positive = c != '-';
    // The minus sign is consumed here and passed on as a flag; a leading digit is left for
    // parse_number.
    if (!positive) r.eat();
    Number n;
    if (!r.parse_number(positive, n)) return false;
    switch (n.kind) {
      case Number::Kind::u64: out.kind = Value::Kind::u64; out.u = n.u; break;
      case Number::Kind::i64: out.kind = Value::Kind::i64; out.i = n.i; break;
      case Number::Kind::f64: out.kind = Value::Kind::f64; out.f = n.f; break;
    }
    return true;
  }
  return r.fail_at_peek(std::string(msg::expected_value));
}

void write_value(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: w.null(); return;
    case Value::Kind::boolean: w.boolean(v.b); return;
    case Value::Kind::u64: w.u64(v.u); return;
    case Value::Kind::i64: w.i64(v.i); return;
    case Value::Kind::f64: w.f64(v.f); return;
    case Value::Kind::string: w.string(v.s); return;
    case Value::Kind::array:
      w.begin_array();
      for (const Value& item : v.items) write_value(w, item);
      w.end_array();
      return;
    case Value::Kind::object:
      w.begin_object();
      for (const auto& [k, item] : v.members) {
        w.key(k);
        write_value(w, item);
      }
      w.end_object();
      return;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind != Kind::object) return nullptr;
  // The result points into `members`, so changing that vector can leave it dangling.
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    if (m->first == key) return &m->second;
  }
  return nullptr;
}

std::string describe_value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Kind::u64: return util::fmt("integer `{}`", v.u);
    case Value::Kind::i64: return util::fmt("integer `{}`", v.i);
    case Value::Kind::f64: return util::fmt("floating point `{}`", format_double(v.f));
    case Value::Kind::string: return describe_string(v.s);
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

}  // namespace qs::json
