/*
 * Reads RFC 3339 texts into DateTime values, writes them back, and converts between DateTime and
 * Instant with integer day arithmetic. parse makes one pass from left to right: Scanner's methods
 * advance a common position and keep the first fault, while parse itself checks the ranges of the
 * fields. from_instant and DateTime::instant undo each other through civil_from_days and
 * days_from_civil. format writes the fields as they stand and does not check them.
 */
#include "time/rfc3339.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/platform.h"

namespace qs::time::rfc3339 {

namespace {

enum class Fault { out_of_range, impossible, not_enough, invalid, too_short, too_long };

std::string_view reason(Fault f) {
  switch (f) {
    case Fault::out_of_range: return "input is out of range";
    case Fault::impossible: return "no possible date and time matching input";
    case Fault::not_enough: return "input is not enough for unique date and time";
    case Fault::invalid: return "input contains invalid characters";
    case Fault::too_short: return "premature end of input";
    case Fault::too_long: return "trailing input";
  }
  return "";
}

struct Scanner {
  std::string_view s;
  size_t pos = 0;
  // A method that returns false must have set this through fail, because parse dereferences it to
  // build the message.
  std::optional<Fault> fault{};

  size_t left() const { return s.size() - pos; }

  bool fail(Fault f) {
    if (!fault) fault = f;
    return false;
  }

  // Exactly `width` ASCII digits.
  bool number(size_t width, int64_t& out) {
    // The length is tested before the digits, so "20x" read as a four-digit year is a premature
    // end, not an invalid character.
    if (left() < width) return fail(Fault::too_short);
    int64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return fail(Fault::invalid);
      v = v * 10 + (c - '0');
    }
    pos += width;
    out = v;
    return true;
  }

  bool expect(char c) {
    if (left() == 0) return fail(Fault::too_short);
    if (s[pos] != c) return fail(Fault::invalid);
    ++pos;
    return true;
  }

  // One to nine digits of a fraction; further digits are skipped.
  bool fraction(uint32_t& nanos) {
    if (left() == 0) return fail(Fault::too_short);
    // Indexed by the number of digits read: ".25" gives v = 25 and n = 2, and 25 * 10000000 is
    // 250000000 nanoseconds.
    static constexpr uint32_t k_scale[10] = {0, 100000000, 10000000, 1000000, 100000,
                                             10000, 1000, 100, 10, 1};
    uint32_t v = 0;
    size_t n = 0;
    while (n < 9 && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return fail(Fault::invalid);
    nanos = v * k_scale[n];
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    return true;
  }

  bool offset(int32_t& out) {
    if (left() == 0) return fail(Fault::too_short);
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
      out = 0;
      return true;
    }
    bool negative;
    if (c == '+') {
      negative = false;
      ++pos;
    } else if (c == '-') {
      negative = true;
      ++pos;
    } else if (s.substr(pos, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      negative = true;
      pos += 3;
    } else {
      return fail(Fault::invalid);
    }
    if (left() < 2) return fail(Fault::too_short);
    char h1 = s[pos];
    char h2 = s[pos + 1];
    if (h1 < '0' || h1 > '9' || h2 < '0' || h2 > '9') return fail(Fault::invalid);
    // Two digits allow up to 99 hours here; parse bounds the finished offset, so "+24:00" is
    // refused there as out of range.
    int32_t hours = (h1 - '0') * 10 + (h2 - '0');
    pos += 2;
    if (!expect(':')) return false;
    if (left() < 2) return fail(Fault::too_short);
    char m1 = s[pos];
    char m2 = s[pos + 1];
    if (m1 >= '0' && m1 <= '5' && m2 >= '0' && m2 <= '9') {
      // fine
    } else if (m1 >= '6' && m1 <= '9' && m2 >= '0' && m2 <= '9') {
      // Minutes such as "75" are well-formed digits with too large a value, so they get a
      // different reason from a non-digit.
      return fail(Fault::out_of_range);
    } else {
      return fail(Fault::invalid);
    }
    int32_t minutes = (m1 - '0') * 10 + (m2 - '0');
    pos += 2;
    int32_t secs = hours * 3600 + minutes * 60;
    out = negative ? -secs : secs;
    return true;
  }
};

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; parse has checked the month before it calls
// this.
uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint32_t k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : k_days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March counts as month 0. For 1970-01-01 the month is 10 and doy is (153 * 10 + 2) / 5 + 1 - 1
  // = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 has era 4 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, uint32_t& m, uint32_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last term the answer would
  // be 400, a year too many.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February fall in the next calendar year.
  y += m <= 2;
}

// Rounds toward negative infinity where plain division rounds toward zero. One second before the
// epoch, floor_div(-1, 86400) is -1, which leaves 86399 seconds, or 23:59:59 of the previous day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void append2(std::string& out, uint32_t v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

Instant DateTime::instant() const {
  int64_t days = days_from_civil(year, month, day);
  // The fields are local time, so the offset is subtracted to reach UTC: 1970-01-01 00:30 at
  // +01:00 is 1800 - 3600 = -1800.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return Instant{secs, nanos};
}

engine_error::Result<DateTime> parse(std::string_view text) {
  Scanner sc{text};
  DateTime dt;
  int64_t v = 0;
  auto failed = [&]() {
    return engine_error::EngineError::message(std::string(reason(*sc.fault)));
  };

  if (!sc.number(4, v)) return failed();
  dt.year = static_cast<int32_t>(v);
  if (!sc.expect('-') || !sc.number(2, v)) return failed();
  if (v < 1 || v > 12)
    return engine_error::EngineError::message(std::string(reason(Fault::out_of_range)));
  dt.month = static_cast<uint32_t>(v);
  if (!sc.expect('-') || !sc.number(2, v)) return failed();
  // A coarse bound only; the length of the actual month is checked once the whole text has been
  // read.
  if (v < 1 || v > 31)
    return engine_error::EngineError::message(std::string(reason(Fault::out_of_range)));
  dt.day = static_cast<uint32_t>(v);

  // This test must come before the separator is read from `text` by index.
  if (sc.left() == 0)
    return engine_error::EngineError::message(std::string(reason(Fault::too_short)));
  char sep = text[sc.pos];
  if (sep != 'T' && sep != 't' && sep != ' ') {
    return engine_error::EngineError::message(std::string(reason(Fault::invalid)));
  }
  ++sc.pos;

  if (!sc.number(2, v)) return failed();
  if (v > 23) return engine_error::EngineError::message(std::string(reason(Fault::out_of_range)));
  dt.hour = static_cast<uint32_t>(v);
  if (!sc.expect(':') || !sc.number(2, v)) return failed();
  if (v > 59) return engine_error::EngineError::message(std::string(reason(Fault::out_of_range)));
  dt.minute = static_cast<uint32_t>(v);
  if (!sc.expect(':') || !sc.number(2, v)) return failed();
  if (v > 60) return engine_error::EngineError::message(std::string(reason(Fault::out_of_range)));
  uint32_t second = static_cast<uint32_t>(v);
  uint32_t nanos = 0;
  if (sc.left() > 0 && text[sc.pos] == '.') {
    ++sc.pos;
    if (!sc.fraction(nanos)) return failed();
  }
  int32_t offset = 0;
  if (!sc.offset(offset)) return failed();
  // The limit is 86340 seconds either way, which is 23:59.
  if (offset < -(23 * 3600 + 59 * 60) || offset > 23 * 3600 + 59 * 60) {
    return engine_error::EngineError::message(std::string(reason(Fault::out_of_range)));
  }
  if (sc.left() > 0)
    return engine_error::EngineError::message(std::string(reason(Fault::too_long)));

  // Faults of form win over an impossible day because this comes last: "2023-02-30T00:00:00" is
  // reported as a premature end for its missing offset.
  if (dt.day > days_in_month(dt.year, dt.month)) {
    return engine_error::EngineError::message(std::string(reason(Fault::out_of_range)));
  }
  // Second 60 is accepted in any minute and folded into second 59: "60.5" becomes second 59 with
  // 1500000000 nanoseconds, which format turns back into 60.5.
  if (second == 60) {
    dt.second = 59;
    dt.nanos = 1000000000u + nanos;
  } else {
    dt.second = second;
    dt.nanos = nanos;
  }
  dt.offset_seconds = offset;
  return dt;
}

DateTime from_instant(Instant instant, int32_t offset_seconds) {
  int64_t local = instant.seconds + offset_seconds;
  // Flooring keeps rem within 0 to 86399 before the epoch as well, so the hour, minute and second
  // below are never negative.
  int64_t days = floor_div(local, 86400);
  int64_t rem = local - days * 86400;
  DateTime dt;
  int64_t y = 0;
  civil_from_days(days, y, dt.month, dt.day);
  dt.year = static_cast<int32_t>(y);
  dt.hour = static_cast<uint32_t>(rem / 3600);
  dt.minute = static_cast<uint32_t>(rem % 3600 / 60);
  dt.second = static_cast<uint32_t>(rem % 60);
  dt.nanos = instant.nanos;
  dt.offset_seconds = offset_seconds;
  return dt;
}

std::string format(const DateTime& dt) {
  std::string out;
  if (dt.year >= 0 && dt.year <= 9999) {
    append2(out, static_cast<uint32_t>(dt.year / 100));
    append2(out, static_cast<uint32_t>(dt.year % 100));
  } else {
    // Years beyond four digits carry an explicit sign.
    int64_t y = dt.year;
    // `y` is 64 bits wide, so negating the smallest 32-bit year cannot overflow. Year -5 is
    // written "-0005" and 10000 "+10000"; parse refuses both, as it wants four digits first.
    std::string digits = std::to_string(y < 0 ? -y : y);
    while (digits.size() < 4) digits.insert(digits.begin(), '0');
    out += y < 0 ? '-' : '+';
    out += digits;
  }
  out += '-';
  append2(out, dt.month);
  out += '-';
  append2(out, dt.day);
  out += 'T';
  append2(out, dt.hour);
  out += ':';
  append2(out, dt.minute);
  out += ':';
  uint32_t second = dt.second;
  uint32_t nanos = dt.nanos;
  if (nanos >= 1000000000u) {
    second += 1;  // a leap second is written as second 60
    nanos -= 1000000000u;
  }
  append2(out, second);
  if (nanos != 0) {
    std::string frac = std::to_string(nanos);
    // Restores the leading zeros that to_string drops: 5000000 becomes "005000000", then "005".
    // The count stays valid only while dt.nanos is below 2,000,000,000.
    frac.insert(frac.begin(), 9 - frac.size(), '0');
    if (nanos % 1000000 == 0) {
      frac.resize(3);
    } else if (nanos % 1000 == 0) {
      frac.resize(6);
    }
    out += '.';
    out += frac;
  }
  int32_t off = dt.offset_seconds;
  out += off < 0 ? '-' : '+';
  // The sign is already written, so both divisions work on a positive number: -19800 gives
  // "-05:30".
  if (off < 0) off = -off;
  append2(out, static_cast<uint32_t>(off / 3600));
  out += ':';
  append2(out, static_cast<uint32_t>(off % 3600 / 60));
  return out;
}

std::string format_utc(Instant instant) { return format(from_instant(instant, 0)); }

Instant now() {
  auto since = platform::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Flooring keeps the nanoseconds non-negative for a clock before 1970: -1 ns becomes second -1
  // with 999999999 ns.
  int64_t secs = floor_div(ns, 1000000000);
  return Instant{secs, static_cast<uint32_t>(ns - secs * 1000000000)};
}

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  // One or two digits, no more.
  auto number = [&text](uint32_t& out) {
    size_t n = 0;
    out = 0;
    while (n < text.size() && n < 2 && text[n] >= '0' && text[n] <= '9') {
      out = out * 10 + static_cast<uint32_t>(text[n] - '0');
      ++n;
    }
    // Consumes the digits from the captured `text`. A third digit stays in front and fails the
    // caller's next test, so "123:00" is refused while "7:5" is read as 07:05.
    text.remove_prefix(n);
    return n > 0;
  };
  TimeOfDay t;
  if (!number(t.hour) || text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  if (!number(t.minute) || !text.empty()) return std::nullopt;
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

}  // namespace qs::time::rfc3339
