// The data point paths, for every context whose record offers
// GetDataPoint() (a DataPoint): attributes[...], start_time_unix_nano,
// time_unix_nano, start_time, time, value_double, value_int, exemplars,
// flags, count, sum, bucket_counts, explicit_bounds, scale, zero_count,
// positive[.offset|.bucket_counts], negative[...], quantile_values. One
// bound path serves every point kind (fields.h).
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "tsl/contexts/internal/ctxdatapoint/fields.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/contexts/internal/ctxutil/ctxutil.h"
#include "tsl/parser.h"

namespace quarnel::tsl::ctxdatapoint {

inline constexpr std::string_view kName = "datapoint";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-datapoint";

// `attributes`: the kind is checked first.
template <class K>
class Attributes final : public GetSetter<K> {
 public:
  explicit Attributes(std::vector<KeyPtr<K>> keys) : keys_(std::move(keys)) {}
  Result<Val> Get(const Context& c, K* t) const override {
    std::optional<tcommon::Map> m = AttributesOf(t->GetDataPoint());
    if (!m) return Val();
    if (keys_.empty()) return Val::OfPMap(*m);
    return ctxutil::GetMapValue<K>(c, t, *m, keys_);
  }
  Error Set(const Context& c, K* t, const Val& v) const override {
    std::optional<tcommon::Map> m = AttributesOf(t->GetDataPoint());
    if (!m) return UnsupportedPoint(t->GetDataPoint());
    if (keys_.empty()) return ctxutil::SetMap(*m, v);
    return ctxutil::SetMapValue<K>(c, t, *m, keys_, v);
  }

 private:
  std::vector<KeyPtr<K>> keys_;
};

template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  if (name == "attributes") return GetSetterPtr<K>(std::make_shared<const Attributes<K>>(path->Keys()));
  std::optional<Field> f = FieldByName(name);
  if (!f) return ctxerror::New(name, path->String(), kName, kDocs);
  if (*f == Field::Positive || *f == Field::Negative) {
    if (Path<K>* next = path->Next()) {
      std::optional<Field> sub = BucketSubField(*f, next->Name());
      if (!sub) return ctxerror::New(next->Name(), path->String(), kName, kDocs);
      f = sub;
    }
  }
  return ctxmetric::MakeFieldPath<K>(*f, [](K* t) -> decltype(auto) { return t->GetDataPoint(); });
}

}  // namespace quarnel::tsl::ctxdatapoint
