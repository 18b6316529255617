/*
 * Checks times and durations as text: RFC 3339, the form used for stored times, Go's duration
 * strings and layouts, and zones looked up by name. A Time is an instant with an offset in
 * seconds; the offset shapes the text, while comparisons go by the instant. The tables format a
 * value or parse a text and compare exact counts and offsets, often in both directions. Reference
 * and At build times with a fixed offset, so results don't depend on the machine's zone; where the
 * local zone matters, ScopedTZ sets it first.
 */
#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "support/scoped_env.h"

namespace tolvex {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// 2006-01-02T15:04:05-07:00, Go's reference time, plus a fraction.
Time Reference(int64_t nanos = 0) {
  // The count is 22:04:05 UTC, which the offset of minus seven hours turns into 15:04:05. `false`
  // keeps the local zone out of it, leaving the offset at 0 until the next line sets it. The LL
  // makes the product 64 bits wide; it is far beyond what an int holds.
  Time t = Time::FromUnixNanos(1136239445LL * 1000000000 + nanos, false);
  t.utc_offset_seconds = -7 * 3600;
  return t;
}

// The offset moves the clock reading, not the instant: the same count reads 15:07:09 with 3600 and
// 19:37:09 with 19800.
Time At(int64_t unix_nanos, int32_t offset) {
  Time t = Time::FromUnixNanos(unix_nanos, false);
  t.utc_offset_seconds = offset;
  return t;
}

using test_support::ScopedTZ;

TEST(TimeFormat, RFC3339AndStoredForms) {
  struct Case {
    int64_t nanos;
    int32_t offset;
    const char* rfc;
    const char* nano;
    const char* stored;
  };
  // The three forms differ in small ways. `rfc` drops the fraction, and `nano` writes it without
  // trailing zeros, so 100 ns become ".0000001". `stored` has a blank for the T and writes
  // "+00:00" where the others write "Z".
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
      {1136239445LL * 1000000000, -7 * 3600, "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05-07:00",
       "2006-01-02 15:04:05-07:00"},
      {1709647629500000000LL, 3600, "2024-03-05T15:07:09+01:00", "2024-03-05T15:07:09.5+01:00",
       "2024-03-05 15:07:09.5+01:00"},
      {1709647629123456789LL, 19800, "2024-03-05T19:37:09+05:30", "2024-03-05T19:37:09.123456789+05:30",
       "2024-03-05 19:37:09.123456789+05:30"},
      {1709647629000000100LL, -9000, "2024-03-05T11:37:09-02:30", "2024-03-05T11:37:09.0000001-02:30",
       "2024-03-05 11:37:09.0000001-02:30"},
      // Before the epoch: the fraction still counts up from the second.
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31 23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    Time t = At(c.nanos, c.offset);
    EXPECT_EQ(FormatRFC3339(t), c.rfc);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatStoredTime(t), c.stored);

    // Read back from the form with the fraction, as the plain one has lost it. The offset must
    // return along with the count, since equality of instants alone would not notice a lost zone.
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano << ": " << back.error().message();
    EXPECT_EQ(back->UnixNanos(), c.nanos);
    EXPECT_EQ(back->utc_offset_seconds, c.offset);
    auto stored = ParseStoredTime(c.stored);
    ASSERT_TRUE(stored.ok()) << c.stored;
    EXPECT_EQ(stored->UnixNanos(), c.nanos);
    EXPECT_EQ(stored->utc_offset_seconds, c.offset);
  }
}

TEST(TimeFormat, ParseRFC3339Rejects) {
  const char* bad[] = {
      "",
      "2024-03-05",
      "2024-03-05 15:07:09Z",      // blank instead of T
      "2024-03-05T15:07:09",       // no zone
      "2024-02-30T00:00:00Z",      // no such day
      "2023-02-29T00:00:00Z",      // not a leap year
      "2024-13-01T00:00:00Z",      // month
      "2024-03-05T24:00:00Z",      // hour
      "2024-03-05T15:60:00Z",      // minute
      "2024-03-05T15:07:60Z",      // second
      "2024-03-05T15:07:09+0100",  // offset without colon
      "2024-03-05T15:07:09.Z",     // empty fraction
      "2024-03-05T15:07:09Z trailing",
  };
  for (const char* b : bad) {
    auto r = ParseRFC3339(b);
    EXPECT_FALSE(r.ok()) << b;
    // EXPECT_FALSE lets the loop go on after a text is wrongly accepted, so the error is read only
    // when there is one.
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("parsing time"), std::string::npos);
    }
  }
  auto leap = ParseRFC3339("2024-02-29T23:59:59.1234567891Z");  // extra digits dropped
  ASSERT_TRUE(leap.ok());
  EXPECT_EQ(FormatRFC3339Nano(*leap), "2024-02-29T23:59:59.123456789Z");
}

// Dates past what 64 bits of nanoseconds since 1970 hold (1677-09-21 to
// 2262-04-11) are kept exactly by both readers and written back as they
// were; they used to wrap around (a stored 2999-01-01 read back as
// 1829-11-23, 9999-01-01 as a date in 1815). The nanosecond count stops at
// its limit instead of wrapping; the order of times stays right.
TEST(TimeFormat, DatesPastTheNanosecondRangeAreKeptNotWrapped) {
  struct Case {
    const char* rfc3339;
    const char* stored;  // as the stored form writes it
    int64_t unix_nanos;  // held at the limits past them
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Neighbouring rows share a count but not a text: the times ending in 807 and 808 both give
  // kMax, those ending in 192 and 191 both give kMin. Only the row ending in 193, one above the
  // lower limit, shows the count moving again. The years 0000 and 9999 and an offset of "+23:59"
  // are accepted.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11 23:47:16.854775807+00:00", kMax},  // the last count
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11 23:47:16.854775808+00:00", kMax},
      {"2999-01-01T00:00:00Z", "2999-01-01 00:00:00+00:00", kMax},
      {"9999-12-31T23:59:59.999999999+23:59", "9999-12-31 23:59:59.999999999+23:59", kMax},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21 00:12:43.145224192+00:00", kMin},  // the first count
      {"1677-09-21T00:12:43.145224193Z", "1677-09-21 00:12:43.145224193+00:00", kMin + 1},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21 00:12:43.145224191+00:00", kMin},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00", kMin},
      {"0000-03-01T12:00:00.5-01:00", "0000-03-01 12:00:00.5-01:00", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    auto rfc = ParseRFC3339(c.rfc3339);
    auto stored = ParseStoredTime(c.stored);
    ASSERT_TRUE(rfc.ok()) << rfc.error().message();
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    // Writing the time back shows that the date isn't rebuilt from the count: 2999 and 9999 both
    // count kMax, yet each returns its own text.
    EXPECT_EQ(FormatRFC3339Nano(*rfc), c.rfc3339);
    EXPECT_EQ(FormatStoredTime(*stored), c.stored);
    EXPECT_TRUE(*stored == *rfc);
    EXPECT_EQ(rfc->UnixNanos(), c.unix_nanos);
  }
  // Order and distance past the limits, and a step across 2262.
  auto a = ParseRFC3339("2999-01-01T00:00:00Z");
  auto b = ParseRFC3339("2999-01-01T00:00:01Z");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both times count kMax, so comparing or subtracting the counts would find them equal. Before
  // and Sub have to work on the exact times to see the one second between them.
  EXPECT_TRUE(a->Before(*b));
  EXPECT_EQ(b->Sub(*a), std::chrono::seconds(1));
  auto last = ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.ok());
  // One nanosecond past the last count: adding must carry on in the exact time, where a sum of
  // 64-bit counts would overflow.
  EXPECT_EQ(FormatRFC3339Nano(last->Add(std::chrono::nanoseconds(1))), "2262-04-11T23:47:16.854775808Z");
  EXPECT_EQ(FormatRFC3339Nano(a->Add(-std::chrono::hours(24))), "2998-12-31T00:00:00Z");
}

TEST(TimeFormat, ParseStoredTimeForms) {
  struct Case {
    const char* in;
    const char* rfc_nano;  // "" when the text must be rejected
  };
  // What a text leaves out is filled in: no zone means UTC, no seconds means :00, and a bare date
  // means midnight. The forms are still strict. An offset needs the seconds before it and no blank
  // in front, an hour needs its minutes, and month and day need two digits.
  const Case cases[] = {
      {"2024-03-05 15:07:09.5+01:00", "2024-03-05T15:07:09.5+01:00"},
      {"2024-03-05T15:07:09.5-01:00", "2024-03-05T15:07:09.5-01:00"},
      {"2024-03-05 15:07:09.123", "2024-03-05T15:07:09.123Z"},
      {"2024-03-05T15:07:09.123", "2024-03-05T15:07:09.123Z"},
      {"2024-03-05 15:07:09", "2024-03-05T15:07:09Z"},  // CURRENT_TIMESTAMP
      {"2024-03-05T15:07:09", "2024-03-05T15:07:09Z"},
      {"2024-03-05 15:07:09+02:00", "2024-03-05T15:07:09+02:00"},
      {"2024-03-05T15:07:09Z", "2024-03-05T15:07:09Z"},
      {"2024-03-05T15:07:09.25Z", "2024-03-05T15:07:09.25Z"},
      {"2024-03-05 15:07", "2024-03-05T15:07:00Z"},
      {"2024-03-05T15:07", "2024-03-05T15:07:00Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"2024-03-05Z", "2024-03-05T00:00:00Z"},
      {"", ""},
      {"yesterday", ""},
      {"2024-03-05 15", ""},
      {"2024-03-05 15:07+01:00", ""},
      {"2024-03-05 15:07:09 +01:00", ""},
      {"2024-02-31 00:00:00", ""},
      {"2024-3-5", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseStoredTime(c.in);
    if (*c.rfc_nano == '\0') {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*r), c.rfc_nano) << c.in;
  }
}

TEST(TimeFormat, StoredTextOrdersLikeTimeWithinOneOffset) {
  // Stored texts are compared as text by SQL; within one zone offset the
  // order must be the time order, including across fraction lengths.
  Time a = At(1709647629000000000LL, 3600);
  Time b = At(1709647629000000001LL, 3600);
  Time c = At(1709647630000000000LL, 3600);
  // The first text goes on with "+" after the seconds, the second with ".000000001". "+" and "-"
  // both sort before "." and before the digits, so a shorter fraction comes first, as it should. A
  // "Z" would sort after them and break the order, so the zone has to stay numeric in stored
  // texts.
  EXPECT_LT(FormatStoredTime(a), FormatStoredTime(b));
  EXPECT_LT(FormatStoredTime(b), FormatStoredTime(c));
}

TEST(TimeLocal, NowAndConversionsFollowTheLocalZone) {
  // Has to come before the conversions below, which look up the local offset as they run. Paris
  // has two offsets, so a winter and a summer date show that the one valid at that instant is
  // used, not the one valid today.
  ScopedTZ tz("Europe/Paris");
  Time winter = Time::FromUnixNanos(1705320000LL * 1000000000);  // 2024-01-15 12:00 UTC
  EXPECT_EQ(winter.utc_offset_seconds, 3600);
  Time summer = Time::FromUnixMillis(1721044800000LL);  // 2024-07-15 12:00 UTC
  EXPECT_EQ(summer.utc_offset_seconds, 7200);
  EXPECT_EQ(FormatStoredTime(summer), "2024-07-15 14:00:00+02:00");
  EXPECT_EQ(summer.UTC().utc_offset_seconds, 0);
  // Local() looks the offset up again for the instant, so July gives 7200 even from a time that
  // had been turned to UTC.
  EXPECT_EQ(summer.UTC().Local().utc_offset_seconds, 7200);
  EXPECT_EQ(Time::FromUnixNanos(0, false).utc_offset_seconds, 0);

  Time now = Time::Now();
  // Either offset is right, depending on the season in which the test runs.
  EXPECT_TRUE(now.utc_offset_seconds == 3600 || now.utc_offset_seconds == 7200);
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(now.Unix(), now.UnixNanos() / 1000000000);
  // Unix() rounds down, while integer division rounds toward zero and would give 0 for this count.
  // The comparison with a division above holds only because the present lies after 1970.
  EXPECT_EQ(Time::FromUnixNanos(-1, false).Unix(), -1);
  EXPECT_EQ(summer.Add(90min).Sub(summer), 90min);
  EXPECT_TRUE(summer.Before(summer.Add(1ns)));
  // Same instant, offsets of 7200 and 0: equality leaves the offset out.
  EXPECT_TRUE(summer == summer.UTC());
}

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    int64_t ns;
  };
  const int64_t s = 1000000000;
  // Parts add up in any order, and a sign at the front covers them all: "10.5s4m" is 10.5 + 240
  // seconds, "-2m3.4s" is minus 123.4. Microseconds may be written with "u" or with either of the
  // two Unicode characters for mu. Both ends of the 64-bit range are reached exactly, also when
  // several units make up the sum, and a long run of fraction digits must not overflow on the way.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"30s", 30 * s},
      {"1478s", 1478 * s},
      {"-5s", -5 * s},
      {"+5s", 5 * s},
      {"-0s", 0},
      {"5.0s", 5 * s},
      {"5.6s", 5600000000},
      {"5.s", 5 * s},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},
      {"12\xCE\xBCs", 12000},
      {"13ms", 13000000},
      {"15m", 15 * 60 * s},
      {"16h", 16 * 3600 * s},
      {"1h30m", 5400 * s},
      {"500ms", 500000000},
      {"1.5s", 1500000000},
      {"-2m", -120 * s},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"39h9m14.425s", 140954425000000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * 60 * s},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775.808us", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * 60 * s},
      {"0.830103483285477580700h", 49 * 60 * s + 48 * s + 372539827},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
}

TEST(Duration, ParseErrorsAsGoWritesThem) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The texts must match to the letter. A number without a unit, an unknown unit and anything else
  // unreadable have messages of their own. Bytes outside ASCII are quoted as \x escapes; the raw
  // strings on the right hold those backslashes literally. The limits are lopsided:
  // 9223372036854775808ns is too large, while the same number with a minus is valid, and only one
  // more fails there.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // An assertion that stops the test, because the next line reads the error, which only a failed
    // parse has.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Duration, FormatAsGoString) {
  struct Case {
    nanoseconds d;
    const char* out;
  };
  // Below one second the largest fitting unit is used, with a fraction: 1100 ns give 1.1
  // microseconds, 2200 us give 2.2ms. From a minute up, smaller units are written even when zero,
  // as in "1h0m5s", and hours are the largest unit, so a day is "24h0m0s". The last row is the
  // smallest count, whose positive value doesn't fit in 64 bits; its text ends in 808 where the
  // largest ends in 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {850us, "850\xC2\xB5s"},
      {2200us, "2.2ms"},
      {12300us, "12.3ms"},
      {3300ms, "3.3s"},
      {1500ms, "1.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h + 5s, "1h0m5s"},
      {-2min, "-2m0s"},
      {-1ns, "-1ns"},
      {24h, "24h0m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.out) << c.d.count();
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  // Every formatted duration parses back to itself.
  for (const auto& c : cases) {
    auto back = ParseDuration(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(*back, c.d) << c.out;
  }
}

TEST(Zones, LoadLocationAndOffsets) {
  EXPECT_EQ(LoadLocation("UTC")->name, "UTC");
  // An empty name means UTC; it isn't an error.
  EXPECT_EQ(LoadLocation("")->name, "UTC");
  EXPECT_EQ(LoadLocation("Local")->name, "Local");
  // None of these names a zone: a step up, an absolute path, a backslash and a trailing slash are
  // refused like an unknown name. "Europe/../UTC" fails although "UTC" alone would load.
  const char* bad[] = {"../etc/passwd", "/etc/localtime", "Europe/../UTC", "Nowhere/Special", "\\x", "Europe/"};
  for (const char* b : bad) EXPECT_FALSE(LoadLocation(b).has_value()) << b;

  struct Case {
    const char* zone;
    int64_t unix;
    int32_t offset;
    const char* abbrev;
  };
  // The same two instants, one in January and one in July, give Paris and New York a different
  // offset and abbreviation. Kolkata has a half-hour offset, 19800 seconds, or 5:30.
  const Case cases[] = {
      {"Europe/Paris", 1705320000, 3600, "CET"},          {"Europe/Paris", 1721044800, 7200, "CEST"},
      {"America/New_York", 1705320000, -5 * 3600, "EST"}, {"America/New_York", 1721044800, -4 * 3600, "EDT"},
      {"Asia/Kolkata", 1705320000, 19800, "IST"},         {"UTC", 1705320000, 0, "UTC"},
  };
  for (const auto& c : cases) {
    auto z = LoadLocation(c.zone);
    ASSERT_TRUE(z.has_value()) << c.zone;
    Time t = Time::FromUnixNanos(c.unix * 1000000000, false);
    Time in = InZone(t, *z);
    EXPECT_EQ(in.utc_offset_seconds, c.offset) << c.zone;
    // Moving a time to a zone changes its offset only; the instant stays equal.
    EXPECT_TRUE(in == t);
    EXPECT_EQ(ZoneAbbrev(t, *z), c.abbrev) << c.zone;
  }

  // From here on "Local" means New York. The January instant must then give the same offset and
  // abbreviation as the named zone did in the table.
  ScopedTZ tz("America/New_York");
  Time t = Time::FromUnixNanos(1705320000LL * 1000000000, false);
  EXPECT_EQ(InZone(t, *LoadLocation("Local")).utc_offset_seconds, -5 * 3600);
  EXPECT_EQ(ZoneAbbrev(t, *LoadLocation("Local")), "EST");
}

TEST(Layout, GoReferenceLayouts) {
  struct Case {
    const char* layout;
    const char* out;
  };
  // The reference time formats each layout as itself.
  const Case same[] = {
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
      {"Monday, January 2, 2006", "Monday, January 2, 2006"},
      {"3:04 PM", "3:04 PM"},
      {"3:04pm", "3:04pm"},
      {"2006-01-02 15:04:05 MST", "2006-01-02 15:04:05 MST"},
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {"02 Jan 06 15:04 -0700", "02 Jan 06 15:04 -0700"},
      {"Jan 2, 2006 at 3:04pm (MST)", "Jan 2, 2006 at 3:04pm (MST)"},
      {"2006/01/02 15:04:05", "2006/01/02 15:04:05"},
      {"15:04:05.000", "15:04:05.000"},
      {"15:04:05.999", "15:04:05"},
      {"-07 -07:00 -070000 -07:00:00", "-07 -07:00 -070000 -07:00:00"},
      {"day 002 __2", "day 002   2"},
      {"January is not Janus", "January is not Janus"},
      {"Month 1 day 2", "Month 1 day 2"},
  };
  // Where output and layout differ, the layout asks for it: "_2" pads the day with a blank, "__2"
  // pads the day of the year to three places, "Z07:00" writes the offset because it isn't zero,
  // and ".999" vanishes with a fraction of zero. The abbreviation is passed in, as a Time holds
  // just an offset.
  for (const auto& c : same) EXPECT_EQ(FormatLayout(Reference(), c.layout, "MST"), c.out) << c.layout;

  const Case frac[] = {
      {"15:04:05.000", "15:04:05.120"},      {"15:04:05.999", "15:04:05.12"}, {"15:04:05.000000", "15:04:05.120000"},
      {"15:04:05,999999999", "15:04:05,12"}, {"05.0001", "05.0001"},  // a digit follows the run: not a fraction
  };
  // The fraction is 0.12 s. Zeros in the layout fix the width, so ".000" gives ".120"; nines drop
  // trailing zeros, so ".999" gives ".12". A comma works like the point and is kept.
  for (const auto& c : frac) EXPECT_EQ(FormatLayout(Reference(120000000), c.layout, "MST"), c.out) << c.layout;

  // At offset zero "Z07:00" and "Z0700" both write a bare "Z", and without an abbreviation "MST"
  // becomes "UTC". Noon is 12 PM. The extra 5 ns don't show, as the layout has no fraction.
  Time utc = At(1721044800LL * 1000000000 + 5, 0);  // Monday 2024-07-15 12:00 UTC
  EXPECT_EQ(FormatLayout(utc, "2006-01-02T15:04:05Z07:00 MST Z0700 03PM Monday Jan"),
            "2024-07-15T12:00:00Z UTC Z 12PM Monday Jul");
  // With no abbreviation given, "MST" falls back to the numeric offset, "+0530"; the next check
  // passes "IST" and gets that. Noon UTC plus 5:30 reads 17:30.
  Time plus = At(1721044800LL * 1000000000, 5 * 3600 + 1800);
  EXPECT_EQ(FormatLayout(plus, "15:04 MST Z07:00"), "17:30 +0530 +05:30");
  EXPECT_EQ(FormatLayout(plus, "15:04 MST", "IST"), "17:30 IST");
  Time midnight = At(1721001600LL * 1000000000, 0);
  // Hour 0 is written as 12 on the twelve-hour clock. 15 July 2024 is day 197: the first six
  // months of a leap year have 182 days, and 15 more follow. With three digits there is nothing to
  // pad, so "__2" and "002" agree.
  EXPECT_EQ(FormatLayout(midnight, "3:04 PM 03 __2 002"), "12:00 AM 12 197 197");
}

}  // namespace
}  // namespace tolvex
