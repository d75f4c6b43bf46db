#include "json/reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/writer.h"
#include "util/format.h"
#include "util/text.h"

namespace qs::json {

engine_error::Result<size_t> MemoryStream::read(uint8_t* buf, size_t n) {
  size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

Reader::Reader(std::string_view bytes)
    : data_(reinterpret_cast<const uint8_t*>(bytes.data())), len_(bytes.size()) {}

Reader::Reader(InputStream& stream, size_t refill_size)
    : stream_(&stream), buf_(new uint8_t[refill_size == 0 ? 1 : refill_size]),
      refill_size_(refill_size == 0 ? 1 : refill_size) {
  data_ = buf_.get();
}

// ---------------------------------------------------------------- errors

bool Reader::fail_at_peek(std::string message) {
  if (failed_) return false;
  uint64_t line = line_;
  uint64_t column = this->column();
  int c = peek();
  if (c == '\n') {
    line += 1;
    column = 0;
  } else if (c >= 0) {
    column += 1;
  }
  if (failed_) return false;  // the peek itself failed to read
  failed_ = true;
  error_message_ = std::move(message);
  error_line_ = line;
  error_column_ = column;
  return false;
}

bool Reader::fail_here(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_message_ = std::move(message);
  error_line_ = line_;
  error_column_ = column();
  return false;
}

bool Reader::fail_unpositioned(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_message_ = std::move(message);
  error_line_ = 0;
  error_column_ = 0;
  return false;
}

bool Reader::fail_at(std::string message, uint64_t line, uint64_t column) {
  if (failed_) return false;
  failed_ = true;
  error_message_ = std::move(message);
  error_line_ = line;
  error_column_ = line == 0 ? 0 : column;
  return false;
}

void Reader::position_error() {
  if (failed_ && error_line_ == 0) {
    error_line_ = line_;
    error_column_ = column();
  }
}

engine_error::EngineError Reader::take_error() const {
  return engine_error::EngineError::json(
      engine_error::JsonError{error_message_, error_line_, error_column_});
}

// ---------------------------------------------------------------- bytes

bool Reader::refill() {
  if (stream_ == nullptr || eof_) return false;
  base_ += len_;
  idx_ = 0;
  len_ = 0;
  for (;;) {
    auto got = stream_->read(buf_.get(), refill_size_);
    if (!got.ok()) {
      const engine_error::IoError* io = got.error().io_error();
      if (io != nullptr && io->kind() == engine_error::IoErrorKind::interrupted) continue;
      eof_ = true;
      std::string text = io != nullptr ? io->to_string() : got.error().to_string();
      fail_here(std::move(text));
      return false;
    }
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    len_ = std::min(*got, refill_size_);
    return true;
  }
}

int Reader::peek_refill() {
  if (!refill()) return -1;
  return data_[idx_];
}

void Reader::new_line() {
  ++line_;
  line_start_ = abs();
}

int Reader::skip_ws_slow() {
  for (;;) {
    int c = peek();
    if (c == ' ' || c == '\t' || c == '\r') {
      ++idx_;
    } else if (c == '\n') {
      eat();
    } else {
      return c;
    }
  }
}

bool Reader::enter() {
  if (--depth_ == 0) {
    ++depth_;
    return fail_at_peek(std::string(msg::recursion_limit));
  }
  return true;
}

// ---------------------------------------------------------------- strings

namespace {

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether `n` bytes at `a` and `b` are the same, for the short texts of keys: whole words
// compared where they fit, the last word overlapping the one before it.
inline bool same_bytes(const uint8_t* a, const char* b, size_t n) {
  auto word = [](const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != static_cast<uint8_t>(b[i])) return false;
  }
  return true;
}

// The end of a run of plain string bytes from `i`: the first '"', '\\' or control byte, or
// `len`. Eight bytes at a time: names and hashes are long runs of plain bytes. Each of the three
// tests flags its own first match exactly (a borrow can only flag bytes after it), so the lowest
// flag of all three is the first byte that stops the run. `high` gathers the top bits of the
// bytes looked at (a few past the run's end among them), so that a string without a byte from
// 0x80 up, which is valid UTF-8 as it stands, is not decoded again.
size_t plain_run_end(const uint8_t* data, size_t i, size_t len, uint64_t& high) {
  constexpr uint64_t k_highs = 0x8080808080808080ULL;
  if constexpr (std::endian::native == std::endian::little) {
    // Sixteen bytes at a time first, as one vector compare where the machine has one.
    using Bytes16 = uint8_t __attribute__((vector_size(16)));
    const Bytes16 quote16 = Bytes16{} + '"';
    const Bytes16 backslash16 = Bytes16{} + '\\';
    const Bytes16 space16 = Bytes16{} + 0x20;
    Bytes16 seen{};
    while (len - i >= 16) {
      Bytes16 v;
      std::memcpy(&v, data + i, 16);
      seen |= v;
      auto stop = (v == quote16) | (v == backslash16) | (v < space16);
      uint64_t lanes[2];
      std::memcpy(lanes, &stop, 16);
      if ((lanes[0] | lanes[1]) != 0) {
        uint64_t folded[2];
        std::memcpy(folded, &seen, 16);
        high |= (folded[0] | folded[1]) & k_highs;
        return i + static_cast<size_t>(lanes[0] != 0 ? __builtin_ctzll(lanes[0]) : 64 + __builtin_ctzll(lanes[1])) / 8;
      }
      i += 16;
    }
    uint64_t folded[2];
    std::memcpy(folded, &seen, 16);
    high |= (folded[0] | folded[1]) & k_highs;
    constexpr uint64_t k_ones = 0x0101010101010101ULL;
    while (len - i >= 8) {
      uint64_t w;
      std::memcpy(&w, data + i, 8);
      high |= w & k_highs;
      uint64_t quote = w ^ (k_ones * '"');
      uint64_t backslash = w ^ (k_ones * '\\');
      uint64_t stop = ((quote - k_ones) & ~quote) | ((backslash - k_ones) & ~backslash) |
                      ((w - k_ones * 0x20) & ~w);
      stop &= k_highs;
      if (stop != 0) return i + static_cast<size_t>(__builtin_ctzll(stop)) / 8;
      i += 8;
    }
  }
  while (i < len) {
    uint8_t c = data[i];
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c & 0x80;
    ++i;
  }
  return i;
}

size_t plain_run_end(const uint8_t* data, size_t i, size_t len) {
  uint64_t high = 0;
  return plain_run_end(data, i, len, high);
}

}  // namespace

bool Reader::decode_hex4(uint16_t& out) {
  int digits[4];
  for (int& d : digits) {
    int c = peek();
    if (c < 0) return fail_here(std::string(msg::eof_string));
    eat();
    d = c;
  }
  uint16_t v = 0;
  for (int d : digits) {
    int h = hex_value(d);
    if (h < 0) return fail_here(std::string(msg::invalid_escape));
    v = static_cast<uint16_t>((v << 4) | h);
  }
  out = v;
  return true;
}

bool Reader::parse_escape(std::string& out) {
  int c = peek();
  if (c < 0) return fail_here(std::string(msg::eof_string));
  eat();
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_here(std::string(msg::invalid_escape));
  }
  uint16_t n1;
  if (!decode_hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(std::string(msg::lone_leading_surrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    util::text::append_utf8(out, n1);
    return true;
  }
  // A leading surrogate: a trailing one must follow as the next escape.
  for (char want : {'\\', 'u'}) {
    int d = peek();
    if (d < 0) return fail_here(std::string(msg::eof_string));
    eat();
    if (d != want) return fail_here(std::string(msg::unexpected_end_of_hex));
  }
  uint16_t n2;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(std::string(msg::lone_leading_surrogate));
  char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  util::text::append_utf8(out, cp);
  return true;
}

bool Reader::finish_str_checked(std::string_view s) {
  if (!util::text::is_valid_utf8(s)) return fail_here(std::string(msg::invalid_unicode));
  return true;
}

// Where the scan of a string's plain bytes must stop: the window's end, or one byte past the
// cap (a closing quote there ends a string of exactly the cap; anything else makes it too long).
size_t Reader::str_scan_end(uint64_t begin) const {
  const uint64_t used = abs() - begin;
  const uint64_t room = used <= k_max_string_bytes ? k_max_string_bytes - used + 1 : 0;
  return len_ - idx_ > room ? idx_ + static_cast<size_t>(room) : len_;
}

// A string holds no raw line feed, so the first byte beyond the cap lies on the line it began on,
// wherever reading has gone since (an escape may cross the cap).
bool Reader::fail_str_too_long(uint64_t begin) {
  return fail_at(util::fmt(msg::string_too_long, k_max_string_bytes), line_,
                 begin - line_start_ + k_max_string_bytes + 1);
}

bool Reader::parse_str(std::string_view& out) {
  scratch_.clear();
  last_str_borrowed_ = false;
  const uint64_t begin = abs();
  // A stream's string whole within the window is handed out as a view into the window: the
  // window changes only at a refill, which only a later token's reading makes.
  bool copied = false;
  // Escapes decode to valid UTF-8 of their own: only raw bytes from 0x80 up need the check.
  uint64_t high = 0;
  for (;;) {
    size_t start = idx_;
    idx_ = plain_run_end(data_, idx_, str_scan_end(begin), high);
    if (abs() - begin > k_max_string_bytes) return fail_str_too_long(begin);
    if (idx_ == len_) {
      scratch_.append(reinterpret_cast<const char*>(data_ + start), idx_ - start);
      copied = true;
      if (!refill()) return fail_here(std::string(msg::eof_string));
      continue;
    }
    uint8_t c = data_[idx_];
    if (c == '"') {
      if (!copied) {
        out = std::string_view(reinterpret_cast<const char*>(data_ + start), idx_ - start);
        ++idx_;
        last_str_borrowed_ = stream_ == nullptr;
        return high == 0 || finish_str_checked(out);
      }
      scratch_.append(reinterpret_cast<const char*>(data_ + start), idx_ - start);
      ++idx_;
      out = scratch_;
      return high == 0 || finish_str_checked(out);
    }
    scratch_.append(reinterpret_cast<const char*>(data_ + start), idx_ - start);
    copied = true;
    if (c == '\\') {
      ++idx_;
      if (!parse_escape(scratch_)) return false;
      continue;
    }
    eat();
    return fail_here(std::string(msg::control_character));
  }
}

bool Reader::ignore_escape() {
  int c = peek();
  if (c < 0) return fail_here(std::string(msg::eof_string));
  eat();
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      uint16_t ignored;
      return decode_hex4(ignored);
    }
    default:
      return fail_here(std::string(msg::invalid_escape));
  }
}

bool Reader::ignore_str() {
  const uint64_t begin = abs();
  for (;;) {
    idx_ = plain_run_end(data_, idx_, str_scan_end(begin));
    if (abs() - begin > k_max_string_bytes) return fail_str_too_long(begin);
    if (idx_ == len_) {
      if (!refill()) return fail_here(std::string(msg::eof_string));
      continue;
    }
    uint8_t c = data_[idx_];
    if (c == '"') {
      ++idx_;
      return true;
    }
    if (c == '\\') {
      ++idx_;
      if (!ignore_escape()) return false;
      continue;
    }
    // A skipped string reports a control character where it stands, before the byte (a raw line
    // feed thus stays on its own line); a string read into a field reports it after the byte.
    return fail_here(std::string(msg::control_character));
  }
}

// ---------------------------------------------------------------- literals and numbers

bool Reader::parse_ident_slow(std::string_view rest) {
  for (char want : rest) {
    int c = peek();
    if (c < 0) return fail_here(std::string(msg::eof_value));
    eat();
    if (c != static_cast<unsigned char>(want)) return fail_here(std::string(msg::expected_ident));
  }
  return true;
}

// Keeps a byte of a number being read (the byte already eaten): a number beyond the cap fails at
// the byte that took it there.
bool Reader::keep_number_byte(int c) {
  number_text_ += static_cast<char>(c);
  if (number_text_.size() > k_max_number_bytes) [[unlikely]]
    return fail_here(util::fmt(msg::number_too_long, k_max_number_bytes));
  return true;
}

// The number grammar is written twice, on purpose: here, where a number is read and its value
// made, and in skip_value's ignore_number, which only walks past a number under a key no record
// declares and so copies no byte and makes no value. The two accept the same texts and hold a
// number to the same length cap, and may differ in two ways only. A skipped number has no value
// to be out of range, so only a read one fails with "number out of range". And a number cut by
// the end of the input (after "-", "1." or "1e") reads as "EOF while parsing a value" but skips as
// "invalid number": the split of the desktop application's own reader, whose messages these are.
bool Reader::parse_number(bool positive, Number& out) {
  // The common case first: a plain integer of at most 19 digits that ends inside the window is
  // read where it stands. Anything else (a fraction, an exponent, a leading zero before a digit,
  // a longer integer, one cut by the window's end, -0 or a negative beyond 64 bits) is read by
  // the general path below, which decides every such case.
  if (idx_ < len_ && data_[idx_] >= '1' && data_[idx_] <= '9') {
    size_t end = idx_;
    uint64_t value = 0;
    while (end < len_ && end - idx_ < 19 && is_digit(data_[end])) {
      value = value * 10 + static_cast<uint64_t>(data_[end] - '0');
      ++end;
    }
    if (end < len_) {
      uint8_t next = data_[end];
      if (!is_digit(next) && next != '.' && next != 'e' && next != 'E' &&
          (positive || value <= (uint64_t{1} << 63))) {
        idx_ = end;
        if (positive) {
          out.kind = Number::Kind::u64;
          out.u = value;
        } else {
          out.kind = Number::Kind::i64;
          out.i = static_cast<int64_t>(0 - value);
        }
        return true;
      }
    }
  }
  number_text_.clear();
  if (!positive) number_text_ += '-';
  int c = peek();
  if (c < 0) return fail_here(std::string(msg::eof_value));
  eat();
  uint64_t significand = 0;
  bool as_float = false;
  if (c == '0') {
    number_text_ += '0';
    if (is_digit(peek())) return fail_at_peek(std::string(msg::invalid_number));
  } else if (c >= '1' && c <= '9') {
    number_text_ += static_cast<char>(c);
    significand = static_cast<uint64_t>(c - '0');
    for (;;) {
      int d = peek();
      if (!is_digit(d)) break;
      eat();
      if (!keep_number_byte(d)) return false;
      uint64_t digit = static_cast<uint64_t>(d - '0');
      if (!as_float) {
        if (significand > (UINT64_MAX - digit) / 10) {
          as_float = true;  // beyond 64 bits: the number is read as a double
        } else {
          significand = significand * 10 + digit;
        }
      }
    }
  } else {
    return fail_here(std::string(msg::invalid_number));
  }

  int next = peek();
  if (next == '.') {
    as_float = true;
    eat();
    if (!keep_number_byte('.')) return false;
    bool any = false;
    while (is_digit(peek())) {
      int d = peek();
      eat();
      if (!keep_number_byte(d)) return false;
      any = true;
    }
    if (!any) {
      if (peek() >= 0) return fail_at_peek(std::string(msg::invalid_number));
      return fail_at_peek(std::string(msg::eof_value));
    }
    next = peek();
  }
  if (next == 'e' || next == 'E') {
    as_float = true;
    eat();
    if (!keep_number_byte('e')) return false;
    int s = peek();
    if (s == '+' || s == '-') {
      eat();
      if (!keep_number_byte(s)) return false;
    }
    int d = peek();
    if (d < 0) return fail_here(std::string(msg::eof_value));
    eat();
    if (!is_digit(d)) return fail_here(std::string(msg::invalid_number));
    if (!keep_number_byte(d)) return false;
    // A positive exponent that leaves the 32-bit range on a non-zero significand is out of range
    // at the digit where it left it; otherwise the whole number is read and the value decides.
    bool nonzero = number_text_.find_first_of("123456789") < number_text_.rfind('e');
    int64_t exponent = d - '0';
    while (is_digit(peek())) {
      int digit = peek() - '0';
      eat();
      if (!keep_number_byte('0' + digit)) return false;
      if (s != '-' && nonzero && exponent <= INT32_MAX) {
        exponent = exponent * 10 + digit;
        if (exponent > INT32_MAX) return fail_here(std::string(msg::number_out_of_range));
      }
    }
  }

  if (as_float) {
    double v = std::strtod(number_text_.c_str(), nullptr);
    if (std::isinf(v)) return fail_here(std::string(msg::number_out_of_range));
    out.kind = Number::Kind::f64;
    out.f = v;
    return true;
  }
  if (positive) {
    out.kind = Number::Kind::u64;
    out.u = significand;
    return true;
  }
  if (significand == 0 || significand > (uint64_t{1} << 63)) {
    out.kind = Number::Kind::f64;  // "-0" and negatives beyond 64 bits are doubles
    out.f = -static_cast<double>(significand);
    if (significand != 0) out.f = std::strtod(number_text_.c_str(), nullptr);
    return true;
  }
  out.kind = Number::Kind::i64;
  out.i = static_cast<int64_t>(0 - significand);
  return true;
}

bool Reader::parse_object_colon() {
  if (idx_ < len_ && data_[idx_] == ':') {
    ++idx_;
    return true;
  }
  int c = skip_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c >= 0) return fail_at_peek(std::string(msg::expected_colon));
  return fail_at_peek(std::string(msg::eof_object));
}

std::string describe_string(std::string_view s) { return "string " + util::text::escape_quoted(s); }

namespace {
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return util::fmt("integer `{}`", n.u);
    case Number::Kind::i64: return util::fmt("integer `{}`", n.i);
    case Number::Kind::f64: return util::fmt("floating point `{}`", format_double(n.f));
  }
  return {};
}
}  // namespace

bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  int c = peek();
  std::string what;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '-': {
      eat();
      Number n;
      if (!parse_number(false, n)) return false;
      what = describe(n);
      break;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str(s)) return false;
      what = describe_string(s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
      if (is_digit(c)) {
        Number n;
        if (!parse_number(true, n)) return false;
        what = describe(n);
        break;
      }
      return fail_at_peek(std::string(msg::expected_value));
  }
  return fail_here(util::fmt(msg::invalid_type, what, expected));
}

// ---------------------------------------------------------------- skipping


bool Reader::skip_value() {
  // Mirrors the reading of a value without building it: the open brackets live in a heap
  // stack, so any depth is skipped in constant machine stack.
  // `begin` is where the number began, its minus sign included: a skipped number is held to the
  // cap of a read one. A twin of parse_number's grammar, without the copy and the value; the
  // comment above parse_number says where the two may differ.
  auto ignore_number = [this](uint64_t begin) -> bool {
    auto step = [&] {
      eat();
      if (abs() - begin > k_max_number_bytes) [[unlikely]]
        return fail_here(util::fmt(msg::number_too_long, k_max_number_bytes));
      return true;
    };
    int c = peek();
    if (c < 0) return fail_here(std::string(msg::invalid_number));
    if (c == '0') {
      eat();
      if (is_digit(peek())) return fail_at_peek(std::string(msg::invalid_number));
    } else if (c >= '1' && c <= '9') {
      eat();
      while (is_digit(peek())) {
        if (!step()) return false;
      }
    } else {
      eat();
      return fail_here(std::string(msg::invalid_number));
    }
    int next = peek();
    if (next == '.') {
      if (!step()) return false;
      bool any = false;
      while (is_digit(peek())) {
        if (!step()) return false;
        any = true;
      }
      if (!any) return fail_at_peek(std::string(msg::invalid_number));
      next = peek();
    }
    if (next == 'e' || next == 'E') {
      if (!step()) return false;
      int s = peek();
      if (s == '+' || s == '-') {
        if (!step()) return false;
      }
      int d = peek();
      if (!is_digit(d)) {
        if (d >= 0) eat();
        return fail_here(std::string(msg::invalid_number));
      }
      if (!step()) return false;
      while (is_digit(peek())) {
        if (!step()) return false;
      }
    }
    return true;
  };

  skip_stack_.clear();
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1: return fail_at_peek(std::string(msg::eof_value));
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!ignore_number(abs() - 1)) return false; break;
      case '"': eat(); if (!ignore_str()) return false; break;
      case '[':
      case '{':
        if (enclosing != 0) skip_stack_.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (!ignore_number(abs())) return false;
          break;
        }
        return fail_at_peek(std::string(msg::expected_value));
    }

    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!skip_stack_.empty()) {
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    } else {
      return true;
    }

    for (;;) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        if (skip_stack_.empty()) return true;
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c >= 0) {
        if (accept_comma) {
          return fail_at_peek(std::string(frame == '[' ? msg::expected_list_comma
                                                       : msg::expected_object_comma));
        }
        break;
      }
      return fail_at_peek(std::string(frame == '[' ? msg::eof_list : msg::eof_object));
    }

    if (frame == '{') {
      c = skip_ws();
      if (c == '"') {
        eat();
      } else if (c >= 0) {
        return fail_at_peek(std::string(msg::key_must_be_string));
      } else {
        return fail_at_peek(std::string(msg::eof_object));
      }
      if (!ignore_str()) return false;
      c = skip_ws();
      if (c == ':') {
        eat();
      } else if (c >= 0) {
        return fail_at_peek(std::string(msg::expected_colon));
      } else {
        return fail_at_peek(std::string(msg::eof_object));
      }
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------- containers

// The member protocol up to a key's opening quote: true with `c` the quote (not consumed), or
// true with `c` the closing brace of an object without a further member, or false on a fault.
bool Reader::next_key_at(bool& first, int& c) {
  c = skip_ws();
  if (c == '}') return true;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c < 0) {
    return fail_at_peek(std::string(msg::eof_object));
  } else if (!first) {
    return fail_at_peek(std::string(msg::expected_object_comma));
  }
  first = false;
  if (c == '"') return true;
  if (c == '}') return fail_at_peek(std::string(msg::trailing_comma));
  if (c < 0) return fail_at_peek(std::string(msg::eof_value));
  return fail_at_peek(std::string(msg::key_must_be_string));
}

bool Reader::next_key(bool& first, bool& has, std::string_view& key) {
  has = false;
  int c = 0;
  if (!next_key_at(first, c)) return false;
  if (c == '}') return true;
  eat();
  if (!parse_str(key)) return false;
  has = true;
  return true;
}

bool Reader::next_key(bool& first, bool& has, std::string_view& key, std::string_view expected,
                      bool& matched) {
  has = false;
  matched = false;
  int c = 0;
  if (!next_key_at(first, c)) return false;
  if (c == '}') return true;
  // The quote, the expected text and the closing quote, all within the window: exactly the
  // string the string reader would return, with no line feed to count.
  const size_t n = expected.size();
  if (len_ - idx_ >= n + 2 && data_[idx_ + 1 + n] == '"' && same_bytes(data_ + idx_ + 1, expected.data(), n)) {
    idx_ += n + 2;
    key = expected;
    matched = true;
    has = true;
    return true;
  }
  eat();
  if (!parse_str(key)) return false;
  has = true;
  return true;
}

bool Reader::is_plain_key(std::string_view key) {
  for (char ch : key) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
  }
  return true;
}

bool Reader::next_element(bool& first, bool& has) {
  has = false;
  int c = skip_ws();
  if (c == ']') return true;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c < 0) {
    return fail_at_peek(std::string(msg::eof_list));
  } else if (!first) {
    return fail_at_peek(std::string(msg::expected_list_comma));
  }
  first = false;
  if (c == ']') return fail_at_peek(std::string(msg::trailing_comma));
  if (c < 0) return fail_at_peek(std::string(msg::eof_value));
  has = true;
  return true;
}

bool Reader::end_object() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_at_peek(std::string(msg::trailing_comma));
  if (c >= 0) return fail_at_peek(std::string(msg::trailing_characters));
  return fail_at_peek(std::string(msg::eof_object));
}

bool Reader::end_array() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') return fail_at_peek(std::string(msg::trailing_comma));
    return fail_at_peek(std::string(msg::trailing_characters));
  }
  if (c >= 0) return fail_at_peek(std::string(msg::trailing_characters));
  return fail_at_peek(std::string(msg::eof_list));
}

void Reader::settle_object_error() {
  if (!failed_ || error_line_ != 0) return;
  if (skip_ws() == '}') eat();
  position_error();
}

void Reader::settle_array_error() {
  if (!failed_ || error_line_ != 0) return;
  int c = skip_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    skip_ws();
  }
  position_error();
}

bool Reader::end_document() {
  if (failed_) return false;
  if (skip_ws() >= 0) return fail_at_peek(std::string(msg::trailing_characters));
  return !failed_;
}

}  // namespace qs::json
