/*
 * Maps configuration keys to struct members and checks the decoded result. The field lists nest,
 * from the top-level section through objects and counters down to the metric a counter feeds;
 * `Validate` then checks rules that cross those levels, such as a counter naming an entry of
 * `metrics`. It gathers its findings instead of stopping at the first, in a fixed order: interval,
 * empty counter list, sums by metric name, objects as listed, and nameless objects last.
 */
#include "receiver/windowsperfcountersreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::windowsperfcountersreceiver {

using namespace std::chrono_literals;

cfgmap::FieldList<SumMetric> SumMetric::Fields() {
  return {cfgmap::Field("aggregation", &SumMetric::aggregation).Doc("\"cumulative\" or \"delta\"."),
          cfgmap::Field("monotonic", &SumMetric::monotonic).Doc("Whether the sum only grows.")};
}

cfgmap::FieldList<MetricConfig> MetricConfig::Fields() {
  return {cfgmap::Field("unit", &MetricConfig::unit).Doc("The metric's unit; empty stands for \"1\"."),
          cfgmap::Field("description", &MetricConfig::description).Doc("The metric's description."),
          cfgmap::Field("gauge", &MetricConfig::gauge).Doc("Makes the metric a gauge (a section without keys)."),
          cfgmap::Field("sum", &MetricConfig::sum).Doc("Makes the metric a sum.")};
}

cfgmap::FieldList<MetricRep> MetricRep::Fields() {
  return {cfgmap::Field("metric", &MetricRep::metric).Doc("The name of an entry of `metrics` the counter feeds."),
          cfgmap::Field("attributes", &MetricRep::attributes).Doc("Attributes added to the counter's points.")};
}

// `rep` is squashed, so `metric` and `attributes` are written beside the counter's `name`, not in
// a section of their own.
cfgmap::FieldList<CounterConfig> CounterConfig::Fields() {
  return {cfgmap::Field("name", &CounterConfig::name).Doc("The counter's name within its object."),
          cfgmap::Field(",squash", &CounterConfig::rep, "MetricRep"),
          cfgmap::Field("recreate_query", &CounterConfig::recreate_query)
              .Doc("Whether the counter's query is made again on every scrape.")};
}

cfgmap::FieldList<ObjectConfig> ObjectConfig::Fields() {
  return {cfgmap::Field("object", &ObjectConfig::object).Doc("The performance object's name."),
          cfgmap::Field("instances", &ObjectConfig::instances).Doc("The object's instances to read."),
          cfgmap::Field("aggregation_name", &ObjectConfig::aggregation_name)
              .Doc("The name of the instance that aggregates the others."),
          cfgmap::Field("counters", &ObjectConfig::counters).Doc("The object's counters to read.")};
}

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  // Starts from the shared controller defaults and overrides three values; the other settings
  // follow the shared ones.
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 60s;
  c.initial_delay = 1s;
  c.timeout = {};
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::controller, "ControllerConfig"),
          cfgmap::Field("metrics", &Config::metrics).Doc("The metrics the counters feed, by name."),
          cfgmap::Field("perfcounters", &Config::perfcounters).Doc("The performance objects to read.")};
}

Error Config::Validate() const {
  std::vector<Error> errs;
  if (controller.collection_interval.count() <= 0) {
    errs.push_back(Error::New("collection_interval must be a positive duration"));
  }
  if (perfcounters.empty()) errs.push_back(Error::New("must specify at least one perf counter"));
  for (const auto& [name, m] : metrics) {
    // No flag records whether `sum` was written, so it counts as present once either of its keys
    // differs from the default. `{monotonic: true}` alone therefore counts as a sum and fails for
    // its empty aggregation, while a gauge passes untouched.
    const bool has_sum = !m.sum.aggregation.empty() || m.sum.monotonic;
    if (has_sum && m.sum.aggregation != "cumulative" && m.sum.aggregation != "delta") {
      errs.push_back(Errorf("sum metric {} includes an invalid aggregation", Quote(name)));
    }
  }
  bool missing_object = false;
  for (const ObjectConfig& obj : perfcounters) {
    if (obj.object.empty()) {
      // A nameless object is only noted here, and its other checks are skipped because their
      // messages quote the name.
      missing_object = true;
      continue;
    }
    if (obj.counters.empty()) {
      errs.push_back(Errorf("perf counter for object {} does not specify any counters", Quote(obj.object)));
    }
    for (const CounterConfig& c : obj.counters) {
      // A counter without a metric name is valid. An unknown name is reported once per counter, so
      // two such counters give the same line twice.
      if (!c.rep.metric.empty() && metrics.count(c.rep.metric) == 0) {
        errs.push_back(Errorf("perf counter for object {} includes an undefined metric", Quote(obj.object)));
      }
    }
    for (const std::string& inst : obj.instances) {
      if (inst.empty()) {
        errs.push_back(Errorf("perf counter for object {} includes an empty instance", Quote(obj.object)));
        // One report per object is enough, however many of its instances are empty.
        break;
      }
    }
  }
  if (missing_object) errs.push_back(Error::New("must specify object name for all perf counters"));
  // With nothing gathered the result is no error.
  return Join(errs);
}

}  // namespace quarnel::windowsperfcountersreceiver
