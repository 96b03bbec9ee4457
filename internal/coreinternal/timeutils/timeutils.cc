/*
 * Turns timestamp text into instants and instants back into text. A strptime parser first tries
 * the layout that worked last, then lets ctimefmt::Parse propose reference-date layouts until one
 * reads the value. Each attempt runs through the reference-date functions, which look up zone
 * abbreviations and complete a missing year from the clock. The remembered layout is an atomic
 * pointer into a list that only grows, so readers take no lock. The clock is shared by the whole
 * process.
 */
#include "internal/coreinternal/timeutils/timeutils.h"

#include <fmt/format.h>

#include "internal/coreinternal/timeutils/ctimefmt.h"

namespace quarnel::timeutils {

namespace {

Time SystemNow() { return Time::FromSysTime(std::chrono::system_clock::now(), Local()); }

// A plain function pointer, so that SetClock can swap it atomically while other threads are in
// Now().
std::atomic<Clock> g_clock{&SystemNow};

}  // namespace

Result<std::string> FormatStrptime(std::string_view format, const Time& t) { return ctimefmt::Format(format, t); }

Error ValidateStrptime(std::string_view format) { return ctimefmt::Validate(format); }

Result<std::unique_ptr<StrptimeParser>> NewStrptimeParser(std::string_view format) {
  if (Error err = ValidateStrptime(format)) return err;
  return std::make_unique<StrptimeParser>(std::string(format));
}

Result<Time> StrptimeParser::Parse(std::string_view value, const LocationPtr& loc) const {
  // One result, returned as it is (no copies).
  const CompiledLayout* last = last_layout_.load(std::memory_order_acquire);
  Result<Time> t = last != nullptr ? ParseReftime(*last, value, loc) : Search(value, loc);
  // Without a remembered layout the search has already run, so its error is returned as it is
  // instead of searching twice.
  if (!t.ok() && last != nullptr) t = Search(value, loc);
  return t;
}

Result<Time> StrptimeParser::Search(std::string_view value, const LocationPtr& loc) const {
  ctimefmt::ParseResult r = ctimefmt::Parse(
      format_, [&](const std::string& layout) { return ParseReftime(layout, value, loc); });
  if (r.err) return r.err;
  // The release store pairs with the acquire loads in Parse, ParseLocalized and LastLayout: a
  // thread that sees the pointer also sees the finished layout behind it.
  last_layout_.store(Keep(std::move(r.layout)), std::memory_order_release);
  return r.time;
}

size_t StrptimeParser::KeptLayouts() const {
  std::lock_guard lock(kept_mu_);
  return kept_.size();
}

const CompiledLayout* StrptimeParser::Keep(std::string layout) const {
  std::lock_guard lock(kept_mu_);
  for (const auto& k : kept_) {
    if (k->Text() == layout) return k.get();
  }
  // Growing the vector moves the owning pointers, not the layouts, so raw pointers handed out
  // earlier stay valid. Erasing an entry would break readers that hold one.
  kept_.push_back(std::make_unique<const CompiledLayout>(std::move(layout)));
  return kept_.back().get();
}

Result<Time> StrptimeParser::ParseValue(const Plain& value, const LocationPtr& loc) const {
  Result<std::string_view> text = ConvertParsingValue(value);
  if (!text.ok()) return text.error();
  return Parse(*text, loc);
}

Result<Time> StrptimeParser::ParseLocalized(std::string_view value, const LocationPtr& loc,
                                            std::string_view tag) const {
  if (const CompiledLayout* last = last_layout_.load(std::memory_order_acquire)) {
    Result<Time> t = ParseLocalizedReftime(last->Text(), value, loc, tag);
    if (t.ok()) return t;
  }
  ctimefmt::ParseResult r = ctimefmt::Parse(
      format_, [&](const std::string& layout) { return ParseLocalizedReftime(layout, value, loc, tag); });
  if (r.err) return r.err;
  last_layout_.store(Keep(std::move(r.layout)), std::memory_order_release);
  return r.time;
}

std::string StrptimeParser::LastLayout() const {
  const CompiledLayout* last = last_layout_.load(std::memory_order_acquire);
  return last != nullptr ? last->Text() : std::string();
}

Result<std::string_view> ConvertParsingValue(const Plain& value) {
  // Both views borrow the value's storage, so the value must outlive the text.
  if (value.IsString()) return std::string_view(value.AsString());
  if (value.kind() == Plain::Kind::Bytes) {
    const Plain::Bytes& b = value.AsBytes();
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return Error::New(fmt::format("type {} cannot be parsed as a time", value.TypeName()));
}

namespace {

// 0001-01-01T00:00:00 as seconds since the epoch: a wall-clock time from
// there on has a year above zero.
constexpr int64_t kYearOne = -62135596800;

template <class Layout>
Result<Time> ParseReftimeWith(const Layout& layout, std::string_view value, const LocationPtr& loc) {
  // One result, filled in place and returned as it is (no copies).
  Result<Time> t = ParseInLocation(layout, value, loc);
  if (!t.ok()) return t;
  ZoneRef z = t->Loc()->ZoneAt(t->UnixSeconds());
  // An explicit offset without a name (such as +00:00) needs no second look.
  bool stands = z.offset != 0 || z.abbreviation == "UTC" || z.abbreviation.empty() ||
                (loc && z.abbreviation == loc->ZoneAt(t->UnixSeconds()).abbreviation);
  // "10:00 EST" read in UTC first comes back at offset 0 under the name "EST". Loading that name
  // and parsing again gives offset -18000, so the instant moves to 15:00 UTC.
  if (!stands) {
    Result<LocationPtr> named = LoadLocation(z.abbreviation);
    if (!named.ok()) {
      t = Errorf("failed to load location {}: {}", z.abbreviation, named.error());
      return t;
    }
    Result<Time> again = ParseInLocation(layout, value, *named);
    if (again.ok()) {
      t = std::move(again);
      // The year test below adds z.offset, so it needs the zone of the new result. If the second
      // parse fails, the first result and its zone stand.
      z = t->Loc()->ZoneAt(t->UnixSeconds());
    }
  }
  // With a year the time stands as parsed (SetTimestampYear's own test,
  // with the zone already at hand).
  if (t->UnixSeconds() + z.offset < kYearOne) t = SetTimestampYear(*t);
  return t;
}

}  // namespace

Result<Time> ParseReftime(std::string_view layout, std::string_view value, const LocationPtr& loc) {
  return ParseReftimeWith(layout, value, loc);
}

Result<Time> ParseReftime(const CompiledLayout& layout, std::string_view value, const LocationPtr& loc) {
  return ParseReftimeWith(layout, value, loc);
}

Result<Time> ParseReftimeValue(std::string_view layout, const Plain& value, const LocationPtr& loc) {
  Result<std::string_view> text = ConvertParsingValue(value);
  if (!text.ok()) return text.error();
  return ParseReftime(layout, *text, loc);
}

// A null clock puts the system clock back.
Clock SetClock(Clock clock) { return g_clock.exchange(clock ? clock : &SystemNow); }

Time Now() { return g_clock.load()(); }

Time SetTimestampYear(const Time& t) {
  if (t.UnixSeconds() + t.Zone().offset >= kYearOne) return t;
  Civil c = t.Fields();
  // The current year is the one in the timestamp's own location: a line
  // written just after midnight on 1 January in a zone ahead of the clock's
  // belongs to the new year there, whatever year the clock's zone shows.
  Time now = Now().In(t.Loc());
  Time ts = Time::Date(now.Year(), c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, t.Loc());
  // With now at 1 March 12:00, a time on 8 March 12:00:00 keeps the current year and one at
  // 12:00:01 moves to the year before. A time far in the past is not moved forward.
  if (ts > now.AddDate(0, 0, 7)) ts = ts.AddDate(-1, 0, 0);
  return ts;
}

Result<LocationPtr> GetLocation(const std::optional<std::string>& name, const std::optional<std::string>& layout) {
  if (name && !name->empty()) {
    Result<LocationPtr> loc = LoadLocation(*name);
    if (!loc.ok()) return Errorf("failed to load location {}: {}", *name, loc.error());
    return loc;
  }
  // A final "Z" is a literal UTC mark, while "%Z" reads a zone from the value and so says nothing
  // about the default.
  if (layout && layout->ends_with('Z') && !layout->ends_with("%Z")) return UTC();
  return Local();
}

Error ValidateReftime(std::string_view layout) {
  for (size_t i = 1; i < layout.size(); ++i) {
    if (layout[i] != '9') continue;
    char before = layout[i - 1];
    if (before == '.' || before == ',' || before == '9') continue;
    // Steps back over UTF-8 continuation bytes, so that the message quotes a whole character
    // before the nines.
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(layout[start]) & 0xC0) == 0x80) --start;
    size_t end = i;
    while (end < layout.size() && layout[end] == '9') ++end;
    return Error::New(fmt::format("invalid fractional seconds directive: '{}'. must be preceded with '.' or ','",
                                  layout.substr(start, end - start)));
  }
  return {};
}

}  // namespace quarnel::timeutils
