#include "service/internal/attribute/attribute.h"

#include <algorithm>

#include "internal/hash/fnv.h"

namespace quarnel::service::attribute {
namespace {

void Feed(uint64_t& h, std::string_view bytes) { h = hash::Fnv1a64(h, bytes); }

KeyValue KV(std::string_view key, std::string_view value) { return {std::string(key), std::string(value)}; }

std::vector<KeyValue> Sorted(std::vector<KeyValue> pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const KeyValue& a, const KeyValue& b) { return a.key != b.key ? a.key < b.key : a.value < b.value; });
  return pairs;
}

}  // namespace

bool operator==(const AttributeSet& a, const AttributeSet& b) {
  if (a.pairs_.size() != b.pairs_.size()) return false;
  return Sorted(a.pairs_) == Sorted(b.pairs_);
}

Attributes::Attributes(std::vector<KeyValue> list) {
  uint64_t h = hash::kFnv64Offset;
  for (const KeyValue& kv : list) {
    Feed(h, "(");
    Feed(h, kv.key);
    Feed(h, "|");
    Feed(h, kv.value);
    Feed(h, ")");
  }
  id_ = static_cast<int64_t>(h);  // two's complement
  set_ = AttributeSet(std::move(list));
}

Attributes Receiver(std::string_view signal, std::string_view component_id) {
  return Attributes({KV(kComponentKindKey, "receiver"), KV(kSignalKey, signal), KV(kComponentIDKey, component_id)});
}

Attributes Processor(std::string_view pipeline_id, std::string_view component_id) {
  const std::string_view signal = pipeline_id.substr(0, pipeline_id.find('/'));
  return Attributes({KV(kComponentKindKey, "processor"), KV(kSignalKey, signal), KV(kPipelineIDKey, pipeline_id),
                     KV(kComponentIDKey, component_id)});
}

Attributes Exporter(std::string_view signal, std::string_view component_id) {
  return Attributes({KV(kComponentKindKey, "exporter"), KV(kSignalKey, signal), KV(kComponentIDKey, component_id)});
}

Attributes Connector(std::string_view exporting_signal, std::string_view receiving_signal,
                     std::string_view component_id) {
  return Attributes({KV(kComponentKindKey, "connector"), KV(kSignalKey, exporting_signal),
                     KV(kSignalOutputKey, receiving_signal), KV(kComponentIDKey, component_id)});
}

Attributes Extension(std::string_view component_id) {
  return Attributes({KV(kComponentKindKey, "extension"), KV(kComponentIDKey, component_id)});
}

Attributes Capabilities(std::string_view pipeline_id) {
  return Attributes({KV(kComponentKindKey, "capabilities"), KV(kPipelineIDKey, pipeline_id)});
}

Attributes Fanout(std::string_view pipeline_id) {
  return Attributes({KV(kComponentKindKey, "fanout"), KV(kPipelineIDKey, pipeline_id)});
}

}  // namespace quarnel::service::attribute
