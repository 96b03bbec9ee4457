// The data point paths that read and write one field of the point (all but
// `attributes`), over the point a context holds. One parsed path serves
// every kind: the accessor looks at the kind on every call.
//
// Getters yield nothing, without an error, on a point of a kind the field
// does not serve. Setters check in the order the path's row fixes: value
// first (a value of the wrong type fails with "setting a value to nil is not
// supported" or "expects <T> but got <T>", whatever the kind) or kind first.
// A field that several kinds share fails on another kind with "unsupported
// data point type: <T>"; a field of one kind fails like a wrong value
// ("expects tmetric.HistogramDataPoint but got tmetric.NumberDataPoint", or
// the nil text when there is no point). A failed setter changes nothing.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "tsl/contexts/internal/ctxdatapoint/datapoint.h"
#include "tsl/val.h"

namespace quarnel::tsl::ctxdatapoint {

enum class Field {
  StartTimeUnixNano,
  TimeUnixNano,
  StartTime,
  Time,
  ValueDouble,
  ValueInt,
  Exemplars,
  Flags,
  Count,
  Sum,
  BucketCounts,
  ExplicitBounds,
  Scale,
  ZeroCount,
  Positive,
  PositiveOffset,
  PositiveBucketCounts,
  Negative,
  NegativeOffset,
  NegativeBucketCounts,
  QuantileValues,
};

// The field a path's first section names (`positive` and `negative` alone:
// the whole bucket set); nullopt for a name that has no row.
std::optional<Field> FieldByName(std::string_view name);
// The sub-field `offset` or `bucket_counts` of a bucket set field; nullopt
// for any other name.
std::optional<Field> BucketSubField(Field set, std::string_view name);

Result<Val> GetField(Field f, const DataPoint& dp);
Error SetField(Field f, const DataPoint& dp, const Val& v);

// The point's attribute map; nullopt for no point of a supported kind, for
// which the attribute setters fail with UnsupportedPoint.
std::optional<tcommon::Map> AttributesOf(const DataPoint& dp);
// "unsupported data point type: <T>"
Error UnsupportedPoint(const DataPoint& dp);

// The counts list that BucketCounts, PositiveBucketCounts or
// NegativeBucketCounts address, or the kind error of their setter.
Result<tcommon::UInt64Slice> BucketCountsList(Field f, const DataPoint& dp);
// The explicit bounds of a histogram point, or the kind error.
Result<tcommon::Float64Slice> ExplicitBoundsList(const DataPoint& dp);

}  // namespace quarnel::tsl::ctxdatapoint
