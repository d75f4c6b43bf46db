#include <gtest/gtest.h>

#include "time/rfc3339.h"

namespace qs::time::rfc3339 {
namespace {

std::string outcome(std::string_view text) {
  auto r = parse(text);
  return r.ok() ? "ok" : r.error().text();
}

// The cases fix the order of checks as well as the outcomes: missing text, a wrong character, a
// value out of range and surplus text each have their own message, and surplus text wins over an
// impossible date. The literal with the Unicode minus sign is split because a hex escape would
// otherwise take in the digits that follow.
TEST(Rfc3339, ParseOutcomes) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2026-06-07T07:50:09.315478+00:00", "ok"},
      {"2026-06-07t07:50:09Z", "ok"},
      {"2026-06-07 07:50:09z", "ok"},
      {"2024-02-29T00:00:00Z", "ok"},
      {"2026-06-07T23:59:60Z", "ok"},
      {"2026-06-07T00:00:00+23:59", "ok"},
      {"2026-06-07T00:00:00.123456789123Z", "ok"},
      {"2026-06-07T00:00:00\xE2\x88\x92" "01:00", "ok"},
      {"", "premature end of input"},
      {"2026-06-07", "premature end of input"},
      {"2026-06-07T07:50:09", "premature end of input"},
      {"2026-06-07T07:50:09+01", "premature end of input"},
      {"2026-06-07T07:50:09+01:0", "premature end of input"},
      {"2026-06-07T07:50:09+0100", "input contains invalid characters"},
      {"2026-06-07X00:00:00Z", "input contains invalid characters"},
      {"2026-6-07T00:00:00Z", "input contains invalid characters"},
      {"2026-06-07T00:00:00.Z", "input contains invalid characters"},
      {"2026-06-07T00:00:00 Z", "input contains invalid characters"},
      {"2026-13-07T00:00:00Z", "input is out of range"},
      {"2026-00-07T00:00:00Z", "input is out of range"},
      {"2026-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2026-06-07T24:00:00Z", "input is out of range"},
      {"2026-06-07T23:60:00Z", "input is out of range"},
      {"2026-06-07T23:59:61Z", "input is out of range"},
      {"2026-06-07T00:00:00+24:00", "input is out of range"},
      {"2026-06-07T00:00:00+00:60", "input is out of range"},
      {"2026-06-07T00:00:00Zx", "trailing input"},
      // The text is complete before the calendar is consulted.
      {"2026-02-30T00:00:00Z ", "trailing input"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(Rfc3339, InstantsCompareAcrossOffsets) {
  auto a = parse("2026-06-07T10:00:00+02:00");
  auto b = parse("2026-06-07T08:00:00Z");
  auto c = parse("2026-06-07T03:00:01-05:00");
  // Stops here on a failed parse, since the lines below reach into the values.
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // 10:00 at +02:00 is 08:00 UTC, and 03:00:01 at -05:00 is 08:00:01 UTC, one second later.
  EXPECT_EQ(a->instant(), b->instant());
  EXPECT_LT(b->instant(), c->instant());
  EXPECT_EQ(b->instant().seconds, 1780819200);
  auto leap = parse("2026-06-30T23:59:60.5Z");
  ASSERT_TRUE(leap.ok());
  // A leap second is held as second 59 with an extra billion nanoseconds: 60.5 becomes 59 and
  // 1,500,000,000, and formatting turns it back into 60.500.
  EXPECT_EQ(leap->second, 59u);
  EXPECT_EQ(leap->nanos, 1500000000u);
  EXPECT_EQ(format(*leap), "2026-06-30T23:59:60.500+00:00");
}

TEST(Rfc3339, FormatWritesTheFewestFractionDigitsAndAnOffset) {
  EXPECT_EQ(format_utc({0, 0}), "1970-01-01T00:00:00+00:00");
  // Fractions come in groups of three digits: 315478000 ns needs six, 123000000 three and 1 all
  // nine, while zero writes no fraction.
  EXPECT_EQ(format_utc({1780818609, 315478000}), "2026-06-07T07:50:09.315478+00:00");
  EXPECT_EQ(format_utc({1780818609, 123000000}), "2026-06-07T07:50:09.123+00:00");
  EXPECT_EQ(format_utc({1780818609, 1}), "2026-06-07T07:50:09.000000001+00:00");
  EXPECT_EQ(format_utc({-1, 0}), "1969-12-31T23:59:59+00:00");
  auto z = parse("2026-06-07T07:50:09Z");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(format(*z), "2026-06-07T07:50:09+00:00");
  auto local = parse("2026-06-07T07:50:09.5-05:30");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(format(*local), "2026-06-07T07:50:09.500-05:30");
  // Going to UTC adds the 5 h 30 min back: 07:50:09.5 becomes 13:20:09.5.
  EXPECT_EQ(format_utc(local->instant()), "2026-06-07T13:20:09.500+00:00");
  auto early = parse("0000-01-01T00:00:00+01:00");
  ASSERT_TRUE(early.ok());
  // One hour before year 0 falls in year -1, written with a sign and four digits.
  EXPECT_EQ(format_utc(early->instant()), "-0001-12-31T23:00:00+00:00");
  // What the system writes reads back to the same instant.
  Instant t = now();
  auto back = parse(format_utc(t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->instant(), t);
}

}  // namespace
}  // namespace qs::time::rfc3339
