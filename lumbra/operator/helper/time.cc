/*
 * Turns one field of a log entry into the entry's timestamp, by a strptime or reference-date
 * layout, an epoch count or a value that is already a time. Validate comes before Parse: it checks
 * the settings and fills the strptime parser, the default location and the abbreviation map, which
 * Parse then just reads. Epoch values take two steps, first to text in GetEpochStamp and then to
 * an instant in ParseEpochTime, so numbers and strings go through one set of checks. The timestamp
 * is written as the last step, so a failed parse leaves the old one.
 */
#include "lumbra/operator/helper/time.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumbra/entry/format.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::helper {

namespace {

constexpr std::array<std::string_view, 7> kEpochLayouts = {"s", "ms", "us", "ns", "s.ms", "s.us", "s.ns"};

bool IsEpochLayout(std::string_view layout) {
  for (std::string_view l : kEpochLayouts) {
    if (l == layout) return true;
  }
  return false;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An optional sign, then decimal digits, nothing else; within 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // The unsigned read takes no sign, so +-5 fails here; the pointer check below refuses trailing
  // text, as in 12a.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = uint64_t{std::numeric_limits<int64_t>::max()};
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed, and
    // 0 - magnitude wraps to the bit pattern of the smallest int64.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // Overflow needs both operands to have the same sign, so the sign of b alone tells which limit
    // was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// seconds + count units (units per second: per_second), normalised exactly.
timeutils::Time EpochInstant(int64_t seconds, int64_t count, int64_t per_second) {
  int64_t sec = SaturatingAdd(seconds, count / per_second);
  int64_t nsec = (count % per_second) * (int64_t{1000000000} / per_second);
  // Division truncates toward zero, so a negative count leaves a negative remainder; borrowing one
  // second brings nsec into 0 to 999999999. For -1 ms, sec 0 and nsec -1000000 become sec -1 and
  // nsec 999000000.
  if (nsec < 0) {
    nsec += 1000000000;
    sec = SaturatingAdd(sec, -1);
  }
  return timeutils::Time(sec, static_cast<int>(nsec), timeutils::Local());
}

// Each result divides 1000000000 exactly, which EpochInstant relies on to scale its remainder
// without loss.
int64_t PerSecond(std::string_view unit) {
  if (unit == "ms") return 1000;
  if (unit == "us") return 1000000;
  if (unit == "ns") return 1000000000;
  return 1;
}

entry::TimePoint ToTimePoint(const timeutils::Time& t) {
  return entry::TimePoint(std::chrono::nanoseconds(t.UnixNano()));
}

}  // namespace

cfgmap::FieldList<TimeParser> TimeParser::Fields() {
  return {cfgmap::Field("parse_from", &TimeParser::parse_from).Doc("Field that holds the time.").Required(),
          cfgmap::Field("layout", &TimeParser::layout)
              .Doc("Layout of the time in layout_type's notation; required unless layout_type is native."),
          cfgmap::Field("layout_type", &TimeParser::layout_type)
              .Doc("Notation of layout: strptime, reftime, epoch or native.")
              .OneOf({"strptime", "reftime", "epoch", "native"}),
          cfgmap::Field("location", &TimeParser::location)
              .Doc("Time zone of times without one (an IANA name); empty is the local zone."),
          cfgmap::Field("time_zone_locations", &TimeParser::time_zone_locations)
              .Doc("Time zone abbreviations with the IANA zones they stand for.")};
}

// An absent layout_type gets its default after decoding. Settings filled in directly skip this
// step, and Validate refuses an empty layout_type.
Error TimeParser::Unmarshal(cfgmap::Conf& conf) {
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);  // decode the fields, not this hook again
  if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
  if (layout_type.empty()) layout_type = kStrptimeKey;
  return {};
}

Error TimeParser::Validate() {
  // Clearing first matters on a second run: SetLocation adds zones with emplace, which keeps an
  // existing entry, so a changed zone for the same abbreviation would be lost.
  strptime_parser_.reset();
  location_.reset();
  location_map_.clear();
  if (parse_from.IsEmpty()) return Error::New("missing required parameter 'parse_from'");
  // This check precedes the one on layout_type, so an unknown type with an empty layout is
  // reported as a missing layout.
  if (layout.empty() && layout_type != kNativeKey) {
    return Error::New("missing required configuration parameter `layout`");
  }
  if (layout_type == kEpochKey) {
    if (!IsEpochLayout(layout)) {
      return lumbraerrors::NewError("invalid `layout` for `epoch` type",
                                    "specify 's', 'ms', 'us', 'ns', 's.ms', 's.us', or 's.ns'");
    }
  } else if (layout_type == kReftimeKey) {
    if (Error err = timeutils::ValidateReftime(layout)) return Errorf("invalid reftime layout: {}", err);
  } else if (layout_type == kNativeKey) {
    // nothing to check
  } else if (layout_type == kStrptimeKey) {
    auto parser = timeutils::NewStrptimeParser(layout);
    if (!parser.ok()) return Errorf("invalid strptime layout: {}", parser.error());
    strptime_parser_ = std::move(parser).value();
  } else {
    return lumbraerrors::NewError(fmt::format("unsupported layout_type {}", layout_type),
                                  "valid values are 'strptime', 'reftime', and 'epoch'");
  }
  // Epoch and native values need no zone to fix their instant, so for them location and
  // time_zone_locations are not looked up, and an unknown zone name there goes unreported.
  if (layout_type == kStrptimeKey || layout_type == kReftimeKey) {
    if (Error err = SetLocation()) return Errorf("invalid 'location': {}", err);
    std::string_view zone_element = layout_type == kStrptimeKey ? "%Z" : "MST";
    if (!time_zone_locations.empty() && layout.find(zone_element) == std::string::npos) {
      return Errorf(
          "'time_zone_locations' requires the layout to contain a timezone abbreviation directive (%Z for strptime / "
          "MST for reftime), but layout {} has none",
          Quote(layout));
    }
  }
  return {};
}

Error TimeParser::SetLocation() {
  if (!location.empty()) {
    auto loc = timeutils::LoadLocation(location);
    if (!loc.ok()) return Errorf("failed to load location {}: {}", location, loc.error());
    location_ = *loc;
  } else {
    // A layout ending in a literal Z, such as %H:%M:%SZ, marks UTC times, while strptime's %Z is a
    // directive for an abbreviation and must not count as that literal.
    bool utc = layout.ends_with("Z") && !(layout_type == kStrptimeKey && layout.ends_with("%Z"));
    location_ = utc ? timeutils::UTC() : timeutils::Local();
  }
  for (const auto& [abbreviation, name] : time_zone_locations) {
    auto loc = timeutils::LoadLocation(name);
    if (!loc.ok()) {
      return Errorf("invalid time_zone_locations entry {}: failed to load location {}: {}", Quote(abbreviation),
                    Quote(name), loc.error());
    }
    location_map_.emplace(abbreviation, *loc);
  }
  return {};
}

// The first mapped abbreviation in the text picks the zone; without one, the location from
// SetLocation applies. Words that are not in the map are passed over: with just IST mapped, "MON
// 10:00 IST" skips MON and finds IST.
timeutils::LocationPtr TimeParser::ResolveLocation(const entry::Value& v) const {
  const std::string* text = v.AsString();
  if (location_map_.empty() || text == nullptr) return location_;
  // Words of two to five capital letters, in order of appearance.
  std::string_view s = *text;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsWordChar(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    bool capitals = true;
    // A word is read to its end before it is judged, so capitals joined to digits or lower-case
    // letters don't count: 00IST is one word and yields no zone.
    while (i < s.size() && IsWordChar(s[i])) {
      if (s[i] < 'A' || s[i] > 'Z') capitals = false;
      ++i;
    }
    size_t len = i - start;
    if (capitals && len >= 2 && len <= 5) {
      auto it = location_map_.find(s.substr(start, len));
      if (it != location_map_.end()) return it->second;
    }
  }
  return location_;
}

Result<std::string> GetEpochStamp(std::string_view layout, const entry::Value& v) {
  using K = entry::Value::Kind;
  bool whole_units = layout == "s" || layout == "ms" || layout == "us" || layout == "ns";
  bool split = layout == "s.ms" || layout == "s.us" || layout == "s.ns";
  // Integers get a .0 under the split layouts because ParseEpochTime demands a dot there:
  // 1600000000 becomes 1600000000.0.
  auto whole = [&](auto n) -> Result<std::string> {
    if (whole_units) return fmt::format("{}", n);
    if (split) return fmt::format("{}.0", n);
    return Errorf("invalid layout '{}'", layout);
  };
  switch (v.kind()) {
    case K::Int: return whole(*v.If<int64_t>());
    case K::Int32: return whole(v.If<entry::Int32>()->v);
    case K::Int64: return whole(v.If<entry::Int64>()->v);
    case K::Uint: return whole(v.If<entry::Uint>()->v);
    case K::Uint32: return whole(v.If<entry::Uint32>()->v);
    case K::Uint64: return whole(v.If<entry::Uint64>()->v);
    case K::Float64: {
      double f = *v.If<double>();
      if (whole_units) {
        double t = std::trunc(f);
        // The bounds are -2^63 and 2^63, both exact as doubles; converting a value outside them to
        // int64_t is undefined. The negated test also catches NaN. Such values are printed as they
        // are, and ParseInt64 then refuses the text.
        if (!(t >= -9.223372036854775808e18 && t < 9.223372036854775808e18)) return fmt::format("{:.0f}", t);
        return fmt::format("{}", static_cast<int64_t>(t));
      }
      // The fixed number of decimals makes the digits after the dot a count of the unit:
      // 1600000000.5 under s.ms prints as 1600000000.500, which is read back as 500 ms.
      if (layout == "s.ms") return fmt::format("{:10.3f}", f);
      if (layout == "s.us") return fmt::format("{:10.6f}", f);
      if (layout == "s.ns") return fmt::format("{:10.9f}", f);
      return Errorf("invalid layout '{}'", layout);
    }
    case K::String: return *v.AsString();
    case K::Bytes: return v.If<entry::Bytes>()->data;
    default: return Errorf("type {} cannot be parsed as a time", v.TypeName());
  }
}

Result<timeutils::Time> ParseEpochTime(std::string_view layout, std::string_view text) {
  auto invalid = [&] { return Errorf("invalid value '{}' for layout '{}'", text, layout); };
  if (layout == "s" || layout == "ms" || layout == "us" || layout == "ns") {
    std::optional<int64_t> n = ParseInt64(text);
    if (!n) return invalid();
    return EpochInstant(0, *n, PerSecond(layout));
  }
  if (layout == "s.ms" || layout == "s.us" || layout == "s.ns") {
    size_t dot = text.find('.');
    // Exactly one dot is accepted. The part after it is a whole count of units and not a decimal
    // fraction, so the text 1600000000.5 under s.ms means 5 ms past the second.
    if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) return invalid();
    std::optional<int64_t> sec = ParseInt64(text.substr(0, dot));
    std::optional<int64_t> frac = ParseInt64(text.substr(dot + 1));
    if (!sec || !frac) return invalid();
    return EpochInstant(*sec, *frac, PerSecond(layout.substr(2)));
  }
  return Errorf("invalid layout '{}'", layout);
}

Error TimeParser::Parse(entry::Entry& e) const {
  const entry::Value* value = parse_from.Get(e);
  if (value == nullptr) {
    return lumbraerrors::NewError("log entry does not have the expected parse_from field",
                                  "ensure that all entries forwarded to this parser contain the parse_from field",
                                  {"parse_from", parse_from.String()});
  }
  std::optional<Result<timeutils::Time>> t;
  if (layout_type == kReftimeKey || layout_type == kStrptimeKey) {
    std::optional<std::string_view> text = value->AsText();
    if (!text) return Errorf("type {} cannot be parsed as a time", value->TypeName());
    timeutils::LocationPtr loc = ResolveLocation(*value);
    if (layout_type == kReftimeKey) {
      t.emplace(timeutils::ParseReftime(layout, *text, loc));
    } else {
      // Without Validate there is no parser to call, so this returns an error in place of a null
      // dereference.
      if (!strptime_parser_) return Error::New("time parser used before validation");
      t.emplace(strptime_parser_->Parse(*text, loc));
    }
  } else if (layout_type == kNativeKey) {
    const entry::Time* native = value->If<entry::Time>();
    if (native == nullptr) {
      return Errorf("native time value required, found {} of type {}", entry::FormatValue(*value), value->TypeName());
    }
    auto since = native->time.time_since_epoch().count();
    int64_t sec = since / 1000000000;
    int64_t nsec = since % 1000000000;
    // Same borrow as in EpochInstant, for times before 1970: -1 ns gives sec 0 and nsec -1, which
    // become sec -1 and nsec 999999999.
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    t.emplace(timeutils::SetTimestampYear(timeutils::Time(
        sec, static_cast<int>(nsec), timeutils::FixedZone("", static_cast<int>(native->offset_seconds)))));
  } else if (layout_type == kEpochKey) {
    auto stamp = GetEpochStamp(layout, *value);
    if (!stamp.ok()) return stamp.error();
    auto parsed = ParseEpochTime(layout, *stamp);
    if (!parsed.ok()) return parsed.error();
    t.emplace(timeutils::SetTimestampYear(*parsed));
  } else {
    return Errorf("unsupported layout type: {}", layout_type);
  }
  if (!t->ok()) return t->error();
  e.timestamp = ToTimePoint(**t);
  return {};
}

}  // namespace quarnel::helper
