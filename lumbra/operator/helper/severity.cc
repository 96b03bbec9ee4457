/*
 * Builds a flat table from text to severity and uses it to set the severity of entries. Build
 * starts from a preset's table and writes the configured values over it, once ParseableValues has
 * expanded them into keys. Find derives a key from an entry's value, and Parse stores the outcome.
 * Both sides must form keys alike, with text in ASCII lower case and integers in decimal, or
 * lookups miss.
 */
#include "lumbra/operator/helper/severity.h"

#include <cmath>

#include "internal/base/ascii.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::helper {

namespace {

using Table = std::unordered_map<std::string, entry::Severity>;

// Holds the severities 1 to 24 under two keys, the lower-cased name and the decimal number. Built
// on first use and then shared, so callers that want to add keys must copy it.
const Table& AliasesTable() {
  static const Table* table = [] {
    auto* t = new Table();
    for (int64_t n = 1; n <= 24; ++n) {
      auto s = static_cast<entry::Severity>(n);
      (*t)[AsciiLower(entry::String(s))] = s;
      (*t)[std::to_string(n)] = s;
    }
    return t;
  }();
  return *table;
}

// Any preset other than the three named ones gets the aliases plus the extra spellings, for
// example "warning" for 13 and "err" for 17. The additions go into a copy, leaving the shared
// table as it was.
Table BuiltinMapping(std::string_view preset) {
  if (preset == "none") return {};
  Table t = AliasesTable();
  if (preset == "otel" || preset == "aliases") return t;
  const std::pair<const char*, int64_t> extra[] = {{"warning", 13},  {"warning2", 14}, {"warning3", 15},
                                                   {"warning4", 16}, {"err", 17},      {"err2", 18},
                                                   {"err3", 19},     {"err4", 20}};
  for (auto [k, n] : extra) t[k] = static_cast<entry::Severity>(n);
  return t;
}

// A name or number not in the alias table gives Default instead of an error, so values listed
// under it map to Default.
entry::Severity ValidateSeverity(std::string_view key) {
  auto it = AliasesTable().find(AsciiLower(key));
  return it == AliasesTable().end() ? entry::Severity::Default : it->second;
}

// Gives nothing for non-integers and for unsigned values above INT64_MAX, which would not fit the
// result. Doubles are left out as well; Find treats them separately.
std::optional<int64_t> IntegerOf(const entry::Value& v) {
  using K = entry::Value::Kind;
  switch (v.kind()) {
    case K::Int: return *v.If<int64_t>();
    case K::Int8: return v.If<entry::Int8>()->v;
    case K::Int16: return v.If<entry::Int16>()->v;
    case K::Int32: return v.If<entry::Int32>()->v;
    case K::Int64: return v.If<entry::Int64>()->v;
    case K::Uint8: return v.If<entry::Uint8>()->v;
    case K::Uint16: return v.If<entry::Uint16>()->v;
    case K::Uint32: return v.If<entry::Uint32>()->v;
    case K::Uint:
      if (v.If<entry::Uint>()->v <= INT64_MAX) return static_cast<int64_t>(v.If<entry::Uint>()->v);
      return std::nullopt;
    case K::Uint64:
      if (v.If<entry::Uint64>()->v <= INT64_MAX) return static_cast<int64_t>(v.If<entry::Uint64>()->v);
      return std::nullopt;
    default: return std::nullopt;
  }
}

Result<std::vector<std::string>> ParseableValues(const entry::Value& v) {
  if (auto i = IntegerOf(v)) return std::vector<std::string>{std::to_string(*i)};
  if (const std::string* s = v.AsString()) {
    // "4xx" stands for the hundred keys "400" to "499". The test comes before lower-casing and
    // takes a first digit of 2 to 5, so "4XX" or "1xx" stays a single literal key.
    if (s->size() == 3 && (*s)[1] == 'x' && (*s)[2] == 'x' && (*s)[0] >= '2' && (*s)[0] <= '5') {
      int base = ((*s)[0] - '0') * 100;
      std::vector<std::string> out;
      for (int n = base; n < base + 100; ++n) out.push_back(std::to_string(n));
      return out;
    }
    return std::vector<std::string>{AsciiLower(*s)};
  }
  if (const entry::Bytes* b = v.If<entry::Bytes>()) return std::vector<std::string>{AsciiLower(b->data)};
  if (const entry::Map* m = v.AsMap()) {
    const entry::Value* min = m->Find("min");
    const entry::Value* max = m->Find("max");
    std::optional<int64_t> lo = min ? IntegerOf(*min) : std::nullopt;
    std::optional<int64_t> hi = max ? IntegerOf(*max) : std::nullopt;
    // Both bounds must be integers; otherwise the map falls through to the type error. The range
    // is inclusive and may be given in either order: min 9 and max 7 give "7", "8" and "9".
    if (lo && hi) {
      if (*lo > *hi) std::swap(lo, hi);
      std::vector<std::string> out;
      for (int64_t n = *lo; n <= *hi; ++n) out.push_back(std::to_string(n));
      return out;
    }
  }
  return Errorf("type {} cannot be parsed as a severity", v.TypeName());
}

}  // namespace

Result<SeverityParser> SeverityParser::Build(const SeverityConfig& cfg, const component::TelemetrySettings&) {
  SeverityParser p;
  p.mapping_ = BuiltinMapping(cfg.preset);
  for (const auto& [key, value] : cfg.mapping) {
    entry::Severity sev = ValidateSeverity(key);
    std::vector<const entry::Value*> items;
    // A list contributes its items one by one, a single value counts as a list of one, and null
    // adds nothing.
    if (const entry::List* l = value.If<entry::List>()) {
      for (const auto& item : *l) items.push_back(&item);
    } else if (!value.IsNull()) {
      items.push_back(&value);
    }
    for (const entry::Value* item : items) {
      auto keys = ParseableValues(*item);
      if (!keys.ok()) return keys.error();
      // Assignment replaces an earlier entry, so configured values override the preset, and a
      // value listed under two severities ends up with the one visited last.
      for (auto& k : keys.value()) p.mapping_[k] = sev;
    }
  }
  if (cfg.parse_from.IsEmpty()) return Error::New("missing required field 'parse_from'");
  p.parse_from_ = cfg.parse_from;
  p.overwrite_text_ = cfg.overwrite_text;
  return p;
}

Result<std::pair<entry::Severity, std::string>> SeverityParser::Find(const entry::Value& v) const {
  // A key missing from the table is not a failure: the value gets Default, and its text is still
  // returned.
  auto lookup = [this](const std::string& key) {
    auto it = mapping_.find(key);
    return it == mapping_.end() ? entry::Severity::Default : it->second;
  };
  // Lower case is for the lookup alone; the returned text keeps its original casing.
  if (const std::string* s = v.AsString()) return std::pair{lookup(AsciiLower(*s)), *s};
  if (auto i = IntegerOf(v)) {
    std::string text = std::to_string(*i);
    return std::pair{lookup(text), text};
  }
  if (const double* d = v.If<double>()) {
    double t = std::trunc(*d);
    // Accepts whole numbers that fit int64_t, so 13.0 is looked up as "13" and 13.5 fails. The
    // upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. Checking first
    // matters, as casting an out-of-range double is undefined.
    if (!std::isfinite(*d) || t != *d || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
      return Errorf("type {} cannot be a severity unless it is a whole number", v.TypeName());
    }
    std::string text = std::to_string(static_cast<int64_t>(t));
    return std::pair{lookup(text), text};
  }
  if (const entry::Bytes* b = v.If<entry::Bytes>()) return std::pair{lookup(AsciiLower(b->data)), b->data};
  return Errorf("type {} cannot be a severity", v.TypeName());
}

Error SeverityParser::Parse(entry::Entry& e) const {
  entry::Value* v = parse_from_.Get(e);
  if (v == nullptr) {
    return lumbraerrors::NewError("log entry does not have the expected parse_from field",
                                  "ensure that all entries forwarded to this parser contain the parse_from field",
                                  {"parse_from", parse_from_.String()});
  }
  // Find finishes before the entry is changed, so a failure leaves the severity and its text as
  // they were.
  auto found = Find(*v);
  if (!found.ok()) return Errorf("parse: {}", found.error());
  auto [sev, text] = std::move(found).value();
  // Default means nothing matched or the mapping says so; the source text is then kept even with
  // overwrite_text_, so the original level stays readable.
  if (overwrite_text_ && sev != entry::Severity::Default) text = entry::String(sev);
  e.severity = sev;
  e.severity_text = std::move(text);
  return {};
}

}  // namespace quarnel::helper
