// An OTLP/HTTP sink that decodes the metrics an exporter posts and keeps
// the last value of every point, for tests of receivers through the agent:
//
//   e2e::MetricsSink sink;                        // exporter endpoint: sink.Base()
//   Eventually([&] { return sink.Last("redis.db.keys", {{"db", "0"}}).has_value(); });
//   EXPECT_EQ(sink.Last("redis.db.keys", {{"db", "0"}}), 2);
//   EXPECT_EQ(sink.ResourceValue("redis.version"), "7.0.15");
//
// A point is told apart by its metric, its attributes and its resource's
// attributes; values are doubles (integer points converted), attribute
// values their text (strings as they are, numbers and flags printed).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quarnel::e2e {

using Attributes = std::map<std::string, std::string>;

struct SeenPoint {
  std::string metric;
  Attributes attributes;
  Attributes resource;
  double value = 0;
};

class MetricsSink {
 public:
  MetricsSink();
  ~MetricsSink();
  MetricsSink(const MetricsSink&) = delete;
  MetricsSink& operator=(const MetricsSink&) = delete;

  // "http://127.0.0.1:<port>"; empty when the server could not start.
  const std::string& Base() const;
  // The last value of every point seen.
  std::vector<SeenPoint> Points() const;
  // The last value of the metric's point whose attributes and resource
  // include the given ones (the first such point when several match).
  std::optional<double> Last(const std::string& metric, const Attributes& attributes = {},
                             const Attributes& resource = {}) const;
  // The names of the metrics seen, under every resource whose attributes
  // include the given ones.
  std::set<std::string> Names(const Attributes& resource = {}) const;
  // The resources seen, each once.
  std::vector<Attributes> Resources() const;
  // The value of a resource attribute of the last resource that had it
  // (empty when none had).
  std::string ResourceValue(const std::string& key) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::e2e
