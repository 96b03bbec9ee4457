/*
 * Parses syslog messages from left to right with a Cursor that the steps share and move on, so
 * they must run in the order of the grammar. ParseRFC3164 and ParseRFC5424 read one message and
 * return either it or the error. ParseOctetCounted and ParseNonTransparent split a buffer into
 * frames and give the listener a Message and an Error for each parsed frame; after an error that
 * Message holds the fields read so far. Text fields are copied out of the input.
 */
#include "lumbra/operator/parser/syslog/message.h"

#include <array>
#include <charconv>

#include "internal/coreinternal/timeutils/timeutils.h"

namespace quarnel::parser::syslog {
namespace {

// A read position over one message; errors name the column of the fault.
struct Cursor {
  std::string_view in;
  size_t pos = 0;

  bool Done() const { return pos >= in.size(); }
  // Returns '\0' at the end, which is neither a digit nor printable, so callers can test the next
  // character without checking Done first.
  char Peek() const { return Done() ? '\0' : in[pos]; }
  bool Take(char c) {
    if (Done() || in[pos] != c) return false;
    ++pos;
    return true;
  }
  // Columns count from 0 within the text given to the cursor. The position is the current one, so
  // a caller has to fail before moving past the fault.
  Error Fail(std::string_view what) const { return Errorf("expecting {} [col {}]", what, pos); }
  std::string_view Rest() const { return Done() ? std::string_view() : in.substr(pos); }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPrintUsAscii(char c) { return c >= 33 && c <= 126; }

// Exactly n digits as a number; false (nothing consumed) otherwise.
bool Digits(Cursor& c, int n, int* out) {
  if (c.pos + static_cast<size_t>(n) > c.in.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char d = c.in[c.pos + static_cast<size_t>(i)];
    if (!IsDigit(d)) return false;
    v = v * 10 + (d - '0');
  }
  c.pos += static_cast<size_t>(n);
  *out = v;
  return true;
}

// Reads "<N>" with one to three digits and splits N into facility * 8 + severity: 165 gives
// facility 20 and severity 5.
Error ParsePriority(Cursor& c, Message& m) {
  if (!c.Take('<')) return c.Fail("a priority value within angle brackets");
  int v = 0;
  int n = 0;
  while (n < 3 && IsDigit(c.Peek())) {
    v = v * 10 + (c.Peek() - '0');
    ++c.pos;
    ++n;
  }
  if (n == 0) return c.Fail("a priority value within angle brackets");
  if (!c.Take('>')) return c.Fail("a priority value within angle brackets");
  // The '>' is already consumed, so the column reported is that of the bracket.
  if (v > 191) return Errorf("expecting a priority value in the range 1-191 or equal to 0 [col {}]", c.pos - 1);
  m.priority = static_cast<uint8_t>(v);
  m.facility = static_cast<uint8_t>(v / 8);
  m.severity = static_cast<uint8_t>(v % 8);
  return {};
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table. Callers check it first.
  return month == 2 && IsLeap(y) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// FULL-DATE "T" FULL-TIME of RFC 3339 with an optional zone; a time
// without zone is read in `loc` (the structured form always has a zone).
Result<timeutils::Time> ParseRFC3339(Cursor& c, bool zone_required, const timeutils::LocationPtr& loc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Relies on short-circuit order: the month is checked before DaysIn uses it, and the year is
  // known by then, so 29 February passes only in leap years.
  if (!Digits(c, 4, &y) || !c.Take('-') || !Digits(c, 2, &mo) || mo < 1 || mo > 12 || !c.Take('-') ||
      !Digits(c, 2, &d) || d < 1 || d > DaysIn(y, mo)) {
    return c.Fail("a valid date");
  }
  if (!c.Take('T') || !Digits(c, 2, &h) || h > 23 || !c.Take(':') || !Digits(c, 2, &mi) || mi > 59 || !c.Take(':') ||
      !Digits(c, 2, &s) || s > 59) {
    return c.Fail("a valid time");
  }
  int64_t nanos = 0;
  if (c.Take('.')) {
    int n = 0;
    while (IsDigit(c.Peek()) && n < 9) {
      nanos = nanos * 10 + (c.Peek() - '0');
      ++c.pos;
      ++n;
    }
    if (n == 0 || IsDigit(c.Peek())) return c.Fail("one to nine digits of a second's fraction");
    // Scales the digits read to nanoseconds: ".25" gives 25 after two digits, and seven more
    // factors of 10 make 250000000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  timeutils::LocationPtr zone = loc;
  if (c.Take('Z') || c.Take('z')) {
    zone = timeutils::UTC();
  } else if (c.Peek() == '+' || c.Peek() == '-') {
    int sign = c.Peek() == '-' ? -1 : 1;
    ++c.pos;
    int oh = 0, om = 0;
    if (!Digits(c, 2, &oh) || oh > 23 || !c.Take(':') || !Digits(c, 2, &om) || om > 59) {
      return c.Fail("a valid time offset");
    }
    // The offset is in seconds: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    zone = timeutils::FixedZone("", sign * (oh * 3600 + om * 60));
  } else if (zone_required) {
    return c.Fail("a time offset");
  }
  return timeutils::Time::Date(y, mo, d, h, mi, s, nanos, zone);
}

// 1 to max printable characters up to the next space; "-" is the nil value.
Error Field(Cursor& c, size_t max, std::string_view what, std::optional<std::string>& out) {
  size_t start = c.pos;
  while (!c.Done() && IsPrintUsAscii(c.Peek())) ++c.pos;
  size_t n = c.pos - start;
  if (n == 0 || n > max) {
    // Moves back to the first character beyond the limit, or to the start of an empty field, so
    // the error names that column.
    c.pos = start + std::min(n, max);
    return c.Fail(what);
  }
  std::string_view v = c.in.substr(start, n);
  // For "-" the output is left as it was, which is unset in a fresh Message.
  if (v != "-") out = std::string(v);
  return {};
}

bool IsSDName(char c) { return IsPrintUsAscii(c) && c != '=' && c != ']' && c != '"'; }

// Reads "-" or a run of elements such as [id a="1"][id2] with nothing between them. The result
// goes into the message only once all elements are read, so a failure leaves the field unset.
Error ParseStructuredData(Cursor& c, Message& m) {
  if (c.Take('-')) return {};
  if (c.Peek() != '[') return c.Fail("a structured data element or the nil value");
  StructuredData sd;
  while (c.Take('[')) {
    // Stops after 32 characters. A longer id then fails below, where a space or ']' has to follow.
    size_t start = c.pos;
    while (!c.Done() && IsSDName(c.Peek()) && c.pos - start < 32) ++c.pos;
    if (c.pos == start) return c.Fail("a structured data element id");
    std::string id(c.in.substr(start, c.pos - start));
    // An id may occur once in a message; the column is that of the second one's start.
    if (sd.contains(id)) return Errorf("duplicate structured data element id [col {}]", start);
    auto& params = sd[id];
    while (c.Take(' ')) {
      size_t name_start = c.pos;
      while (!c.Done() && IsSDName(c.Peek()) && c.pos - name_start < 32) ++c.pos;
      if (c.pos == name_start) return c.Fail("a structured data parameter name");
      std::string name(c.in.substr(name_start, c.pos - name_start));
      if (!c.Take('=') || !c.Take('"')) return c.Fail("'=\"' after the parameter name");
      std::string value;
      bool closed = false;
      while (!c.Done()) {
        char ch = c.in[c.pos++];
        if (ch == '"') {
          closed = true;
          break;
        }
        // A backslash escapes only '"', '\' and ']'. Before any other character it is kept as
        // ordinary text, so \n stays two characters.
        if (ch == '\\' && !c.Done() && (c.Peek() == '"' || c.Peek() == '\\' || c.Peek() == ']')) {
          value.push_back(c.in[c.pos++]);
          continue;
        }
        if (ch == ']') return Errorf("unescaped ']' in a parameter value [col {}]", c.pos - 1);
        value.push_back(ch);
      }
      if (!closed) return c.Fail("the closing '\"' of a parameter value");
      // A parameter name repeated within one element keeps its last value.
      params[name] = std::move(value);
    }
    if (!c.Take(']')) return c.Fail("the closing ']' of a structured data element");
  }
  m.structured_data = std::move(sd);
  return {};
}

Error Parse5424(std::string_view in, Message& m) {
  m.kind = Message::Kind::RFC5424;
  Cursor c{in};
  if (Error err = ParsePriority(c, m)) return err;
  // The version cannot start with 0. At most three digits are read, so a fourth fails at the space
  // expected next.
  if (c.Peek() < '1' || c.Peek() > '9') return c.Fail("a version value in the range 1-999");
  int v = 0;
  for (int n = 0; n < 3 && IsDigit(c.Peek()); ++n) v = v * 10 + (c.in[c.pos++] - '0');
  m.version = static_cast<uint16_t>(v);
  if (!c.Take(' ')) return c.Fail("a space after the version");
  // The nil value leaves the timestamp unset.
  if (!c.Take('-')) {
    auto t = ParseRFC3339(c, true, timeutils::UTC());
    if (!t.ok()) return t.error();
    m.timestamp = t.value();
  }
  if (!c.Take(' ')) return c.Fail("a space after the timestamp");
  if (Error err = Field(c, 255, "a hostname (1-255 printable characters) or the nil value", m.hostname)) return err;
  if (!c.Take(' ')) return c.Fail("a space after the hostname");
  if (Error err = Field(c, 48, "an app name (1-48 printable characters) or the nil value", m.appname)) return err;
  if (!c.Take(' ')) return c.Fail("a space after the app name");
  if (Error err = Field(c, 128, "a process id (1-128 printable characters) or the nil value", m.proc_id)) return err;
  if (!c.Take(' ')) return c.Fail("a space after the process id");
  if (Error err = Field(c, 32, "a message id (1-32 printable characters) or the nil value", m.msg_id)) return err;
  if (!c.Take(' ')) return c.Fail("a space after the message id");
  if (Error err = ParseStructuredData(c, m)) return err;
  // The message part is optional: the text may end right after the structured data.
  if (c.Done()) return {};
  if (!c.Take(' ')) return c.Fail("a space before the message");
  std::string_view msg = c.Rest();
  // Drops a leading UTF-8 byte order mark, so that it does not become part of the message text.
  if (msg.starts_with("\xEF\xBB\xBF")) msg.remove_prefix(3);
  m.message = std::string(msg);
  return {};
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss" with the day padded by a space or a zero, or unpadded.
Result<timeutils::Time> ParseBSDStamp(Cursor& c, const timeutils::LocationPtr& loc) {
  std::string_view rest = c.Rest();
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (rest.starts_with(kMonths[i])) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return c.Fail("a valid timestamp");
  c.pos += 3;
  if (!c.Take(' ')) return c.Fail("a space after the month");
  // Takes the padding of a one-digit day as in "Jan  5", if there is any.
  c.Take(' ');
  int day = 0;
  // Digits consumes nothing when it fails, so "5 " can be tried again as a single digit.
  if (!Digits(c, 2, &day) && !Digits(c, 1, &day)) return c.Fail("a day of month");
  // The year is not known yet, so a leap year is used and 29 February is accepted.
  if (day < 1 || day > DaysIn(2000, month)) return c.Fail("a valid day of month");
  int h = 0, mi = 0, s = 0;
  if (!c.Take(' ') || !Digits(c, 2, &h) || h > 23 || !c.Take(':') || !Digits(c, 2, &mi) || mi > 59 || !c.Take(':') ||
      !Digits(c, 2, &s) || s > 59) {
    return c.Fail("a valid time");
  }
  // Year 0 stands for "no year" (a leap year, so 29 February stays).
  return timeutils::SetTimestampYear(timeutils::Time::Date(0, month, day, h, mi, s, 0, loc));
}

bool IsTagChar(char c) { return IsPrintUsAscii(c) && c != ':' && c != '[' && c != ']'; }

Error Parse3164(std::string_view in, const timeutils::LocationPtr& loc, Message& m) {
  m.kind = Message::Kind::RFC3164;
  Cursor c{in};
  if (Error err = ParsePriority(c, m)) return err;
  // A digit here means an RFC 3339 time, since the other form starts with a month name. A time
  // without zone is read in `loc` in both forms.
  auto t = IsDigit(c.Peek()) ? ParseRFC3339(c, false, loc) : ParseBSDStamp(c, loc);
  if (!t.ok()) return t.error();
  m.timestamp = t.value();
  if (c.Done()) return {};
  if (!c.Take(' ')) return c.Fail("a space after the timestamp");
  size_t start = c.pos;
  while (!c.Done() && IsPrintUsAscii(c.Peek())) ++c.pos;
  // Two spaces in a row leave the hostname unset; the second one is then taken as the separator.
  if (c.pos > start) m.hostname = std::string(c.in.substr(start, c.pos - start));
  if (c.Done()) return {};
  if (!c.Take(' ')) return c.Fail("a space after the hostname");
  // A tag (the app name, with an optional process id in brackets) ends at
  // '[' or ':'; without either, all the rest is the message.
  size_t tag_start = c.pos;
  while (!c.Done() && IsTagChar(c.Peek()) && c.pos - tag_start < 48) ++c.pos;
  size_t tag_end = c.pos;
  // The run counts as a tag only if '[' or ':' comes right after it. For "sshd[12]: hi" the app
  // name is "sshd", the process id "12" and the message "hi".
  bool tagged = tag_end > tag_start && (c.Peek() == '[' || c.Peek() == ':');
  if (tagged && c.Take('[')) {
    size_t pid_start = c.pos;
    while (!c.Done() && c.Peek() != ']' && IsPrintUsAscii(c.Peek()) && c.pos - pid_start < 128) ++c.pos;
    if (c.pos == pid_start || !c.Take(']')) {
      tagged = false;
    } else {
      // The cursor is already past ']', hence the 1 taken off the length.
      m.proc_id = std::string(c.in.substr(pid_start, c.pos - 1 - pid_start));
    }
  }
  if (!tagged) {
    m.proc_id.reset();
    // Goes back to the start of the supposed tag so that its text stays in the message: "link is
    // up" is kept whole.
    c.pos = tag_start;
    m.message = std::string(c.Rest());
    return {};
  }
  m.appname = std::string(c.in.substr(tag_start, tag_end - tag_start));
  c.Take(':');
  c.Take(' ');
  m.message = std::string(c.Rest());
  return {};
}

}  // namespace

Result<Message> ParseRFC3164(std::string_view in, const timeutils::LocationPtr& loc) {
  Message m;
  if (Error err = Parse3164(in, loc, m)) return err;
  return m;
}

Result<Message> ParseRFC5424(std::string_view in) {
  Message m;
  if (Error err = Parse5424(in, m)) return err;
  return m;
}

// Reads frames of the form "LENGTH SP MESSAGE" one after another. An error inside a frame does not
// stop the loop, as the length still tells where the next one starts. A bad or too large length,
// or a frame cut short, ends the work on this buffer. A `max_length` of 0 or less selects the
// default limit.
void ParseOctetCounted(std::string_view in, Grammar grammar, int64_t max_length, const timeutils::LocationPtr& loc,
                       const Listener& listener) {
  if (max_length <= 0) max_length = kDefaultMaxMessageLength;
  auto parse = [&](std::string_view frame, Message& m) {
    return grammar == Grammar::RFC5424 ? Parse5424(frame, m) : Parse3164(frame, loc, m);
  };
  size_t pos = 0;
  while (pos < in.size()) {
    size_t digits_end = pos;
    while (digits_end < in.size() && IsDigit(in[digits_end])) ++digits_end;
    // A length needs at least one digit, no leading zero and a space after it, so it is 1 or more
    // from here on.
    if (digits_end == pos || in[pos] == '0' || digits_end >= in.size() || in[digits_end] != ' ') {
      listener(Message{}, Errorf("expecting a message length [col {}]", digits_end));
      return;
    }
    int64_t length = 0;
    auto [ptr, ec] = std::from_chars(in.data() + pos, in.data() + digits_end, length);
    // A number too big for int64_t sets `ec` and is reported as too long, like one above the
    // limit.
    if (ec != std::errc() || length > max_length) {
      listener(Message{},
               Errorf("message too long: {} octets, the limit is {}", in.substr(pos, digits_end - pos), max_length));
      return;
    }
    size_t start = digits_end + 1;
    size_t avail = in.size() - start;
    Message m;
    if (static_cast<uint64_t>(length) > avail) {
      Error err = parse(in.substr(start), m);
      // What is there gets parsed anyway, so the listener sees its fields. A parse error takes
      // precedence over the report of the cut.
      listener(m, err ? err : Errorf("frame cut short: {} of {} octets", avail, length));
      return;
    }
    // Senders that end each message with LF count it into the frame; it
    // ends the frame, not the message.
    std::string_view frame = in.substr(start, static_cast<size_t>(length));
    if (frame.ends_with('\n')) frame.remove_suffix(1);
    Error err = parse(frame, m);
    listener(m, err);
    // Steps on by the announced length, which includes a line feed removed above.
    pos = start + static_cast<size_t>(length);
  }
}

// Splits at each trailer and reads the frames as RFC 5424. Text after the last trailer counts as a
// frame too, and an error in one frame does not stop the next.
void ParseNonTransparent(std::string_view in, char trailer, const Listener& listener) {
  while (!in.empty()) {
    size_t end = in.find(trailer);
    std::string_view frame = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    // Empty frames, as between two trailers in a row, are skipped without a call to the listener.
    if (frame.empty()) continue;
    Message m;
    Error err = Parse5424(frame, m);
    listener(m, err);
  }
}

}  // namespace quarnel::parser::syslog
