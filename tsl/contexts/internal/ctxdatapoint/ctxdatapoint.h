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
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxdatapoint {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"attributes[\"key\"]", "map value", "an attribute of the point (`attributes` alone: the whole map)"},
    {"start_time_unix_nano", "int", "the start of the point's interval, Unix nanoseconds"},
    {"time_unix_nano", "int", "the point's time, Unix nanoseconds"},
    {"start_time", "time", "the start of the point's interval"},
    {"time", "time", "the point's time"},
    {"value_double", "double", "the value of a floating-point number point"},
    {"value_int", "int", "the value of an integer number point"},
    {"exemplars", "list", "the point's exemplars"},
    {"flags", "int", "the point's flags (FLAG_NONE, FLAG_NO_RECORDED_VALUE)"},
    {"count", "int", "the count of a histogram or summary point"},
    {"sum", "double", "the sum of a histogram or summary point"},
    {"bucket_counts", "list", "the bucket counts of a histogram point"},
    {"explicit_bounds", "list", "the bucket bounds of a histogram point"},
    {"scale", "int", "the scale of an exponential histogram point"},
    {"zero_count", "int", "the zero bucket of an exponential histogram point"},
    {"positive", "map", "the positive buckets of an exponential histogram point"},
    {"positive.offset", "int", "the offset of the positive buckets"},
    {"positive.bucket_counts", "list", "the counts of the positive buckets"},
    {"negative", "map", "the negative buckets of an exponential histogram point"},
    {"negative.offset", "int", "the offset of the negative buckets"},
    {"negative.bucket_counts", "list", "the counts of the negative buckets"},
    {"quantile_values", "list", "the quantiles of a summary point"},
};

// Goes with kDocs into the errors for path names this context does not know.
inline constexpr std::string_view kName = "datapoint";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-datapoint";

// `attributes`: the kind is checked first.
template <class K>
class Attributes final : public GetSetter<K> {
 public:
  explicit Attributes(std::vector<KeyPtr<K>> keys) : keys_(std::move(keys)) {}
  Result<Val> Get(const Context& c, K* t) const override {
    std::optional<tcommon::Map> m = AttributesOf(t->GetDataPoint());
    // A missing or unsupported point reads as an empty value and the keys are not evaluated; Set
    // reports the same case as an error.
    if (!m) return Val();
    if (keys_.empty()) return Val::OfPMap(*m);
    return ctxutil::GetMapValue<K>(c, t, *m, keys_);
  }
  Error Set(const Context& c, K* t, const Val& v) const override {
    std::optional<tcommon::Map> m = AttributesOf(t->GetDataPoint());
    if (!m) return UnsupportedPoint(t->GetDataPoint());
    // Without keys the whole map is the target; `attributes["a"]` has one key and goes on to
    // SetMapValue.
    if (keys_.empty()) return ctxutil::SetMap(*m, v);
    return ctxutil::SetMapValue<K>(c, t, *m, keys_, v);
  }

 private:
  // Empty for `attributes` alone. Filled at construction and only read by the const Get and Set,
  // so one path object can serve many records.
  std::vector<KeyPtr<K>> keys_;
};

// Binds the path by its names alone; the kind of the point is looked at when the getter or setter
// runs. A path accepted here can therefore still fail at Set, for example `scale` on a summary
// point.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  // An absent path has no name or text to report, so the error carries "nil" for both.
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  // Handled before FieldByName, whose table has no entry for it and would make it an unknown name.
  if (name == "attributes") return GetSetterPtr<K>(std::make_shared<const Attributes<K>>(path->Keys()));
  std::optional<Field> f = FieldByName(name);
  if (!f) return ctxerror::New(name, path->String(), kName, kDocs);
  if (*f == Field::Positive || *f == Field::Negative) {
    // Without a next segment f stays Positive or Negative and means the whole bucket set. With
    // one, `positive.offset` turns Field::Positive into Field::PositiveOffset, and an unknown
    // segment is reported under its own name rather than as `positive`.
    if (Path<K>* next = path->Next()) {
      std::optional<Field> sub = BucketSubField(*f, next->Name());
      if (!sub) return ctxerror::New(next->Name(), path->String(), kName, kDocs);
      f = sub;
    }
  }
  // decltype(auto) passes on exactly what GetDataPoint() returns, so a reference is not turned
  // into a copy here.
  return ctxmetric::MakeFieldPath<K>(*f, [](K* t) -> decltype(auto) { return t->GetDataPoint(); });
}

}  // namespace quarnel::tsl::ctxdatapoint
