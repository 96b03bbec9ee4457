// Identifying attributes of the service's component instances and pipeline
// graph nodes. The same list of text attributes is attached to an instance's
// own telemetry and, hashed, is its node ID in the pipeline graph.
//
// Components and pipelines are given by their text forms: a component ID is
// "type" or "type/name", a pipeline ID "signal" or "signal/name", a signal
// one of "traces", "metrics", "logs", "profiles".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::service::attribute {

inline constexpr std::string_view kComponentKindKey = "tessark.component.kind";
inline constexpr std::string_view kComponentIDKey = "tessark.component.id";
inline constexpr std::string_view kPipelineIDKey = "tessark.pipeline.id";
inline constexpr std::string_view kSignalKey = "tessark.signal";
inline constexpr std::string_view kSignalOutputKey = "tessark.signal.output";

struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// A set of text attributes with distinct keys. It keeps the order it was
// made in; two sets are equal when they hold the same pairs in any order.
class AttributeSet {
 public:
  AttributeSet() = default;
  explicit AttributeSet(std::vector<KeyValue> pairs) : pairs_(std::move(pairs)) {}

  const std::vector<KeyValue>& Pairs() const { return pairs_; }

  friend bool operator==(const AttributeSet& a, const AttributeSet& b);

 private:
  std::vector<KeyValue> pairs_;
};

// The identifying attribute set of one node and its node ID: the 64-bit
// FNV-1a hash of "(" key "|" value ")" over the list, in list order, taken
// as a signed integer.
class Attributes {
 public:
  const AttributeSet& Set() const { return set_; }
  int64_t ID() const { return id_; }

 private:
  explicit Attributes(std::vector<KeyValue> list);

  friend Attributes Receiver(std::string_view, std::string_view);
  friend Attributes Processor(std::string_view, std::string_view);
  friend Attributes Exporter(std::string_view, std::string_view);
  friend Attributes Connector(std::string_view, std::string_view, std::string_view);
  friend Attributes Extension(std::string_view);
  friend Attributes Capabilities(std::string_view);
  friend Attributes Fanout(std::string_view);

  AttributeSet set_;
  int64_t id_ = 0;
};

Attributes Receiver(std::string_view signal, std::string_view component_id);
// The signal is the pipeline's: its ID text up to the first "/".
Attributes Processor(std::string_view pipeline_id, std::string_view component_id);
Attributes Exporter(std::string_view signal, std::string_view component_id);
// exporting_signal: of the pipelines the connector exports from;
// receiving_signal: of the pipelines it feeds.
Attributes Connector(std::string_view exporting_signal, std::string_view receiving_signal,
                     std::string_view component_id);
Attributes Extension(std::string_view component_id);
Attributes Capabilities(std::string_view pipeline_id);
Attributes Fanout(std::string_view pipeline_id);

}  // namespace quarnel::service::attribute
