// The JSON writer of every document the system writes: the compact layout (no white space) and
// the pretty layout (two-space indent; "{}" and "[]" when empty). Strings carry only the standard
// escapes: quotation mark, backslash, \b \t \n \f \r, and \u00XX (lowercase hexadecimal) for the
// other control characters below U+0020; every other character is written as its UTF-8 bytes.
//
// Members are written in the order they are given (the record machinery gives them in
// declaration order). A Writer builds one document in memory; it is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qs::json {

enum class Layout { compact, pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key; the member's value follows.
  void key(std::string_view k);

  void string(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void boolean(bool v);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Layout layout_;
  std::string out_;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

void write_escaped_string(std::string& out, std::string_view s);

}  // namespace qs::json
