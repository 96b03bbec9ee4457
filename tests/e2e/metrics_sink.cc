/*
 * Keeps the latest number of every gauge, sum and histogram point posted to a loopback OTLP sink.
 * The sink's responder hands each request body to Note, which decodes it and updates the map and
 * the resource list in State. The query methods read the same State under the same mutex and
 * return copies, so a test can poll while the exporter is still posting.
 */
#include "tests/e2e/metrics_sink.h"

#include <algorithm>
#include <mutex>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::e2e {

namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;
using opentelemetry::proto::common::v1::AnyValue;
using opentelemetry::proto::common::v1::KeyValue;

std::string Text(const AnyValue& v) {
  switch (v.value_case()) {
    case AnyValue::kStringValue: return v.string_value();
    case AnyValue::kIntValue: return std::to_string(v.int_value());
    case AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case AnyValue::kDoubleValue: return std::to_string(v.double_value());
    // Arrays, maps, bytes and unset values become protobuf's debug text, which serves to tell
    // points apart rather than to be compared with literals.
    default: return v.ShortDebugString();
  }
}

Attributes Map(const google::protobuf::RepeatedPtrField<KeyValue>& kvs) {
  Attributes out;
  for (const KeyValue& kv : kvs) out[kv.key()] = Text(kv.value());
  return out;
}

// Subset test: an empty `want` is included in everything, which is why the default arguments of
// Last and Names match every point.
bool Includes(const Attributes& have, const Attributes& want) {
  return std::all_of(want.begin(), want.end(), [&](const auto& kv) {
    auto it = have.find(kv.first);
    return it != have.end() && it->second == kv.second;
  });
}

}  // namespace

struct MetricsSink::State {
  mutable std::mutex mu;
  // By metric, attributes and resource.
  std::map<std::tuple<std::string, Attributes, Attributes>, double> last;
  // In order of first sighting: a resource that is seen again keeps its old place.
  std::vector<Attributes> resources;
  std::unique_ptr<OTLPSink> sink;

  void Note(const std::string& body) {
    metricspb::ExportMetricsServiceRequest req;
    // Decoding runs before the lock is taken, and a body that fails to parse changes nothing.
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu);
    for (const auto& rm : req.resource_metrics()) {
      Attributes resource = Map(rm.resource().attributes());
      if (std::find(resources.begin(), resources.end(), resource) == resources.end()) resources.push_back(resource);
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          // Generic because gauges and sums both carry number points. An integer 2 is stored as
          // 2.0, and a point with neither value set reads as 0.
          auto note = [&](const auto& points) {
            for (const auto& p : points) {
              last[{m.name(), Map(p.attributes()), resource}] = p.has_as_int() ? static_cast<double>(p.as_int())
                                                                               : p.as_double();
            }
          };
          if (m.has_gauge()) note(m.gauge().data_points());
          if (m.has_sum()) note(m.sum().data_points());
          if (m.has_histogram()) {
            for (const auto& p : m.histogram().data_points()) {
              // A histogram point is reduced to its count; sum and buckets are dropped. Metrics of
              // other kinds leave no point, though their resource is still listed.
              last[{m.name(), Map(p.attributes()), resource}] = static_cast<double>(p.count());
            }
          }
        }
      }
    }
  }
};

MetricsSink::MetricsSink() : state_(std::make_shared<State>()) {
  // State owns the sink and the sink owns the responder, so a shared pointer captured there would
  // form a cycle and State would never be freed.
  std::weak_ptr<State> weak = state_;
  state_->sink = std::make_unique<OTLPSink>(OTLPSink::Options{.responder =
                                                                  [weak](const SinkRequest& r) {
                                                                    if (auto s = weak.lock()) s->Note(r.body);
                                                                    return SinkReply{};
                                                                  },
                                                              .retain = false});
}

// Destroys the sink on the caller's thread while the mutex and the map still exist. Left to
// State's destructor, this could run inside a responder whose locked pointer was the last one.
MetricsSink::~MetricsSink() { state_->sink.reset(); }

const std::string& MetricsSink::Base() const { return state_->sink->Base(); }

std::vector<SeenPoint> MetricsSink::Points() const {
  std::lock_guard lock(state_->mu);
  std::vector<SeenPoint> out;
  for (const auto& [key, value] : state_->last) {
    out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), value});
  }
  return out;
}

std::optional<double> MetricsSink::Last(const std::string& metric, const Attributes& attributes,
                                        const Attributes& resource) const {
  std::lock_guard lock(state_->mu);
  // The map is sorted by metric, attributes and resource, so among several matches the smallest
  // key wins, not the most recent point.
  for (const auto& [key, value] : state_->last) {
    if (std::get<0>(key) == metric && Includes(std::get<1>(key), attributes) && Includes(std::get<2>(key), resource)) {
      return value;
    }
  }
  return std::nullopt;
}

std::set<std::string> MetricsSink::Names(const Attributes& resource) const {
  std::lock_guard lock(state_->mu);
  std::set<std::string> out;
  for (const auto& [key, value] : state_->last) {
    if (Includes(std::get<2>(key), resource)) out.insert(std::get<0>(key));
  }
  return out;
}

std::vector<Attributes> MetricsSink::Resources() const {
  std::lock_guard lock(state_->mu);
  return state_->resources;
}

std::string MetricsSink::ResourceValue(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  // Walks back from the resource first seen last. With A then B listed, B's value is returned if
  // it has the key, even when A posted again later.
  for (auto it = state_->resources.rbegin(); it != state_->resources.rend(); ++it) {
    if (auto v = it->find(key); v != it->end()) return v->second;
  }
  return "";
}

}  // namespace quarnel::e2e
