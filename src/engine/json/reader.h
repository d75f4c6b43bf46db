// The JSON pull reader under every record of the system: one tokenizer over one source
// abstraction (bytes in memory, or a stream refilled in chunks through `InputStream`), with one
// position logic for all sources.
//
// A Reader reads one document. It carries a sticky first error: every operation returns false
// once an error is recorded, and later faults never replace the first one. An error is either
// positioned (a fault of the JSON text, with the line and byte column where it was met) or not
// yet positioned (a fault of a record's rules); the record machinery positions the latter where
// its enclosing object or array stands once it has looked past the closing bracket, so that the
// position reported is where reading stopped.
//
// This reader and the record codecs that drive it (record.h) are the one place in the engine
// where fallible calls answer `bool` instead of `Result<T>`, and it is meant so: every byte of
// every document passes through these calls, the codecs chain many of them per token, and the
// error each would carry is the one the reader already keeps. The error becomes a Result once,
// where the read of a document ends (take_error). Leave them so.
//
// Positions: line counted from 1; column counted in bytes from the last line feed. A fault met
// at a byte reports the column of that byte (1-based); a fault met after a complete token
// reports the count of bytes consumed on the line.
//
// Nesting: every array or object that a typed reader opens takes one from a count that starts
// at 128; opening one at 1 fails with "recursion limit exceeded". Skipped values are not counted.
//
// Token lengths: a string or number longer than its cap below fails at the first byte beyond the
// cap, whether the token is read or skipped, so that what a document holds decides whether it
// reads, not which of its fields a reader knows. The cap is met before the token is copied whole:
// one long token costs at most its cap, however large the document.
//
// A Reader is used by one thread at a time; distinct Readers share nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"

namespace qs::json {

// A byte stream read in chunks: the open-file and buffered-stream sources. `read` fills up to
// `n` bytes and returns how many it filled; 0 means the end. An Io error of the interrupted kind
// is retried by the reader.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual engine_error::Result<size_t> read(uint8_t* buf, size_t n) = 0;
};

// A stream read through a callback, with an optional close step run when the stream is
// destroyed: the open-file source until the platform layer supplies its own file streams.
class CallbackStream final : public InputStream {
 public:
  using ReadFn = std::function<engine_error::Result<size_t>(uint8_t*, size_t)>;
  explicit CallbackStream(ReadFn read_fn, std::function<void()> close_fn = {})
      : read_(std::move(read_fn)), close_(std::move(close_fn)) {}
  ~CallbackStream() override {
    if (close_) close_();
  }
  engine_error::Result<size_t> read(uint8_t* buf, size_t n) override { return read_(buf, n); }

 private:
  ReadFn read_;
  std::function<void()> close_;
};

// Bytes in memory offered as a stream (the "bytes read as a stream" source).
class MemoryStream final : public InputStream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  engine_error::Result<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// A parsed JSON number, kept with its kind: a non-negative integer, a negative integer, or any
// other number (a fraction, an exponent, or an integer beyond 64 bits).
struct Number {
  enum class Kind { u64, i64, f64 };
  Kind kind = Kind::u64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

inline constexpr size_t k_default_refill_size = 8192;
inline constexpr int k_default_nesting_limit = 128;

// The longest string, counted in the document's bytes between its quotes (escapes as written).
// The longest texts in these documents are paths. Windows takes paths of up to 32,767 UTF-16
// units: at most 98,301 bytes of UTF-8, or 196,602 with every unit escaped as \uXXXX. A name
// within a path has at most 255 units or bytes on the common file systems, so a path of 1 MiB
// nests over four thousand folders of the longest names; a path no file system takes can never
// be restored. The other texts (names, hashes, a pinned certificate of at most 8 KiB in base64,
// command lines) are far shorter: no writer puts megabytes into one text of these documents.
inline constexpr size_t k_max_string_bytes = size_t{1} << 20;
// The longest number, sign, fraction and exponent included. Writers emit integers of at most 20
// digits and doubles in their shortest round-trip form, at most 24 bytes
// ("-2.2250738585072014e-308"); 4 KiB is far above both and still costs nothing to hold.
inline constexpr size_t k_max_number_bytes = 4096;

class Reader {
 public:
  // A document held in memory; strings without escapes are read as views into `bytes`.
  explicit Reader(std::string_view bytes);
  // A document read from a stream, `refill_size` bytes at a time.
  explicit Reader(InputStream& stream, size_t refill_size = k_default_refill_size);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- error state ----
  bool failed() const { return failed_; }
  // Records a fault at the byte about to be read (its column counted 1-based).
  bool fail_at_peek(std::string message);
  // Records a fault at the current position (after the bytes consumed).
  bool fail_here(std::string message);
  // Records a fault of a record's rules; it gets its position later (position_error).
  bool fail_unpositioned(std::string message);
  // Records a fault with a position found elsewhere (line 0: not yet positioned).
  bool fail_at(std::string message, uint64_t line, uint64_t column);
  // Gives a not-yet-positioned error the current position.
  void position_error();
  bool error_positioned() const { return error_line_ != 0; }
  const std::string& error_message() const { return error_message_; }
  // The recorded error as an engine error of the Json kind.
  engine_error::EngineError take_error() const;

  // ---- bytes and position ----
  // The next byte, or -1 at the end of the input (also after a read failure of the stream,
  // which is recorded as the error). The byte reads are inline: every byte of a document passes
  // through them, and only a refill or a line feed leaves the inline path.
  int peek() {
    if (idx_ < len_) [[likely]]
      return data_[idx_];
    return peek_refill();
  }
  // Consumes the byte that peek() returned.
  void eat() {
    if (data_[idx_++] == '\n') [[unlikely]]
      new_line();
  }
  // Skips space, tab, line feed and carriage return; returns the next byte or -1.
  int skip_ws() {
    // Compact documents hold no white space between tokens: a byte above the space is the answer.
    if (idx_ < len_ && data_[idx_] > ' ') [[likely]]
      return data_[idx_];
    return skip_ws_slow();
  }
  uint64_t line() const { return line_; }
  uint64_t column() const { return abs() - line_start_; }

  // ---- nesting ----
  // Takes one level for a bracket about to be opened (fails at the bracket when none is left).
  bool enter();
  void leave() { ++depth_; }
  // Values read from a buffer: nesting is not counted again, and positional records report a
  // surplus with "invalid length {}, expected {} elements in sequence" (members buffered for a
  // tag) or, for records read from a parsed value tree, with "invalid length {}, expected fewer
  // elements in array", the array's whole length filled in.
  enum class Surplus { elements_in_sequence, fewer_elements_in_array };
  void set_buffered_mode(Surplus surplus = Surplus::elements_in_sequence) {
    buffered_ = true;
    surplus_ = surplus;
    depth_ = INT32_MAX;
  }
  bool buffered_mode() const { return buffered_; }
  Surplus buffered_surplus() const { return surplus_; }

  // ---- tokens (each expects the reader at the token's first byte unless said otherwise) ----
  // After the opening double quote: reads a string, escapes decoded, into `out` (a view into the
  // input, or into a stream's window, when it holds no escape and a stream's string is not cut by
  // a refill; else into the reader's scratch; valid until the next token is read).
  bool parse_str(std::string_view& out);
  // As parse_str, but only validates and skips the string.
  bool ignore_str();
  // After the first byte of a literal: the remaining bytes must follow ("expected ident").
  bool parse_ident(std::string_view rest) {
    // The literal whole within the window is compared at once; it holds no line feed, so the
    // position moves as the byte-wise reading would move it.
    if (len_ - idx_ >= rest.size() && std::memcmp(data_ + idx_, rest.data(), rest.size()) == 0) [[likely]] {
      idx_ += rest.size();
      return true;
    }
    return parse_ident_slow(rest);
  }
  // After an optional minus sign has been eaten: reads the number.
  bool parse_number(bool positive, Number& out);
  // Skip white space and a colon ("expected `:`" / "EOF while parsing an object").
  bool parse_object_colon();
  // Skips one value of any kind and depth without counting nesting, in constant stack.
  bool skip_value();
  // At a value that has the wrong type for `expected`: consumes scalars, describes the value and
  // fails with "invalid type: {}, expected {}" (or with the syntax fault met while reading it).
  bool fail_invalid_type(std::string_view expected);

  // ---- walking containers (used by the record machinery and by element-wise scanners) ----
  // The member/element protocol after an opening bracket has been eaten. `first` is updated.
  // next_key: true with has=false at the closing brace (not consumed); with has=true the key is
  // read into `key` (valid until the next token).
  bool next_key(bool& first, bool& has, std::string_view& key);
  // As next_key, given the key the caller expects next (plain ASCII without quote, backslash or
  // control byte, see is_plain_key): when the key in the document is exactly that text, `key` is
  // `expected` itself and `matched` is true, the string read with one compare instead of the
  // string reader. Every outcome and position is the one next_key gives.
  bool next_key(bool& first, bool& has, std::string_view& key, std::string_view expected, bool& matched);
  // Whether `key` may be passed as the expected key of next_key.
  static bool is_plain_key(std::string_view key);
  // next_element: true with has=false at the closing bracket (not consumed); with has=true the
  // reader stands at the element's value.
  bool next_element(bool& first, bool& has);
  // After the last member/element: the closing bracket and its faults.
  bool end_object();
  bool end_array();
  // After a failure with an unpositioned error: looks past the closing bracket the way the
  // success path would, then positions the error there.
  void settle_object_error();
  void settle_array_error();
  // Leaves a container whose members were read with outcome `ok`: a failure is settled at the
  // container, a success reads its closing bracket.
  bool close_object(bool ok) {
    leave();
    if (!ok) {
      settle_object_error();
      return false;
    }
    return end_object();
  }
  bool close_array(bool ok) {
    leave();
    if (!ok) {
      settle_array_error();
      return false;
    }
    return end_array();
  }
  // After the document's value: only white space may follow ("trailing characters").
  bool end_document();

  bool source_is_memory() const { return stream_ == nullptr; }
  // True when the last string parse_str read is a view into the input itself (memory source,
  // no escape sequence), which lives as long as the input.
  bool last_str_borrowed() const { return last_str_borrowed_; }

 private:
  uint64_t abs() const { return base_ + idx_; }
  bool refill();
  int peek_refill();
  void new_line();
  int skip_ws_slow();
  bool parse_ident_slow(std::string_view rest);
  bool next_key_at(bool& first, int& c);
  bool parse_escape(std::string& out);
  size_t str_scan_end(uint64_t begin) const;
  bool fail_str_too_long(uint64_t begin);
  bool keep_number_byte(int c);
  bool finish_str_checked(std::string_view s);
  bool ignore_escape();
  bool decode_hex4(uint16_t& out);
  bool describe_number(bool positive, std::string& out);

  // source window
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t idx_ = 0;
  uint64_t base_ = 0;
  InputStream* stream_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;
  size_t refill_size_ = 0;
  bool eof_ = false;

  // position
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;

  int32_t depth_ = k_default_nesting_limit;
  bool buffered_ = false;
  Surplus surplus_ = Surplus::elements_in_sequence;

  std::string scratch_;
  bool last_str_borrowed_ = false;
  std::string number_text_;
  std::vector<char> skip_stack_;

  bool failed_ = false;
  std::string error_message_;
  uint64_t error_line_ = 0;
  uint64_t error_column_ = 0;
};

// The syntax messages of the JSON text, in one place.
// The one member loop and the one element loop over a container whose opening bracket has been
// eaten: `body` runs for each member (given its key, before the colon) or element (the reader at
// its value) and returns false to stop with a fault. The closing bracket is left unconsumed.
// Both return false at the first fault of the walk or of the body.
template <class Body>
bool for_each_member(Reader& r, Body&& body) {
  bool first = true;
  bool has = false;
  std::string_view key;
  for (;;) {
    if (!r.next_key(first, has, key)) return false;
    if (!has) return true;
    if (!body(key)) return false;
  }
}

// `first` carries on from elements the caller has already walked.
template <class Body>
bool for_each_element(Reader& r, bool& first, Body&& body) {
  bool has = false;
  for (;;) {
    if (!r.next_element(first, has)) return false;
    if (!has) return true;
    if (!body()) return false;
  }
}

template <class Body>
bool for_each_element(Reader& r, Body&& body) {
  bool first = true;
  return for_each_element(r, first, body);
}

namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view string_too_long = "string longer than {} bytes";
inline constexpr std::string_view number_too_long = "number longer than {} bytes";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view invalid_type = "invalid type: {}, expected {}";
inline constexpr std::string_view invalid_type_float = "invalid type: floating point `{}`, expected {}";
inline constexpr std::string_view invalid_type_unit = "invalid type: {}, expected unit";
inline constexpr std::string_view invalid_type_string_or_map = "invalid type: {}, expected string or map";
inline constexpr std::string_view invalid_value_integer = "invalid value: integer `{}`, expected {}";
inline constexpr std::string_view invalid_length = "invalid length {}, expected {}";
inline constexpr std::string_view invalid_length_too_long = "invalid length {}, expected fewer elements in array";
inline constexpr std::string_view duplicate_field = "duplicate field `{}`";
inline constexpr std::string_view missing_field = "missing field `{}`";
inline constexpr std::string_view unknown_field_no_fields = "unknown field `{}`, there are no fields";
inline constexpr std::string_view unknown_field = "unknown field `{}`, expected {}";
inline constexpr std::string_view unknown_variant_no_variants = "unknown variant `{}`, there are no variants";
inline constexpr std::string_view unknown_variant = "unknown variant `{}`, expected {}";
}  // namespace msg

// The description of a value in "invalid type: {}, expected {}".
std::string describe_string(std::string_view s);

}  // namespace qs::json
