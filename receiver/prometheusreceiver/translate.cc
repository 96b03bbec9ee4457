/*
 * Turns Prometheus unit words into UCUM symbols and strips type and unit suffixes from metric
 * names. UnitSymbol does the unit work by looking words up in two constant tables, and
 * UnitWordToUCUM wraps it for callers that want an owned string. TrimPromSuffixes works apart from
 * the tables: it splits name and unit into underscore tokens and compares them from the end.
 */
#include "receiver/prometheusreceiver/translate.h"

#include <array>
#include <utility>
#include <vector>

#include "featuregate/registry.h"

namespace quarnel::prometheusreceiver {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kUnitWordToSymbol{{
    {"days", "d"},          {"hours", "h"},        {"minutes", "min"},   {"seconds", "s"},      {"milliseconds", "ms"},
    {"microseconds", "us"}, {"nanoseconds", "ns"}, {"bytes", "By"},      {"kibibytes", "KiBy"}, {"mebibytes", "MiBy"},
    {"gibibytes", "GiBy"},  {"tibibytes", "TiBy"}, {"kilobytes", "KBy"}, {"megabytes", "MBy"},  {"gigabytes", "GBy"},
    {"terabytes", "TBy"},   {"meters", "m"},       {"volts", "V"},       {"amperes", "A"},      {"joules", "J"},
    {"watts", "W"},         {"grams", "g"},        {"celsius", "Cel"},   {"hertz", "Hz"},       {"ratio", "1"},
    {"percent", "%"},
}};

// Consulted only for the text after "_per_", so a plural there passes through: "bytes_per_seconds"
// gives "By/seconds".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPerUnitWordToSymbol{{
    {"second", "s"},
    {"minute", "m"},
    {"hour", "h"},
    {"day", "d"},
    {"week", "w"},
    {"month", "mo"},
    {"year", "y"},
}};

// An unknown word comes back as the caller's own view, so the result may live only as long as the
// characters behind word.
template <size_t N>
std::string_view Lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                        std::string_view word) {
  for (const auto& [w, s] : table) {
    if (w == word) return s;
  }
  return word;
}

// Yields one token more than there are underscores, empty ones included: "a__b" gives "a", "",
// "b", and "" gives one empty token. The result is therefore never empty, which the tokens.back()
// call in TrimPromSuffixes relies on.
std::vector<std::string_view> SplitUnderscore(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find('_', start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

}  // namespace

std::string UnitWordToUCUM(std::string_view unit) {
  std::string scratch;
  std::string_view symbol = UnitSymbol(unit, scratch);
  // Equal pointers mean the joined text was built in scratch, which can be returned by move.
  if (symbol.data() == scratch.data()) return scratch;
  return std::string(symbol);
}

// unit must not point into scratch, which is overwritten while parts of unit are still being read.
std::string_view UnitSymbol(std::string_view unit, std::string& scratch) {
  if (unit.empty()) return unit;
  constexpr std::string_view kPer = "_per_";
  size_t at = unit.find(kPer);
  std::string_view main = Lookup(kUnitWordToSymbol, unit.substr(0, at));
  if (at == std::string_view::npos) return main;
  std::string_view per = unit.substr(at + kPer.size());
  if (per.empty()) return main;
  scratch.assign(main);
  scratch += '/';
  scratch += Lookup(kPerUnitWordToSymbol, per);
  return scratch;
}

std::string TrimPromSuffixes(std::string_view name, tmetric::MetricType type, std::string_view unit) {
  if (name.find('_') == std::string_view::npos) return std::string(name);
  std::vector<std::string_view> tokens = SplitUnderscore(name);
  // "total" goes first because it stands after the unit: "io_bytes_total" must become "io_bytes"
  // before "bytes" can match at the end.
  if (type == tmetric::MetricTypeSum && tokens.back() == "total") tokens.pop_back();
  // An empty unit has no words to take off.
  const std::vector<std::string_view> unit_tokens = unit.empty() ? std::vector<std::string_view>{}
                                                                 : SplitUnderscore(unit);
  // The strict size test keeps at least one token and also keeps the iterator subtraction inside
  // the vector.
  if (!unit_tokens.empty() && unit_tokens.size() < tokens.size() &&
      std::equal(unit_tokens.begin(), unit_tokens.end(), tokens.end() - static_cast<ptrdiff_t>(unit_tokens.size()))) {
    tokens.resize(tokens.size() - unit_tokens.size());
  }
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += '_';
    out += tokens[i];
  }
  // What trimming leaves must still name the metric ("_total" stays).
  if (out.find_first_not_of('_') == std::string::npos) return std::string(name);
  return out;
}

void RegisterTranslatorGates() {
  // A function-local static is initialized once even when first calls race, so MustRegister runs a
  // single time.
  static const bool registered = [] {
    (void)featuregate::GlobalRegistry().MustRegister(
        "pkg.translator.prometheus.PermissiveLabelSanitization", featuregate::Stage::Beta,
        {.description = "Controls whether to change labels starting with '_' to 'key_'.", .from_version = "v0.55.0"});
    return true;
  }();
  (void)registered;
}

}  // namespace quarnel::prometheusreceiver
