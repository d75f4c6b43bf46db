// The JSON writer of every document the system writes: the compact layout (no white space) and
// the pretty layout (two-space indent; "{}" and "[]" when empty). Strings carry only the standard
// escapes: quotation mark, backslash, \b \t \n \f \r, and \u00XX (lowercase hexadecimal) for the
// other control characters below U+0020; every other character is written as its UTF-8 bytes.
//
// Members are written in the order they are given (the record machinery gives them in
// declaration order). A Writer builds one document in memory; a StreamingWriter hands the same
// text to a sink in pieces while the document is written, for documents too long to hold whole.
// Each is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"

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
  // Forgets the text written so far but not the open containers, so that a caller who has passed
  // the text on goes on writing the same document into the same buffer.
  void clear_text() { out_.clear(); }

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

// Receives a document's text in order, one piece at a time; an error stops the writing.
using TextSink = std::function<engine_error::Result<void>(std::string_view)>;

// The size of the pieces a StreamingWriter hands on: large enough that each is one cheap write.
inline constexpr size_t k_default_piece_size = 64 * 1024;

// A Writer whose text goes to `sink` in pieces instead of staying in memory. The caller writes
// through writer() and calls pass_on() wherever a piece may end (after each element of a long
// array, say); once at least `piece_size` bytes are waiting they are handed on. finish() hands on
// the rest followed by `tail`. The pieces together are exactly the text a Writer of the same
// layout builds. The first sink error is returned, then returned again by every later call, which
// hands nothing more on. finish() ends the use of the writer.
class StreamingWriter {
 public:
  StreamingWriter(Layout layout, TextSink sink, size_t piece_size = k_default_piece_size)
      : writer_(layout), sink_(std::move(sink)), piece_size_(piece_size) {}

  Writer& writer() { return writer_; }
  [[nodiscard]] engine_error::Result<void> pass_on();
  [[nodiscard]] engine_error::Result<void> finish(std::string_view tail = {});

 private:
  Writer writer_;
  TextSink sink_;
  size_t piece_size_;
  engine_error::Result<void> status_;
};

// The shortest text that reads back to the same double, laid out as the messages show
// floating-point values: "1.5", "12.0", "1e20", "1.8446744073709552e19", "-0.0". Not finite:
// "null".
std::string format_double(double v);

}  // namespace qs::json
