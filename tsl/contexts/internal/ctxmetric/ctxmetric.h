// The metric paths, for every context whose record offers GetMetric():
// name, description, unit, type, aggregation_temporality, is_monotonic,
// data_points, metadata[...] (fields.h).
#pragma once

#include <memory>
#include <string_view>

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/contexts/internal/ctxmetric/fields.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxmetric {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"name", "string", "the metric's name"},
    {"description", "string", "the metric's description"},
    {"unit", "string", "the metric's unit"},
    {"type", "int", "the kind of metric (METRIC_DATA_TYPE_* symbols; read only)"},
    {"aggregation_temporality", "int", "delta or cumulative, of sums and histograms"},
    {"is_monotonic", "bool", "whether a sum only grows"},
    {"data_points", "list", "the metric's points"},
    {"metadata[\"key\"]", "map value", "an entry of the metric's metadata (`metadata` alone: the whole map)"},
};

inline constexpr std::string_view kName = "metric";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-metric";

// The path of one field: GetField and SetField of the field's namespace
// (metric, data point, exemplar) over the item that I (item: K* -> view)
// takes from the record.
template <class K, class F, class I>
class FieldPath final : public GetSetter<K> {
 public:
  FieldPath(F f, I item) : f_(f), item_(item) {}
  Result<Val> Get(const Context&, K* t) const override { return GetField(f_, item_(t)); }
  Error Set(const Context&, K* t, const Val& v) const override { return SetField(f_, item_(t), v); }

 private:
  F f_;
  I item_;
};

template <class K, class F, class I>
GetSetterPtr<K> MakeFieldPath(F f, I item) {
  return std::make_shared<const FieldPath<K, F, I>>(f, item);
}

template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  if (name == "metadata") {
    return ctxcommon::MapPath<K>([](K* t) { return t->GetMetric().Metadata(); }, path->Keys());
  }
  std::optional<Field> f = FieldByName(name);
  if (!f) return ctxerror::New(name, path->String(), kName, kDocs);
  return MakeFieldPath<K>(*f, [](K* t) { return t->GetMetric(); });
}

}  // namespace quarnel::tsl::ctxmetric
