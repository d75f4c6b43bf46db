/*
 * Builds JSON text by appending to a string, and formats strings and doubles for it. Keys and
 * values go through before_value, which uses a stack with one flag per open container to decide on
 * the comma and line break. Opening a container pushes a flag and closing pops it, so begin and
 * end calls must pair up. StreamingWriter wraps such a Writer and moves its text to a sink, while
 * the stack carries on across pieces.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

namespace qs::json {

void write_escaped_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative, fall below 0x20 and be
    // escaped.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // `run` marks the start of the stretch not yet copied, so plain characters are appended in one
    // go when an escape or the end comes.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_value_.size() * 2, ' ');
}

void Writer::before_value() {
  // The key has already written the comma and indent for its member, so the value after it adds
  // neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_value_.empty()) return;
  if (has_value_.back()) out_ += ',';
  has_value_.back() = true;
  if (layout_ == Layout::pretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_value_.push_back(false);
}

void Writer::end_object() {
  bool had = has_value_.back();
  // Popping first puts the closing brace at the indent of the line that opened it: for a container
  // at depth two, 2 spaces instead of 4.
  has_value_.pop_back();
  if (had && layout_ == Layout::pretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_value_.push_back(false);
}

void Writer::end_array() {
  bool had = has_value_.back();
  has_value_.pop_back();
  if (had && layout_ == Layout::pretty) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  write_escaped_string(out_, k);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  write_escaped_string(out_, s);
}

void Writer::u64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::i64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::f64(double v) {
  before_value();
  out_ += format_double(v);
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

engine_error::Result<void> StreamingWriter::pass_on() {
  if (!status_.ok() || writer_.text().size() < piece_size_) return status_;
  // The sink gets a view of the writer's buffer, which is cleared next, so a sink must copy what
  // it keeps.
  status_ = sink_(writer_.text());
  writer_.clear_text();
  return status_;
}

engine_error::Result<void> StreamingWriter::finish(std::string_view tail) {
  if (!status_.ok()) return status_;
  // The tail joins the last piece, so a short document still goes out in one piece.
  std::string last = writer_.take();
  last.append(tail);
  status_ = sink_(last);
  return status_;
}

std::string format_double(double v) {
  // JSON has no text for these; a writer that emitted one would produce a document no reader
  // accepts.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp10 = 0;
  // from_chars takes no leading plus sign, so it is stepped over; a minus is parsed.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // The decimal point stands after `point` digits.
  int olength = static_cast<int>(digits.size());
  int point = exp10 + 1;
  // 1e15 has one digit and point 16, giving 1000000000000000.0, while 1e16 has point 17 and goes
  // to the exponent form.
  if (point >= olength && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - olength), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.001 has the digit 1 and point -2, so two zeros go in before it; 1e-6 has point -5 and
    // takes the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (olength > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace qs::json
