// Prometheus names and units in the data model's terms.
//
//   UnitWordToUCUM("bytes_per_second")                         // "By/s"
//   TrimPromSuffixes("request_duration_seconds", Gauge, "seconds")  // "request_duration"
//
// Trimming compares the raw Prometheus unit words, not their UCUM symbols.
#pragma once

#include <string>
#include <string_view>

#include "tdata/tmetric/metrics.h"

namespace quarnel::prometheusreceiver {

// The unit split at its first "_per_": each side's word replaced by its
// symbol when it has one ("minutes" -> "min"; after "_per_" the singular,
// "minute" -> "m"), joined by "/"; an empty side after "_per_" leaves the
// main part alone.
std::string UnitWordToUCUM(std::string_view unit);
// UnitWordToUCUM(unit) without a copy where none is needed: a static text
// or unit itself when unit has no "_per_" part, else the joined symbols
// written into scratch.
std::string_view UnitSymbol(std::string_view unit, std::string& scratch);

// The name without a Sum's trailing "total" token and without the unit's
// tokens at its end, when the unit has fewer tokens than what is left of
// the name. A name without "_", or one that trimming would leave with
// nothing but underscores, is unchanged.
std::string TrimPromSuffixes(std::string_view name, tmetric::MetricType type, std::string_view unit);

// pkg.translator.prometheus.PermissiveLabelSanitization (beta, read
// nowhere); registers on first call.
void RegisterTranslatorGates();

}  // namespace quarnel::prometheusreceiver
