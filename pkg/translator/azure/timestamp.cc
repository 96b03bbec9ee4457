/*
 * Turns time texts into nanoseconds since the Unix epoch without any use of the local time zone.
 * AsTimestamp tries the configured layouts and falls back to ParseIso8601, which walks the text
 * once with a Reader, checks the ranges, and adds up days, time of day and zone offset. Day counts
 * come from DaysFromCivil, which expects a month and day already checked. A text must be consumed
 * to its end, and a result that does not fit int64_t is an error.
 */
#include "pkg/translator/azure/timestamp.h"

#include "internal/coreinternal/timeutils/reftime.h"

namespace quarnel::azure {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that the leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: 0000-01-01 has y = -1 here and gets era -1, where plain
  // division would give 0 and a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year from 0: March is month 0 and January month 10, so 5 March gives 2
  // / 5 + 5 - 1 = 4.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2024-03-05: era 5, yoe 24, doe 8760 + 6 - 0 + 4 = 8770, result 19787.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ParseIso8601 checks the month first.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text. A method that returns false leaves the position where it was, so the
// caller can try another form there.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Done() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int64_t& out) {
    // i_ never passes the size, so the unsigned subtraction cannot wrap.
    if (s_.size() - i_ < static_cast<size_t>(n)) return false;
    int64_t v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  // One or more digits as nanoseconds (digits past the ninth are dropped).
  bool Fraction(int64_t& nanos) {
    size_t start = i_;
    int64_t v = 0;
    int n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (n < 9) {
        v = v * 10 + (s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    if (i_ == start) return false;
    // Scales short fractions up to nine digits: "1234567" becomes 123456700.
    for (; n < 9; ++n) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<int64_t> ParseIso8601(std::string_view text) {
  auto fail = [&](std::string_view why) { return Errorf("parsing time {} as ISO 8601: {}", Quote(text), why); };
  Reader r(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  if (!r.Digits(4, year) || !r.Take('-') || !r.Digits(2, month) || !r.Take('-') || !r.Digits(2, day)) {
    return fail("cannot parse the date");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) return fail("day out of range");
  int64_t offset = 0;
  if (!r.Done()) {
    if (!r.Take('T') && !r.Take('t') && !r.Take(' ')) return fail("cannot parse the time");
    if (!r.Digits(2, hour) || !r.Take(':') || !r.Digits(2, minute)) return fail("cannot parse the time");
    if (r.Take(':')) {
      if (!r.Digits(2, second)) return fail("cannot parse the seconds");
      // Once the point or comma is taken, at least one digit must follow: "10:15:30." fails.
      if ((r.Take('.') || r.Take(',')) && !r.Fraction(nanos)) return fail("cannot parse the fraction");
    }
    // A second of 60 is refused, so leap seconds do not parse.
    if (hour > 23 || minute > 59 || second > 59) return fail("time out of range");
    // "Z" only has to be consumed: the offset stays 0, as it does for a text without a zone.
    if (r.Take('Z') || r.Take('z')) {
    } else if (r.Peek('+') || r.Peek('-')) {
      // Peek consumed nothing, so the sign is taken here in either case.
      const int64_t sign = r.Take('-') ? -1 : (r.Take('+'), 1);
      int64_t oh = 0, om = 0;
      if (!r.Digits(2, oh)) return fail("cannot parse the zone");
      if (r.Take(':')) {
        if (!r.Digits(2, om)) return fail("cannot parse the zone");
      } else {
        (void)r.Digits(2, om);  // "+02" has no minutes
      }
      if (oh > 23 || om > 59) return fail("zone out of range");
      offset = sign * (oh * 3600 + om * 60);
    }
    // Also catches odd zones: of "+023" the last digit is left over.
    if (!r.Done()) return fail("extra text");
  }
  // The offset is subtracted to reach UTC: 12:15:30+02:00 less 7200 s is 10:15:30Z.
  const int64_t secs = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 + hour * 3600 +
                       minute * 60 + second - offset;
  int64_t ns = 0;
  // int64_t nanoseconds end in the year 2262, so a well-formed date in 9999 fails here instead of
  // wrapping.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return fail("time out of range");
  }
  return ns;
}

// The order of layouts matters, as the first that parses wins. Their errors are dropped; a text
// nobody reads reports the ISO 8601 error.
Result<int64_t> AsTimestamp(std::string_view text, const std::vector<std::string>& layouts) {
  for (const std::string& layout : layouts) {
    Result<timeutils::Time> t = timeutils::ParseInLocation(layout, text, timeutils::UTC());
    if (t.ok()) return t->UnixNano();
  }
  return ParseIso8601(text);
}

}  // namespace quarnel::azure
