/*
 * Parses and formats times by layouts written as a sample date, such as "2006-01-02 15:04:05".
 * NextChunk cuts a layout into literal text and elements; the parsers read a value chunk by chunk
 * into Fields, which Complete fills up and ToTime turns into an instant. ParseChunks is the full
 * parser and builds the errors. For a CompiledLayout, ParseInLocation tries ReadFixed, then
 * ReadFast, and falls back on ParseChunks, so the fast readers must accept nothing that
 * ParseChunks would refuse or read otherwise. FormatTime walks the same chunks to write.
 */
#include "internal/coreinternal/timeutils/reftime.h"

#include "internal/base/ascii.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quarnel::timeutils {

namespace reftime_detail {

// NextChunk picks these from the layout text; the parsers and FormatTime switch on them. In
// ReadFast and ReadOffset the default case takes what is not named as an offset, so a new element
// needs its own case there or a refusal in FastElem.
enum class Elem : uint8_t {
  None,
  LongMonth,          // January
  Month,              // Jan
  NumMonth,           // 1
  ZeroMonth,          // 01
  LongWeekDay,        // Monday
  WeekDay,            // Mon
  Day,                // 2
  UnderDay,           // _2
  ZeroDay,            // 02
  Hour,               // 15
  Hour12,             // 3
  ZeroHour12,         // 03
  Minute,             // 4
  ZeroMinute,         // 04
  Second,             // 5
  ZeroSecond,         // 05
  LongYear,           // 2006
  Year,               // 06
  PM,                 // PM
  LowerPM,            // pm
  TZ,                 // MST
  ISO8601TZ,          // Z0700
  ISO8601ColonTZ,     // Z07:00
  ISO8601ShortTZ,     // Z07
  NumTZ,              // -0700
  NumColonTZ,         // -07:00
  NumShortTZ,         // -07
  NumSecondsTZ,       // -070000
  NumColonSecondsTZ,  // -07:00:00
  FracSecond0,        // .000 or ,000
  FracSecond9,        // .999 or ,999
};

// The literal text before the next element, the element and its text.
struct Chunk {
  // The views point into the layout text, which must outlive the chunk. When no element is left,
  // prefix is all the remaining text, elem is None and the other two are empty.
  std::string_view prefix;
  Elem elem = Elem::None;
  std::string_view text;
  std::string_view suffix;
};

}  // namespace reftime_detail

namespace {

using reftime_detail::Chunk;
using reftime_detail::Elem;

// A plain loop: the texts are a few bytes, shorter than a call to memcmp.
inline bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  // Callers keep i within s.size(); beyond it the unsigned subtraction would wrap.
  if (s.size() - i < p.size()) return false;
  for (size_t k = 0; k < p.size(); ++k) {
    if (s[i + k] != p[k]) return false;
  }
  return true;
}
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the leftmost element; text that starts none stays in prefix. Longer spellings are tested
// before the shorter ones they begin with, else "January" would be read as "Jan" and the literal
// "uary".
Chunk NextChunk(std::string_view layout) {
  auto found = [&](size_t i, Elem e, size_t n) {
    return Chunk{layout.substr(0, i), e, layout.substr(i, n), layout.substr(i + n)};
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (StartsWith(layout, i, "Jan")) {
          if (StartsWith(layout, i, "January")) return found(i, Elem::LongMonth, 7);
          return found(i, Elem::Month, 3);
        }
        break;
      case 'M':
        if (StartsWith(layout, i, "Mon")) {
          if (StartsWith(layout, i, "Monday")) return found(i, Elem::LongWeekDay, 6);
          return found(i, Elem::WeekDay, 3);
        }
        if (StartsWith(layout, i, "MST")) return found(i, Elem::TZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit less one, so the order is that of "01" to "06": "04" takes
          // entry 3, the minute.
          static constexpr Elem kZero[] = {Elem::ZeroMonth,  Elem::ZeroDay,    Elem::ZeroHour12,
                                           Elem::ZeroMinute, Elem::ZeroSecond, Elem::Year};
          return found(i, kZero[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        if (StartsWith(layout, i, "15")) return found(i, Elem::Hour, 2);
        return found(i, Elem::NumMonth, 1);
      case '2':
        if (StartsWith(layout, i, "2006")) return found(i, Elem::LongYear, 4);
        return found(i, Elem::Day, 1);
      case '_':
        if (StartsWith(layout, i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (StartsWith(layout, i, "_2006")) return found(i + 1, Elem::LongYear, 4);
          return found(i, Elem::UnderDay, 2);
        }
        break;
      case '3': return found(i, Elem::Hour12, 1);
      case '4': return found(i, Elem::Minute, 1);
      case '5': return found(i, Elem::Second, 1);
      case 'P':
        if (StartsWith(layout, i, "PM")) return found(i, Elem::PM, 2);
        break;
      case 'p':
        if (StartsWith(layout, i, "pm")) return found(i, Elem::LowerPM, 2);
        break;
      case '-':
        // "-070000" and "-07:00:00" must come before "-0700" and "-07:00", which are their
        // beginnings, and the bare "-07" last.
        if (StartsWith(layout, i, "-070000")) return found(i, Elem::NumSecondsTZ, 7);
        if (StartsWith(layout, i, "-07:00:00")) return found(i, Elem::NumColonSecondsTZ, 9);
        if (StartsWith(layout, i, "-0700")) return found(i, Elem::NumTZ, 5);
        if (StartsWith(layout, i, "-07:00")) return found(i, Elem::NumColonTZ, 6);
        if (StartsWith(layout, i, "-07")) return found(i, Elem::NumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(layout, i, "Z0700")) return found(i, Elem::ISO8601TZ, 5);
        if (StartsWith(layout, i, "Z07:00")) return found(i, Elem::ISO8601ColonTZ, 6);
        if (StartsWith(layout, i, "Z07")) return found(i, Elem::ISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A run that another digit follows is no fraction. In ".001" the zeros end at "1", so
          // the scan moves on and finds "01", the month, with ".0" as literal text before it.
          if (!IsDigitAt(layout, j)) return found(i, ch == '0' ? Elem::FracSecond0 : Elem::FracSecond9, j - i);
        }
        break;
      default: break;
    }
  }
  return Chunk{layout, Elem::None, {}, {}};
}

// The position in these lists is the value: month less one here, and Sunday 0 in the day lists,
// which agrees with c.weekday in FormatTime and with the index that AddNames stores.
constexpr std::array<std::string_view, 12> kLongMonths = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The index of the name that value starts with (any letter case), or -1;
// the name's length is removed from value.
template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, std::string_view& value) {
  // The first match wins, which is enough because no name in a list begins with another one of
  // that list.
  for (size_t i = 0; i < N; ++i) {
    if (value.size() >= names[i].size() && AsciiEqualFold(value.substr(0, names[i].size()), names[i])) {
      value.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// One or two digits (exactly two when fixed); nullopt when none.
inline std::optional<int> GetNum(std::string_view& value, bool fixed) {
  // Two digits are taken whenever two are there, fixed or not: "123" gives 12 and leaves "3". "5:"
  // gives 5, or nothing when fixed. On nullopt value has not moved.
  if (!IsDigitAt(value, 0)) return std::nullopt;
  if (!IsDigitAt(value, 1)) {
    if (fixed) return std::nullopt;
    int n = value[0] - '0';
    value.remove_prefix(1);
    return n;
  }
  int n = (value[0] - '0') * 10 + (value[1] - '0');
  value.remove_prefix(2);
  return n;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal prefix; false with value at the failing point.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix.front() == ' ') {
      // A run of spaces in the layout matches a run of any length in the value. At the end of the
      // value it matches nothing at all, so a layout with a trailing space takes a value without
      // one.
      if (!value.empty() && value.front() != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value.front() != prefix.front()) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// The digits after the separator (value[0]) up to nbytes, as nanoseconds;
// nullopt when they are not all digits.
std::optional<int> ParseNanoseconds(std::string_view value, size_t nbytes) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return std::nullopt;
  // nbytes counts the separator, so ten bytes are nine digits, all that nanoseconds can hold.
  // Further digits are cut off, not rounded.
  if (nbytes > 10) nbytes = 10;
  if (nbytes < 2) return std::nullopt;
  int64_t ns = 0;
  for (size_t i = 1; i < nbytes; ++i) {
    if (!IsDigitAt(value, i)) return std::nullopt;
    ns = ns * 10 + (value[i] - '0');
  }
  // Scales up to nine digits: ".123" has nbytes 4 and ns 123, and six more factors of ten make
  // 123000000.
  for (size_t i = nbytes; i < 10; ++i) ns *= 10;
  return static_cast<int>(ns);
}

// The length of a zone abbreviation at the start of value, or 0: "UTC",
// "GMT" with an optional signed hour offset (-23..+23), or three upper-case
// letters, four ending in "T" (or "WITA"), five ending in "T".
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.substr(0, 3) == "GMT") {
    std::string_view rest = value.substr(3);
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 3;
    size_t j = 1;
    // The loop below stops once x passes 23, so a long run of digits cannot overflow. "GMT+123"
    // reaches 123, which is no offset, and only "GMT" is taken; "GMT+7" takes five bytes.
    int64_t x = 0;
    while (j < rest.size() && IsDigitAt(rest, j) && x <= 23) x = x * 10 + (rest[j++] - '0');
    if (j == 1 || x > 23) return 3;
    return 3 + j;
  }
  // Counting to six is enough to see that a run is too long: six or more capitals land in the
  // default case and are no zone.
  size_t upper = 0;
  while (upper < value.size() && upper < 6 && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// Copies the views into strings, so that the error can outlive the layout and the value.
Error NewParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                    std::string_view value_elem, std::string message) {
  return Error::Make<ParseError>(std::string(layout), std::string(value), std::string(layout_elem),
                                 std::string(value_elem), std::move(message));
}

// Pads with zeros to width digits, not counting the sign: -5 at width 4 gives "-0005". Width 0
// adds no zeros.
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  // Digits come out last first and are written back in reverse. Testing at the end of the loop
  // gives zero its one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

// A message that is not empty brings its own colon, as in ": month out of range", and takes the
// place of the layout and element text.
std::string ParseError::Message() const {
  if (!message.empty()) return "parsing time " + Quote(value) + message;
  return "parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " + Quote(value_elem) + " as " +
         Quote(layout_elem);
}

namespace {

// A localized name at the start of value (longest first, any letter case):
// its index in the English table, with value moved past it and the
// replacement recorded.
std::string_view EnglishOf(Elem e, int index) {
  // The default case serves LowerPM. Index 1 is the afternoon for both day-period elements,
  // matching the test of p in ParseChunks.
  switch (e) {
    case Elem::LongMonth: return kLongMonths[index];
    case Elem::Month: return kShortMonths[index];
    case Elem::LongWeekDay: return kLongDays[index];
    case Elem::WeekDay: return kShortDays[index];
    case Elem::PM: return index == 1 ? "PM" : "AM";
    default: return index == 1 ? "pm" : "am";
  }
}

// value must be a view into avalue, as the recorded offset is the distance between their starts.
// The longest match wins, so that a name is not taken for a shorter one it begins with; between
// equal lengths the earlier entry wins. value and out change only on a match, and out may be null.
int LookupLocal(Elem e, const std::vector<LocalNames::Name>& names, std::string_view avalue, std::string_view& value,
                std::vector<NameReplacement>* out) {
  const LocalNames::Name* best = nullptr;
  for (const LocalNames::Name& n : names) {
    if (n.local.empty() || value.size() < n.local.size()) continue;
    if (best != nullptr && n.local.size() <= best->local.size()) continue;
    if (LocalNames::EqualFold(value.substr(0, n.local.size()), n.local)) best = &n;
  }
  if (best == nullptr) return -1;
  if (out != nullptr) {
    out->push_back({static_cast<size_t>(value.data() - avalue.data()), best->local.size(), EnglishOf(e, best->index)});
  }
  value.remove_prefix(best->local.size());
  return best->index;
}

// The chunks of a layout text, found as the parse goes.
struct ScanChunks {
  // Each chunk is cut when it is asked for, so a parse that fails early does not scan the rest of
  // the layout.
  std::string_view rest;
  Chunk Next() {
    Chunk c = NextChunk(rest);
    rest = c.suffix;
    return c;
  }
  Elem Peek() const { return NextChunk(rest).elem; }
};

// The chunks of a compiled layout; the last one has no element.
struct ListedChunks {
  // There is no end test: the caller must stop at the chunk whose element is None. After any other
  // chunk there is still one for Peek to look at.
  const Chunk* at;
  const Chunk& Next() { return *at++; }
  Elem Peek() const { return at->elem; }
};

// The fields read from a value; month and day stay -1 until read.
struct Fields {
  int64_t year = 0;
  int month = -1;
  // -1 tells a day not read from a day "00" in the value; the first becomes 1, the second must
  // fail the day check.
  int day = -1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nsec = 0;
  bool pm_set = false;
  bool am_set = false;
  bool utc = false;
  // Empty when no offset was read, which differs from an offset of zero: without one the time is
  // taken as wall clock in the location.
  std::optional<int> zone_offset;
  // A view into the parsed value, which must live as long as these fields.
  std::string_view zone_name;

  // Applies the day period and the defaults of fields not read.
  void Complete() {
    // 12 PM stays 12, 1 PM becomes 13 and 12 AM becomes 0; an hour above 12 with PM stays as read.
    // This waits until the whole value is read, since the day period may stand before the hour.
    if (pm_set && hour < 12) hour += 12;
    else if (am_set && hour == 12) hour = 0;
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
};

// Reads "AM" or "PM" ("am" or "pm" for LowerPM) into f; false for anything
// else.
bool ReadDayPeriod(Elem e, std::string_view& value, Fields& f) {
  if (value.size() < 2) return false;
  std::string_view p = value.substr(0, 2);
  bool upper = e == Elem::PM;
  // Letter case must match the element here: "pm" does not satisfy PM, though month names are
  // matched in any case.
  if (p == (upper ? "PM" : "pm")) f.pm_set = true;
  else if (p == (upper ? "AM" : "am")) f.am_set = true;
  else return false;
  value.remove_prefix(2);
  return true;
}

// Reads an offset element ("Z" too for the ISO forms) into f; false when
// the value has none there. A part out of range is named in range.
bool ReadOffset(Elem e, std::string_view& value, Fields& f, const char*& range) {
  bool iso = e == Elem::ISO8601TZ || e == Elem::ISO8601ColonTZ || e == Elem::ISO8601ShortTZ;
  if (iso && !value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    f.utc = true;
    return true;
  }
  // Parts that a form lacks stay "00", so that all forms share the digit check and the sum below.
  std::string_view hh, mm = "00", ss = "00";
  size_t used = 0;
  if (e == Elem::NumColonTZ || e == Elem::ISO8601ColonTZ) {
    // The size test comes first so that the fixed positions exist; the sign in value[0] is checked
    // for all forms together further down.
    if (value.size() < 6 || value[3] != ':') return false;
    hh = value.substr(1, 2), mm = value.substr(4, 2), used = 6;
  } else if (e == Elem::NumShortTZ || e == Elem::ISO8601ShortTZ) {
    if (value.size() < 3) return false;
    hh = value.substr(1, 2), used = 3;
  } else if (e == Elem::NumColonSecondsTZ) {
    if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
    hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2), used = 9;
  } else if (e == Elem::NumSecondsTZ) {
    if (value.size() < 7) return false;
    hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2), used = 7;
  } else {
    if (value.size() < 5) return false;
    hh = value.substr(1, 2), mm = value.substr(3, 2), used = 5;
  }
  // GetNum shortens the local views here; value itself moves only once the sign and digits have
  // been accepted.
  auto h = GetNum(hh, true), m = GetNum(mm, true), s = GetNum(ss, true);
  if (!h || !m || !s || (value[0] != '+' && value[0] != '-')) return false;
  // Offsets of 24 hours or 60 minutes are written by some; more is not.
  if (*h > 24) range = "time zone offset hour";
  else if (*m > 60) range = "time zone offset minute";
  else if (*s > 60) range = "time zone offset second";
  // "-07:30" gives (7 * 60 + 30) * 60 = 27000, stored as -27000. With a part out of range the
  // result is still true, so the caller must look at range as well.
  int off = (*h * 60 + *m) * 60 + *s;
  f.zone_offset = value[0] == '-' ? -off : off;
  value.remove_prefix(used);
  return true;
}

// A fixed zone of this name and offset. Values of one source mostly carry
// the same few offsets, so each thread keeps the last few zones it made
// instead of making one per value.
LocationPtr FixedZoneOf(std::string_view name, int offset) {
  struct Kept {
    LocationPtr loc;
    int offset = 0;
  };
  thread_local std::array<Kept, 4> kept;
  thread_local size_t next = 0;
  for (const Kept& k : kept) {
    // loc is null in a slot not used yet; without that test an offset of 0 would match the empty
    // slot and Name would be called on null.
    if (k.loc && k.offset == offset && k.loc->Name() == name) return k.loc;
  }
  // Slots are replaced in turn, the oldest first; being per thread, they need no lock.
  Kept& k = kept[next++ % kept.size()];
  k.loc = FixedZone(std::string(name), offset);
  k.offset = offset;
  return k.loc;
}

// The instant of completed fields whose day exists: in UTC for "Z", at the
// offset read (in loc when it has that offset and abbreviation then), at
// the offset the abbreviation has in loc, else the wall-clock time in loc.
Time ToTime(const Fields& f, const LocationPtr& loc) {
  // A null loc stands for UTC.
  const LocationPtr& in = loc ? loc : UTC();
  if (f.utc) return Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, UTC());
  if (f.zone_offset) {
    // Taken as UTC, the fields give the wall clock in seconds; less the offset, that is the
    // instant: 12:00 at +02:00 is 10:00 UTC.
    Time t = Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, UTC());
    int64_t sec = t.UnixSeconds() - *f.zone_offset;
    ZoneRef z = in->ZoneAt(sec);
    // A location that has this offset at this very instant is kept, and with it its own zone name
    // and rules. The offset alone is not enough when the value also named a zone.
    if (z.offset == *f.zone_offset && (f.zone_name.empty() || z.abbreviation == f.zone_name)) {
      return Time(sec, f.nsec, in);
    }
    return Time(sec, f.nsec, FixedZoneOf(f.zone_name, *f.zone_offset));
  }
  if (!f.zone_name.empty()) {
    Time t = Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, UTC());
    // The look-up gets the wall-clock seconds, because the true instant needs the very offset
    // being asked for.
    if (auto off = in->OffsetOfAbbreviation(f.zone_name, t.UnixSeconds())) {
      return Time(t.UnixSeconds() - *off, f.nsec, in);
    }
    // Unknown to the location: offset zero under that name, except that
    // "GMT+7" says its offset.
    int offset = 0;
    if (f.zone_name.size() > 3) {
      std::string_view digits = f.zone_name.substr(4);
      for (char ch : digits) offset = offset * 10 + (ch - '0');
      offset *= f.zone_name[3] == '-' ? -3600 : 3600;
    }
    return Time(t.UnixSeconds() - offset, f.nsec, FixedZoneOf(f.zone_name, offset));
  }
  return Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, in);
}

// Whether ReadFast reads the element.
bool FastElem(Elem e) { return e != Elem::TZ; }

// The cast turns a byte below '0' into a huge number, so one comparison tests both ends of the
// range.
inline bool DigitAt(const char* p, const char* end) { return p < end && static_cast<unsigned>(*p - '0') < 10; }

// GetNum on a cursor: one or two digits (exactly two when fixed), -1 when
// none.
inline int ReadNum(const char*& p, const char* end, bool fixed) {
  // No number read here is negative, so -1 is free to mean failure; p has not moved then.
  if (!DigitAt(p, end)) return -1;
  if (!DigitAt(p + 1, end)) {
    if (fixed) return -1;
    return *p++ - '0';
  }
  int n = (p[0] - '0') * 10 + (p[1] - '0');
  p += 2;
  return n;
}

// Skip on a cursor.
inline bool SkipAt(const char*& p, const char* end, std::string_view prefix) {
  size_t i = 0;
  while (i < prefix.size()) {
    if (prefix[i] == ' ') {
      // Has to follow the same rule for spaces as Skip, or the fast path would differ from
      // ParseChunks. On failure p may have moved, and ReadFast gives up.
      if (p < end && *p != ' ') return false;
      while (i < prefix.size() && prefix[i] == ' ') ++i;
      while (p < end && *p == ' ') ++p;
      continue;
    }
    if (p == end || *p != prefix[i]) return false;
    ++p;
    ++i;
  }
  return true;
}

}  // namespace

namespace reftime_detail {

// A field of a fixed-width layout: its element and where it starts.
struct FixedField {
  Elem elem = Elem::None;
  // An offset into the value of at most 255, which is why FixedShape refuses longer shapes.
  uint8_t at = 0;
  uint8_t width = 0;
};

// Eight bytes of a fixed-width value, tested at once: (v & mask) == want
// takes the literal bytes, the high half of the digits ("0" to "?") and
// "." or ","; ((v + add) & high) == 0x30 in the digit bytes (add 6 there)
// then leaves "0" to "9".
struct FixedWord {
  // '7' is 0x37: the mask leaves 0x30, and 0x37 + 6 = 0x3d keeps the high half 3. ':' is 0x3a: it
  // passes the mask but becomes 0x40 and fails. The mask test has to come first, since it holds
  // digit bytes to 0x3f at most, so that adding 6 cannot carry into the next byte.
  uint64_t mask = 0;
  uint64_t want = 0;
  uint64_t add = 0;
  uint64_t high = 0;
};

}  // namespace reftime_detail

namespace {

using reftime_detail::FixedField;
using reftime_detail::FixedWord;

// Bytes of a fixed shape that stand for a digit, and for "." or ",".
constexpr char kDigit = '\x01';
constexpr char kPoint = '\x02';

// The width of an element that reads a fixed number of bytes whenever the
// value has digits there (zero: the element does not). Those of one or two
// digits take two when two are there.
size_t FixedWidth(const Chunk& c) {
  switch (c.elem) {
    case Elem::LongYear: return 4;
    case Elem::Year:
    case Elem::NumMonth:
    case Elem::ZeroMonth:
    case Elem::Day:
    case Elem::UnderDay:
    case Elem::ZeroDay:
    case Elem::Hour:
    case Elem::Hour12:
    case Elem::ZeroHour12:
    case Elem::Minute:
    case Elem::ZeroMinute:
    case Elem::Second:
    case Elem::ZeroSecond: return 2;
    // The width counts the separator, so ten bytes are the nine digits ParseNanoseconds uses;
    // longer fractions are left to the other readers.
    case Elem::FracSecond0: return c.text.size() <= 10 ? c.text.size() : 0;
    // Names, day periods, offsets and optional fractions end here, and one of them makes
    // FixedShape refuse the whole layout.
    default: return 0;
  }
}

// The shape of a layout whose elements all have a fixed width; false when
// one has not, or when a literal could read otherwise than byte for byte: a
// space that another space or the end follows (a run of spaces matches any
// run), or a point or comma right after the seconds (read as a fraction).
bool FixedShape(const std::vector<Chunk>& chunks, std::string& shape, std::vector<FixedField>& fields) {
  shape.clear();
  Elem before = Elem::None;
  for (const Chunk& c : chunks) {
    for (size_t i = 0; i < c.prefix.size(); ++i) {
      char b = c.prefix[i];
      // A single space before an element is allowed: in "02 15" a space followed at once by two
      // digits can be read in only one way.
      if (b == ' ' && (i + 1 < c.prefix.size() ? c.prefix[i + 1] == ' ' : c.elem == Elem::None)) return false;
      bool after_seconds = before == Elem::Second || before == Elem::ZeroSecond;
      if (i == 0 && after_seconds && (b == '.' || b == ',')) return false;
      shape.push_back(b);
    }
    // An accepted layout leaves the loop here, at the chunk that ends the list. In a longer shape
    // the offsets stored below have been cut to eight bits, but the result is then false and the
    // fields are not used.
    if (c.elem == Elem::None) return shape.size() <= 255;
    size_t width = FixedWidth(c);
    if (width == 0) return false;
    fields.push_back(FixedField{c.elem, static_cast<uint8_t>(shape.size() & 0xff), static_cast<uint8_t>(width)});
    if (c.elem == Elem::FracSecond0) {
      shape.push_back(kPoint);
      shape.append(width - 1, kDigit);
    } else {
      shape.append(width, kDigit);
    }
    before = c.elem;
  }
  return false;
}

// The words that test values of the shape.
std::vector<FixedWord> FixedWords(std::string_view shape) {
  // Rounds up: the 19 bytes of "2006-01-02 15:04:05" take three words. Bytes of the last word past
  // the shape keep mask 0 and are not tested.
  std::vector<FixedWord> words((shape.size() + 7) / 8);
  for (size_t i = 0; i < shape.size(); ++i) {
    FixedWord& w = words[i / 8];
    // Byte k of a word sits at bit 8 * k, the place where memcpy puts it on a little-endian
    // machine.
    const int bit = static_cast<int>(i % 8) * 8;
    uint64_t mask = 0xff, want = static_cast<unsigned char>(shape[i]);
    if (shape[i] == kDigit) {
      mask = 0xf0, want = 0x30;
      w.add |= uint64_t{0x06} << bit;
      w.high |= uint64_t{0xf0} << bit;
    } else if (shape[i] == kPoint) {
      // ',' is 0x2c and '.' is 0x2e; they differ in one bit, which 0xfd leaves out.
      mask = 0xfd, want = 0x2c;  // "," and "."
    }
    w.mask |= mask << bit;
    w.want |= want << bit;
  }
  return words;
}

// Reads a value of exactly the fixed shape, the way ParseChunks does; false
// for any other value (ReadFast or ParseChunks then reads it).
bool ReadFixed(size_t size, const std::vector<FixedWord>& words, const std::vector<FixedField>& fields,
               std::string_view value, Fields& f) {
  // The offsets in fields hold only for this size. A one-digit day or an extra fraction changes it
  // and goes on to ReadFast.
  if (value.size() != size) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    const FixedWord& w = words[i];
    const size_t at = i * 8;
    uint64_t v = 0;
    if (at + 8 <= size) {
      std::memcpy(&v, value.data() + at, 8);
    } else if (size >= 8) {  // the last eight bytes, shifted to the tail's
      std::memcpy(&v, value.data() + size - 8, 8);
      // With size 19 the third word starts at 16: this loads bytes 11 to 18 and shifts five of
      // them out, which leaves byte 16 lowest. Nothing past the value is read.
      v >>= (at + 8 - size) * 8;
    } else {
      std::memcpy(&v, value.data(), size);
    }
    if ((v & w.mask) != w.want || ((v + w.add) & w.high) != (w.want & w.high)) return false;
  }
  for (const FixedField& field : fields) {
    const char* d = value.data() + field.at;
    // A fixed field is at least two bytes wide, so d[1] exists. For a fraction d[0] is the
    // separator and n is not used.
    const int n = (d[0] - '0') * 10 + (d[1] - '0');
    switch (field.elem) {
      case Elem::LongYear: f.year = n * 100 + (d[2] - '0') * 10 + (d[3] - '0'); break;
      // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068. The other two readers have the
      // same limit and must keep it.
      case Elem::Year: f.year = n + (n >= 69 ? 1900 : 2000); break;
      case Elem::NumMonth:
      case Elem::ZeroMonth:
        // A number out of range can leave f half filled. ReadFast refuses the same value for the
        // same reason, so those fields do not reach a result.
        if (n <= 0 || n > 12) return false;
        f.month = n;
        break;
      case Elem::Day:
      case Elem::UnderDay:
      // "00" and "31" pass for any month; the caller compares the day with the month once both are
      // known.
      case Elem::ZeroDay: f.day = n; break;
      case Elem::Hour:
        if (n >= 24) return false;
        f.hour = n;
        break;
      case Elem::Hour12:
      case Elem::ZeroHour12:
        if (n > 12) return false;
        f.hour = n;
        break;
      case Elem::Minute:
      case Elem::ZeroMinute:
        if (n >= 60) return false;
        f.minute = n;
        break;
      case Elem::Second:
      case Elem::ZeroSecond:
        if (n >= 60) return false;
        f.second = n;
        break;
      // The words have already proved the separator and the digits, so the optional holds a value.
      case Elem::FracSecond0: f.nsec = *ParseNanoseconds(std::string_view(d, field.width), field.width); break;
      default: return false;
    }
  }
  return true;
}

// Reads a value with the chunks of a compiled layout whose elements all
// pass FastElem, the way ParseChunks does; false for any value that
// ParseChunks would refuse, so that it runs and names the failure.
bool ReadFast(const Chunk* c, std::string_view value, Fields& f) {
  const char* p = value.data();
  const char* const end = p + value.size();
  // There is no bound on c: the None chunk that ends the list returns from the switch.
  for (;; ++c) {
    if (!SkipAt(p, end, c->prefix)) return false;
    // The rest of the value, for the readers shared with ParseChunks.
    auto rest = [&] { return std::string_view(p, static_cast<size_t>(end - p)); };
    switch (c->elem) {
      // Text left over is refused here; ParseChunks then reports it as extra text.
      case Elem::None: return p == end;
      case Elem::LongYear: {
        if (end - p < 4) return false;
        int64_t y = 0;
        for (int i = 0; i < 4; ++i) {
          if (!DigitAt(p + i, end)) return false;
          y = y * 10 + (p[i] - '0');
        }
        f.year = y;
        p += 4;
        break;
      }
      case Elem::Year: {
        int n = ReadNum(p, end, true);
        if (n < 0) return false;
        f.year = n + (n >= 69 ? 1900 : 2000);
        break;
      }
      case Elem::LongMonth:
      case Elem::Month: {
        std::string_view v = rest();
        int m = c->elem == Elem::LongMonth ? Lookup(kLongMonths, v) : Lookup(kShortMonths, v);
        if (m < 0) return false;
        f.month = m + 1;
        // Lookup took the name off the front of v, so the start of v is the new cursor.
        p = v.data();
        break;
      }
      case Elem::NumMonth:
      case Elem::ZeroMonth: {
        int n = ReadNum(p, end, c->elem == Elem::ZeroMonth);
        // ReadNum gives -1 for no digits and 0 is no month, so one test covers both.
        if (n <= 0 || n > 12) return false;
        f.month = n;
        break;
      }
      case Elem::LongWeekDay:
      case Elem::WeekDay: {
        std::string_view v = rest();
        // The name only has to be a weekday; it is not stored or compared with the date, so "Mon"
        // passes on a Tuesday.
        if ((c->elem == Elem::LongWeekDay ? Lookup(kLongDays, v) : Lookup(kShortDays, v)) < 0) return false;
        p = v.data();
        break;
      }
      case Elem::Day:
      case Elem::UnderDay:
      case Elem::ZeroDay: {
        // Takes one space at most, the padding that FormatTime writes before a day below 10.
        if (c->elem == Elem::UnderDay && p < end && *p == ' ') ++p;
        int n = ReadNum(p, end, c->elem == Elem::ZeroDay);
        if (n < 0) return false;
        f.day = n;
        break;
      }
      case Elem::Hour: {
        int n = ReadNum(p, end, false);
        if (n < 0 || n >= 24) return false;
        f.hour = n;
        break;
      }
      case Elem::Hour12:
      case Elem::ZeroHour12: {
        int n = ReadNum(p, end, c->elem == Elem::ZeroHour12);
        if (n < 0 || n > 12) return false;
        f.hour = n;
        break;
      }
      case Elem::Minute:
      case Elem::ZeroMinute: {
        int n = ReadNum(p, end, c->elem == Elem::ZeroMinute);
        if (n < 0 || n >= 60) return false;
        f.minute = n;
        break;
      }
      case Elem::Second:
      case Elem::ZeroSecond: {
        int n = ReadNum(p, end, c->elem == Elem::ZeroSecond);
        if (n < 0 || n >= 60) return false;
        f.second = n;
        if (end - p >= 2 && (*p == '.' || *p == ',') && DigitAt(p + 1, end)) {
          // This chunk has an element, so another one follows it in the list. If that one is a
          // fraction, the digits are left for it to read.
          Elem next = c[1].elem;
          if (next == Elem::FracSecond0 || next == Elem::FracSecond9) break;
          size_t n2 = 2;
          while (DigitAt(p + n2, end)) ++n2;
          // A digit is known to follow the separator, so the optional holds a value. Digits after
          // the ninth are passed over without effect.
          f.nsec = *ParseNanoseconds(rest(), n2);
          p += n2;
        }
        break;
      }
      case Elem::PM:
      case Elem::LowerPM: {
        std::string_view v = rest();
        if (!ReadDayPeriod(c->elem, v, f)) return false;
        p = v.data();
        break;
      }
      case Elem::FracSecond0: {
        size_t ndigit = c->text.size();
        if (static_cast<size_t>(end - p) < ndigit) return false;
        // The width is exact: ".000" reads three digits, and a fourth one is left for the next
        // chunk to refuse or read.
        auto ns = ParseNanoseconds(rest(), ndigit);
        if (!ns) return false;
        f.nsec = *ns;
        p += ndigit;
        break;
      }
      case Elem::FracSecond9: {
        // This fraction is optional, so its absence consumes nothing and the reading goes on.
        if (end - p < 2 || (*p != '.' && *p != ',') || !DigitAt(p + 1, end)) break;  // absent
        size_t i = 1;
        while (DigitAt(p + i, end)) ++i;
        f.nsec = *ParseNanoseconds(rest(), i);
        p += i;
        break;
      }
      case Elem::TZ: return false;
      default: {  // the offsets
        std::string_view v = rest();
        const char* range = nullptr;
        // A part out of range counts as a refusal too, since only ParseChunks can name it in an
        // error.
        if (!ReadOffset(c->elem, v, f, range) || range != nullptr) return false;
        p = v.data();
        break;
      }
    }
  }
}

// Chunks is ScanChunks for a layout text and ListedChunks for a compiled one. With names set,
// months, weekdays and day periods are read from the local lists alone and noted in replacements,
// which on failure may hold the names found up to there. alayout serves only the errors.
template <class Chunks>
Result<Time> ParseChunks(Chunks chunks, std::string_view alayout, std::string_view value, const LocationPtr& loc,
                         const LocalNames* names, std::vector<NameReplacement>* replacements) {
  const std::string_view avalue = value;
  Fields f;

  for (;;) {
    // A reference into a compiled layout, a value from a scanned one.
    decltype(auto) c = chunks.Next();
    // Skip has moved value to the first mismatch, so the error shows the text from that point on.
    if (!Skip(value, c.prefix)) return NewParseError(alayout, avalue, c.prefix, value, "");
    if (c.elem == Elem::None) {
      if (!value.empty()) return NewParseError(alayout, avalue, "", value, ": extra text: " + Quote(value));
      break;
    }
    // The readers move value before a number is found out of range. Keeping the start lets the
    // error for month "13" show "13" and what follows it.
    const std::string_view hold = value;
    const char* range = nullptr;
    // bad means that the text does not have the form of the element; range means that it has, but
    // with a number outside the limits. They lead to different messages below.
    bool bad = false;
    switch (c.elem) {
      case Elem::LongYear: {
        if (value.size() < 4) {
          bad = true;
          break;
        }
        int64_t y = 0;
        for (size_t i = 0; i < 4 && !bad; ++i) {
          if (!IsDigitAt(value, i)) bad = true;
          else y = y * 10 + (value[i] - '0');
        }
        if (bad) break;
        f.year = y;
        value.remove_prefix(4);
        break;
      }
      case Elem::Year: {
        auto n = GetNum(value, true);
        if (!n) {
          bad = true;
          break;
        }
        f.year = *n + (*n >= 69 ? 1900 : 2000);
        break;
      }
      case Elem::LongMonth:
      case Elem::Month: {
        int m = names != nullptr
                    ? LookupLocal(c.elem, c.elem == Elem::LongMonth ? names->long_months : names->short_months, avalue,
                                  value, replacements)
                : c.elem == Elem::LongMonth ? Lookup(kLongMonths, value)
                                            : Lookup(kShortMonths, value);
        if (m < 0) bad = true;
        else f.month = m + 1;
        break;
      }
      case Elem::NumMonth:
      case Elem::ZeroMonth: {
        auto n = GetNum(value, c.elem == Elem::ZeroMonth);
        if (!n) bad = true;
        else if (*n <= 0 || *n > 12) range = "month";
        else f.month = *n;
        break;
      }
      case Elem::LongWeekDay:
      case Elem::WeekDay:
        if (names != nullptr) {
          if (LookupLocal(c.elem, c.elem == Elem::LongWeekDay ? names->long_days : names->short_days, avalue, value,
                          replacements) < 0) {
            bad = true;
          }
        } else if ((c.elem == Elem::LongWeekDay ? Lookup(kLongDays, value) : Lookup(kShortDays, value)) < 0) {
          bad = true;
        }
        break;
      case Elem::Day:
      case Elem::UnderDay:
      case Elem::ZeroDay: {
        if (c.elem == Elem::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        auto n = GetNum(value, c.elem == Elem::ZeroDay);
        if (!n) bad = true;
        else f.day = *n;  // checked against the month at the end
        break;
      }
      case Elem::Hour: {
        auto n = GetNum(value, false);
        if (!n) bad = true;
        else if (*n >= 24) range = "hour";
        else f.hour = *n;
        break;
      }
      case Elem::Hour12:
      case Elem::ZeroHour12: {
        auto n = GetNum(value, c.elem == Elem::ZeroHour12);
        if (!n) bad = true;
        else if (*n > 12) range = "hour";
        else f.hour = *n;
        break;
      }
      case Elem::Minute:
      case Elem::ZeroMinute: {
        auto n = GetNum(value, c.elem == Elem::ZeroMinute);
        if (!n) bad = true;
        else if (*n >= 60) range = "minute";
        else f.minute = *n;
        break;
      }
      case Elem::Second:
      case Elem::ZeroSecond: {
        auto n = GetNum(value, c.elem == Elem::ZeroSecond);
        if (!n) {
          bad = true;
          break;
        }
        if (*n >= 60) {
          range = "second";
          break;
        }
        f.second = *n;
        // A fraction after the seconds, unless the layout's next element
        // reads it.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          // Next has already passed the seconds, so Peek sees the element after them. With none
          // there, "07.25" under "05" gives second 7 and 250000000 nanoseconds.
          Elem next = chunks.Peek();
          if (next == Elem::FracSecond0 || next == Elem::FracSecond9) break;
          size_t n2 = 2;
          while (IsDigitAt(value, n2)) ++n2;
          f.nsec = *ParseNanoseconds(value, n2);
          value.remove_prefix(n2);
        }
        break;
      }
      case Elem::PM:
      case Elem::LowerPM: {
        if (names != nullptr) {
          // The list has the morning first, so index 1 is the afternoon.
          int p = LookupLocal(c.elem, names->day_periods, avalue, value, replacements);
          if (p < 0) bad = true;
          else if (p == 1) f.pm_set = true;
          else f.am_set = true;
          break;
        }
        bad = !ReadDayPeriod(c.elem, value, f);
        break;
      }
      case Elem::ISO8601TZ:
      case Elem::ISO8601ColonTZ:
      case Elem::ISO8601ShortTZ:
      case Elem::NumTZ:
      case Elem::NumColonTZ:
      case Elem::NumShortTZ:
      case Elem::NumSecondsTZ:
      case Elem::NumColonSecondsTZ: bad = !ReadOffset(c.elem, value, f, range); break;
      case Elem::TZ: {
        // "UTC" is settled here and does not depend on what loc knows; other abbreviations are
        // kept for ToTime to look up.
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          f.utc = true;
          break;
        }
        size_t n = ParseTimeZone(value);
        if (n == 0) {
          bad = true;
          break;
        }
        f.zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Elem::FracSecond0: {
        size_t ndigit = c.text.size();
        if (value.size() < ndigit) {
          bad = true;
          break;
        }
        auto ns = ParseNanoseconds(value, ndigit);
        if (!ns) {
          bad = true;
          break;
        }
        f.nsec = *ns;
        value.remove_prefix(ndigit);
        break;
      }
      case Elem::FracSecond9: {
        // Written without a failure, unlike FracSecond0: under ".999" the value may leave out the
        // whole fraction.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;  // absent
        size_t i = 1;
        while (IsDigitAt(value, i)) ++i;
        f.nsec = *ParseNanoseconds(value, i);
        value.remove_prefix(i);
        break;
      }
      case Elem::None: break;
    }
    if (range != nullptr)
      return NewParseError(alayout, avalue, c.text, hold, std::string(": ") + range + " out of range");
    if (bad) return NewParseError(alayout, avalue, c.text, hold, "");
  }

  // Has to come before the day check, which needs a month and a day even when the layout has
  // neither.
  f.Complete();
  // Month and year are both known only now: the 30th of February fails in any year, the 29th
  // outside leap years. ToTime counts on a day that exists.
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) {
    return NewParseError(alayout, avalue, "", value, ": day out of range");
  }
  return ToTime(f, loc);
}

}  // namespace

// The chunks are cut from the member and not the argument, because they are views into it; text_
// must stay unchanged and in place for as long as chunks_ is used.
CompiledLayout::CompiledLayout(std::string layout) : text_(std::move(layout)) {
  std::string_view rest = text_;
  fast_ = true;
  for (;;) {
    Chunk c = NextChunk(rest);
    // A single TZ element turns both fast readers off. None passes, as it ends each list.
    fast_ = fast_ && FastElem(c.elem);
    chunks_.push_back(c);
    if (c.elem == Elem::None) break;
    rest = c.suffix;
  }
  std::string shape;
  // fixed_ thus implies fast_, which ParseInLocation tests first before it looks at fixed_.
  fixed_ = fast_ && FixedShape(chunks_, shape, fixed_fields_);
  if (fixed_) {
    fixed_size_ = shape.size();
    fixed_words_ = FixedWords(shape);
  }
}

// Defined here because destroying the vectors needs the complete element types, and Chunk,
// FixedField and FixedWord are defined in this source.
CompiledLayout::~CompiledLayout() = default;

// Scans the layout anew on each call; a CompiledLayout spares that when many values share one
// layout.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const LocationPtr& loc) {
  return ParseChunks(ScanChunks{layout}, layout, value, loc, nullptr, nullptr);
}

Result<Time> ParseInLocation(const CompiledLayout& layout, std::string_view value, const LocationPtr& loc) {
  if (layout.fast_) {
    Fields f;
    if ((layout.fixed_ && ReadFixed(layout.fixed_size_, layout.fixed_words_, layout.fixed_fields_, value, f)) ||
        ReadFast(layout.chunks_.data(), value, f)) {
      f.Complete();
      // A day that does not exist falls through to ParseChunks, which reads the value again, fails
      // on the same test and builds the error.
      if (f.day >= 1 && f.day <= DaysIn(f.month, f.year)) {
        // Without a zone in the value (the fast readers read no names).
        if (!f.utc && !f.zone_offset) {
          // A shortcut to what ToTime would give for such fields.
          return Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, loc ? loc : UTC());
        }
        return ToTime(f, loc);
      }
    }
  }
  return ParseChunks(ListedChunks{layout.chunks_.data()}, layout.text_, value, loc, nullptr, nullptr);
}

// A null names reads the English names, and replacements may be null when the positions are not
// wanted.
Result<Time> ParseWithNames(std::string_view layout, std::string_view value, const LocationPtr& loc,
                            const LocalNames* names, std::vector<NameReplacement>* replacements) {
  return ParseChunks(ScanChunks{layout}, layout, value, loc, names, replacements);
}

// Text that forms no element is copied as it stands, so no layout is refused. Each turn writes the
// literal text and then one element, taken from the civil fields of t.
std::string FormatTime(std::string_view layout, const Time& t) {
  Civil c = t.Fields();
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    out.append(ch.prefix);
    if (ch.elem == Elem::None) break;
    layout = ch.suffix;
    switch (ch.elem) {
      case Elem::LongYear: AppendInt(out, c.year, 4); break;
      // The second remainder brings years before 0 into range: -1 % 100 is -1, and adding 100
      // makes it 99.
      case Elem::Year: AppendInt(out, ((c.year % 100) + 100) % 100, 2); break;
      case Elem::LongMonth: out.append(kLongMonths[c.month - 1]); break;
      case Elem::Month: out.append(kShortMonths[c.month - 1]); break;
      case Elem::NumMonth: AppendInt(out, c.month, 0); break;
      case Elem::ZeroMonth: AppendInt(out, c.month, 2); break;
      case Elem::LongWeekDay: out.append(kLongDays[c.weekday]); break;
      case Elem::WeekDay: out.append(kShortDays[c.weekday]); break;
      case Elem::Day: AppendInt(out, c.day, 0); break;
      case Elem::UnderDay:
        if (c.day < 10) out.push_back(' ');
        AppendInt(out, c.day, 0);
        break;
      case Elem::ZeroDay: AppendInt(out, c.day, 2); break;
      case Elem::Hour: AppendInt(out, c.hour, 2); break;
      // Hours 0 and 12 are both written 12, and 13 is written 1.
      case Elem::Hour12: AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0); break;
      case Elem::ZeroHour12: AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case Elem::Minute: AppendInt(out, c.minute, 0); break;
      case Elem::ZeroMinute: AppendInt(out, c.minute, 2); break;
      case Elem::Second: AppendInt(out, c.second, 0); break;
      case Elem::ZeroSecond: AppendInt(out, c.second, 2); break;
      case Elem::PM: out.append(c.hour >= 12 ? "PM" : "AM"); break;
      case Elem::LowerPM: out.append(c.hour >= 12 ? "pm" : "am"); break;
      case Elem::TZ:
        // A zone without an abbreviation falls through and is written as a number.
        if (!c.zone.abbreviation.empty()) {
          out.append(c.zone.abbreviation);
          break;
        }
        [[fallthrough]];
      case Elem::ISO8601TZ:
      case Elem::ISO8601ColonTZ:
      case Elem::ISO8601ShortTZ:
      case Elem::NumTZ:
      case Elem::NumColonTZ:
      case Elem::NumShortTZ:
      case Elem::NumSecondsTZ:
      case Elem::NumColonSecondsTZ: {
        bool iso = ch.elem == Elem::ISO8601TZ || ch.elem == Elem::ISO8601ColonTZ || ch.elem == Elem::ISO8601ShortTZ;
        if (iso && c.zone.offset == 0) {
          out.push_back('Z');
          break;
        }
        int off = c.zone.offset;
        // The sign is written apart and off made positive, else a negative remainder would put a
        // second minus sign into the minutes.
        out.push_back(off < 0 ? '-' : '+');
        if (off < 0) off = -off;
        AppendInt(out, off / 3600, 2);
        bool colon = ch.elem == Elem::ISO8601ColonTZ || ch.elem == Elem::NumColonTZ ||
                     ch.elem == Elem::NumColonSecondsTZ;
        if (ch.elem == Elem::ISO8601ShortTZ || ch.elem == Elem::NumShortTZ) break;
        // An offset of 19800 leaves 1800 here, so its minutes are written too: "+0530".
        if (ch.elem == Elem::TZ && off % 3600 == 0) break;  // "-07" for a zone without a name
        if (colon) out.push_back(':');
        // 19800 / 60 is 330, and 330 % 60 leaves 30 minutes beside the 5 hours. Seconds of an
        // offset appear only in the two forms that have them.
        AppendInt(out, off / 60 % 60, 2);
        if (ch.elem == Elem::NumSecondsTZ || ch.elem == Elem::NumColonSecondsTZ) {
          if (colon) out.push_back(':');
          AppendInt(out, off % 60, 2);
        }
        break;
      }
      case Elem::FracSecond0:
      case Elem::FracSecond9: {
        // The text includes the separator, which is not a digit.
        size_t digits = ch.text.size() - 1;
        char buf[10];
        int ns = c.nanosecond;
        // Fills all nine places, zeros in front included: 5000000 nanoseconds become "005000000",
        // and the first n digits are then the fraction.
        for (int i = 8; i >= 0; --i) {
          buf[i] = static_cast<char>('0' + ns % 10);
          ns /= 10;
        }
        size_t n = digits > 9 ? 9 : digits;
        if (ch.elem == Elem::FracSecond9) {
          while (n > 0 && buf[n - 1] == '0') --n;
          // When only zeros were there the separator goes as well: under ".999", 120000000 gives
          // ".12" and 0 gives nothing.
          if (n == 0) break;
        }
        out.push_back(ch.text[0]);
        out.append(buf, n);
        break;
      }
      case Elem::None: break;
    }
  }
  return out;
}

}  // namespace quarnel::timeutils
