/*
 * Reads a constant level mapping once into criteria sorted by level name, then answers each value
 * with the first level that has a criterion it meets. NewSeverityTable drives the reading through
 * LevelsOf, CriterionOf and RangeOf, which stop at the first error. Such an error is not returned
 * but kept in a Refused table, so the caller always gets a table and sees the error from Map.
 */
#include "tsl/tslfuncs/severity.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quarnel::tsl::tslfuncs::severityfuncs {

namespace {

// Both ends belong to the range. A min above max is accepted and matches nothing.
struct ValueRange {
  int64_t min = 0;
  int64_t max = 0;
};

// The two parts are alternatives for different kinds of value: texts use equals, integers use
// range. A criterion with neither is valid and is met by nothing.
struct Criterion {
  std::vector<std::string> equals;
  std::optional<ValueRange> range;
};

using Levels = std::map<std::string, std::vector<Criterion>, std::less<>>;

// Both keys are looked up before either kind is checked, so {"max": 2.5} reports the missing min.
// Numbers are not converted: a min of 1.0 is refused.
Result<ValueRange> RangeOf(const Plain& r) {
  if (r.IsMap()) {
    const Plain* min = r.Find("min");
    if (min == nullptr) return Error::New("range must have a min value");
    const Plain* max = r.Find("max");
    if (max == nullptr) return Error::New("range must have a max value");
    if (min->kind() != Plain::Kind::Int64) return Error::New("min must be an int64");
    if (max->kind() != Plain::Kind::Int64) return Error::New("max must be an int64");
    return ValueRange{min->AsInt(), max->AsInt()};
  }
  if (r.IsString()) {
    const std::string& s = r.AsString();
    if (s == "2xx") return ValueRange{200, 299};
    if (s == "3xx") return ValueRange{300, 399};
    if (s == "4xx") return ValueRange{400, 499};
    if (s == "5xx") return ValueRange{500, 599};
    return Errorf("unknown range placeholder: {}", s);
  }
  return Error::New("range must be a map or a known placeholder string");
}

// Keys other than "equals" and "range" are ignored.
Result<Criterion> CriterionOf(const Plain& item) {
  Criterion c;
  if (const Plain* eq = item.Find("equals")) {
    if (!eq->IsList()) return Error::New("equals must be a list");
    for (const Plain& e : eq->AsList()) {
      if (!e.IsString()) return Error::New("equals values must be strings");
      c.equals.push_back(e.AsString());
    }
  }
  if (const Plain* r = item.Find("range")) {
    Result<ValueRange> range = RangeOf(*r);
    if (!range.ok()) return range.error();
    c.range = *range;
  }
  return c;
}

Result<Levels> LevelsOf(const Plain::Map& raw) {
  Levels levels;
  for (const auto& [name, criteria] : raw) {
    if (!criteria.IsList()) return Errorf("severity mapping criteria must be {}", Plain(Plain::List{}).TypeName());
    // Creates the level even if its list is empty; it then matches nothing and raises no error.
    std::vector<Criterion>& out = levels[name];
    for (const Plain& item : criteria.AsList()) {
      if (!item.IsMap()) {
        return Errorf("severity mapping criteria items must be {}", Plain(Plain::Map{}).TypeName());
      }
      Result<Criterion> c = CriterionOf(item);
      if (!c.ok()) return Errorf("invalid severity mapping criteria: {}", c.error());
      out.push_back(std::move(*c));
    }
  }
  return levels;
}

// Whether v meets c; only integers and texts can.
Result<bool> Meets(const Criterion& c, const Val& v) {
  // An integer is never compared with equals, so 404 does not meet the text "404".
  if (v.Kind() == ValKind::Int) return c.range && c.range->min <= v.AsInt() && v.AsInt() <= c.range->max;
  if (v.Kind() == ValKind::Str) {
    for (const std::string& e : c.equals) {
      if (e == v.AsStr()) return true;
    }
    return false;
  }
  // An error and not false, so Map stops at the first criterion it tries instead of going on to
  // other levels.
  return Errorf("unsupported value type: {}", v.TypeName());
}

class Table final : public SeverityTable {
 public:
  explicit Table(Levels levels) : levels_(std::move(levels)) {}
  Result<Val> Map(const Val& v) const override {
    // Name order decides between overlapping levels: if "error" and "info" both accept 500, the
    // answer is "error".
    for (const auto& [name, criteria] : levels_) {
      for (const Criterion& c : criteria) {
        Result<bool> m = Meets(c, v);
        if (!m.ok()) {
          return Errorf("could not map log level: {}",
                        Errorf("could not evaluate log level of value '{}': {}", v.String(), m.error()));
        }
        if (*m) return Val::Str(name);
      }
    }
    return Errorf("could not map log level: {}",
                  Error::New("no matching log level found for value '" + v.String() + "'"));
  }

 private:
  Levels levels_;
};

// A mapping that could not be read: every call fails with its error.
class Refused final : public SeverityTable {
 public:
  explicit Refused(Error err) : err_(std::move(err)) {}
  Result<Val> Map(const Val&) const override { return err_; }

 private:
  Error err_;
};

}  // namespace

// The table holds its own copies of names, texts and bounds, so the mapping may go away after the
// call.
std::shared_ptr<const SeverityTable> NewSeverityTable(const tcommon::Map* mapping) {
  if (mapping == nullptr) return std::make_shared<Refused>(Error::New("severity mapping must be a literal PMap"));
  Result<Levels> levels = LevelsOf(mapping->AsRaw());
  if (!levels.ok()) return std::make_shared<Refused>(levels.error());
  return std::make_shared<Table>(std::move(*levels));
}

const std::vector<ParamSpec>& ParseSeverityParams() {
  // The factory reads the slots by this order, 0 and 1, and keeps a reference to the list, which
  // the static storage keeps valid.
  static const std::vector<ParamSpec> params = {{"Target", "Getter"}, {"Mapping", "PMapGetter"}};
  return params;
}

}  // namespace quarnel::tsl::tslfuncs::severityfuncs
