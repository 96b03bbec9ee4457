#include "receiver/prometheusreceiver/translate.h"

#include <gtest/gtest.h>

namespace quarnel::prometheusreceiver {
namespace {

TEST(UnitWordToUCUM, EveryWordOfTheTables) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"days", "d"},
      {"hours", "h"},
      {"minutes", "min"},
      {"seconds", "s"},
      {"milliseconds", "ms"},
      {"microseconds", "us"},
      {"nanoseconds", "ns"},
      {"bytes", "By"},
      {"kibibytes", "KiBy"},
      {"mebibytes", "MiBy"},
      {"gibibytes", "GiBy"},
      {"tibibytes", "TiBy"},
      {"kilobytes", "KBy"},
      {"megabytes", "MBy"},
      {"gigabytes", "GBy"},
      {"terabytes", "TBy"},
      {"meters", "m"},
      {"volts", "V"},
      {"amperes", "A"},
      {"joules", "J"},
      {"watts", "W"},
      {"grams", "g"},
      {"celsius", "Cel"},
      {"hertz", "Hz"},
      {"ratio", "1"},
      {"percent", "%"},
      // After "_per_" the singular words, "minute" as m.
      {"bytes_per_second", "By/s"},
      {"requests_per_minute", "requests/m"},
      {"jobs_per_hour", "jobs/h"},
      {"x_per_day", "x/d"},
      {"x_per_week", "x/w"},
      {"x_per_month", "x/mo"},
      {"x_per_year", "x/y"},
      {"minutes_per_fortnight", "min/fortnight"},
      // Unknown words, empty units and an empty per part.
      {"widgets", "widgets"},
      {"", ""},
      {"bytes_per_", "By"},
      {"seconds_per_second_per_x", "s/second_per_x"},
  };
  std::string scratch;  // one for all cases: what one leaves in it must not show in the next
  for (const auto& [unit, want] : cases) {
    EXPECT_EQ(UnitWordToUCUM(unit), want) << unit;
    EXPECT_EQ(UnitSymbol(unit, scratch), want) << unit;
  }
}

TEST(TrimPromSuffixes, TypeAndUnitSuffixes) {
  struct Case {
    std::string_view name;
    tmetric::MetricType type;
    std::string_view unit, want;
  };
  const Case cases[] = {
      {"request_duration_seconds", tmetric::MetricTypeGauge, "seconds", "request_duration"},
      {"requests_total", tmetric::MetricTypeSum, "", "requests"},
      {"requests_total", tmetric::MetricTypeGauge, "", "requests_total"},
      {"seconds", tmetric::MetricTypeGauge, "seconds", "seconds"},
      {"process_seconds", tmetric::MetricTypeGauge, "process_seconds", "process_seconds"},
      {"io_bytes_total", tmetric::MetricTypeSum, "bytes", "io"},
      {"io_bytes_total", tmetric::MetricTypeGauge, "bytes", "io_bytes_total"},
      // The raw unit word is compared, not its symbol.
      {"latency_s", tmetric::MetricTypeGauge, "seconds", "latency_s"},
      {"rate_bytes_per_second", tmetric::MetricTypeGauge, "bytes_per_second", "rate"},
      {"total", tmetric::MetricTypeSum, "", "total"},
      // Nothing is left to name the metric, or an empty unit matched an
      // empty last word: the name stays.
      {"_", tmetric::MetricTypeGauge, "", "_"},
      {"_", tmetric::MetricTypeSum, "", "_"},
      {"_total", tmetric::MetricTypeSum, "", "_total"},
      {"__total", tmetric::MetricTypeSum, "", "__total"},
      {"seconds_", tmetric::MetricTypeGauge, "", "seconds_"},
      {"_seconds", tmetric::MetricTypeGauge, "seconds", "_seconds"},
      {"a__total", tmetric::MetricTypeSum, "", "a_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimPromSuffixes(c.name, c.type, c.unit), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
