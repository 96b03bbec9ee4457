/*
 * Reads and writes data point fields for whichever of the four point kinds a DataPoint holds. A
 * path name becomes a Field through FieldByName and, below `positive` or `negative`,
 * BucketSubField; GetField and SetField then switch on that Field and test the point's kind on
 * each call. The two differ on a mismatch: a read gives an empty value, a write gives an error.
 * Points and buckets are views passed by value, so a setter called on a copy still reaches the
 * underlying point.
 */
#include "tsl/contexts/internal/ctxdatapoint/fields.h"

#include <array>
#include <utility>

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxmetric/view_value.h"

namespace quarnel::tsl::ctxdatapoint {

namespace {

using ctxmetric::ViewVal;
using ctxutil::ExpectKind;

using tmetric::ExemplarSlice;
using tmetric::ExponentialHistogramDataPoint;
using tmetric::ExponentialHistogramDataPointBuckets;
using tmetric::HistogramDataPoint;
using tmetric::NumberDataPoint;
using tmetric::SummaryDataPoint;
using tmetric::SummaryDataPointValueAtQuantileSlice;

// Holds only names that can stand first in a path. The offset and count fields of the two bucket
// sets are left to BucketSubField, since `offset` alone is no path. Keep the array size equal to
// the number of rows: a larger size would add entries with an empty name, which an empty path name
// would match.
constexpr std::array<std::pair<std::string_view, Field>, 17> kNames = {{
    {"start_time_unix_nano", Field::StartTimeUnixNano},
    {"time_unix_nano", Field::TimeUnixNano},
    {"start_time", Field::StartTime},
    {"time", Field::Time},
    {"value_double", Field::ValueDouble},
    {"value_int", Field::ValueInt},
    {"exemplars", Field::Exemplars},
    {"flags", Field::Flags},
    {"count", Field::Count},
    {"sum", Field::Sum},
    {"bucket_counts", Field::BucketCounts},
    {"explicit_bounds", Field::ExplicitBounds},
    {"scale", Field::Scale},
    {"zero_count", Field::ZeroCount},
    {"positive", Field::Positive},
    {"negative", Field::Negative},
    {"quantile_values", Field::QuantileValues},
}};

Error Unsupported(const DataPoint& dp) { return Errorf("unsupported data point type: {}", dp.TypeName()); }

// The one-kind check: the point must be a P.
template <class P>
Result<P> ExpectPoint(const DataPoint& dp, const P* p) {
  // p comes from the accessor of dp for kind P and is null when dp holds another kind, so no
  // further test of the kind is needed.
  if (p != nullptr) return *p;
  // An absent point gets its own message, because there is no type name worth comparing with the
  // expected one.
  if (dp.IsNone()) return Error::New("setting a value to nil is not supported");
  return Errorf("expects {} but got {}", ctxmetric::ViewName<P>::kName, dp.TypeName());
}

// Unsigned counts share the signed `ints` storage, and `elem` records how to read them. A count
// above the int64 maximum keeps its bits: 2^64 - 1 is stored as -1 under Num::Uint64. An empty
// slice gives an empty list, not an empty Val.
Val UintList(tcommon::UInt64Slice s) {
  TypedList l;
  l.elem = Num::Uint64;
  l.ints.reserve(static_cast<size_t>(s.Len()));
  for (auto [i, c] : s.All()) l.ints.push_back(static_cast<int64_t>(c));
  return Val::OfTypedList(std::move(l));
}

Val FloatList(tcommon::Float64Slice s) {
  TypedList l;
  l.elem = Num::Float64;
  // Float elements go into `floats`, not `ints`, so `elem` and the filled vector have to agree.
  l.floats.reserve(static_cast<size_t>(s.Len()));
  for (auto [i, f] : s.All()) l.floats.push_back(f);
  return Val::OfTypedList(std::move(l));
}

const ExponentialHistogramDataPoint* Exp(const DataPoint& dp) { return dp.ExponentialHistogram(); }

bool IsPositive(Field f) {
  return f == Field::Positive || f == Field::PositiveOffset || f == Field::PositiveBucketCounts;
}

// Expects one of the six positive or negative fields; any field IsPositive does not list selects
// the negative buckets. The result is a view, which is why SetField can call SetOffset on it
// directly.
ExponentialHistogramDataPointBuckets BucketsOf(Field f, const ExponentialHistogramDataPoint& p) {
  return IsPositive(f) ? p.Positive() : p.Negative();
}

}  // namespace

std::optional<Field> FieldByName(std::string_view name) {
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

// `set` has to be Positive or Negative, as PathGetSetter ensures before calling; anything but
// Positive is treated as negative. With Negative, "offset" gives NegativeOffset, and an unknown
// name gives nullopt for the caller to report.
std::optional<Field> BucketSubField(Field set, std::string_view name) {
  bool pos = set == Field::Positive;
  if (name == "offset") return pos ? Field::PositiveOffset : Field::NegativeOffset;
  if (name == "bucket_counts") return pos ? Field::PositiveBucketCounts : Field::NegativeBucketCounts;
  return std::nullopt;
}

// `out` starts as an empty Val and stays so when the point is absent, unsupported or of a kind
// without the field. Reading a field the point lacks is therefore not an error, and a caller sees
// only the empty value.
Result<Val> GetField(Field f, const DataPoint& dp) {
  Val out;
  switch (f) {
    case Field::StartTimeUnixNano:
      // The unsigned nanoseconds are reinterpreted as int64, so a timestamp of 2^63 or more reads
      // as negative. SetField casts the other way, which makes a value read here write back
      // unchanged.
      dp.Visit([&](auto p) { out = Val::Int(static_cast<int64_t>(uint64_t(p.StartTimestamp()))); });
      return out;
    case Field::TimeUnixNano:
      dp.Visit([&](auto p) { out = Val::Int(static_cast<int64_t>(uint64_t(p.Timestamp()))); });
      return out;
    case Field::StartTime: dp.Visit([&](auto p) { out = ctxcommon::TimeVal(p.StartTimestamp()); }); return out;
    case Field::Time: dp.Visit([&](auto p) { out = ctxcommon::TimeVal(p.Timestamp()); }); return out;
    case Field::Flags:
      dp.Visit([&](auto p) { out = Val::Int(static_cast<int64_t>(p.Flags().AsUint32())); });
      return out;
    case Field::ValueDouble:
      // Only the kind of the point is tested, not whether the number point currently holds a
      // double or an integer.
      if (const NumberDataPoint* p = dp.Number()) return Val::Float(p->DoubleValue());
      return out;
    case Field::ValueInt:
      if (const NumberDataPoint* p = dp.Number()) return Val::Int(p->IntValue());
      return out;
    case Field::Exemplars:
      // Summary points are in none of the three tests and fall through to the empty value.
      if (const NumberDataPoint* p = dp.Number()) return ViewVal(p->Exemplars());
      if (const HistogramDataPoint* p = dp.Histogram()) {
        return ViewVal(p->Exemplars());
      }
      if (const ExponentialHistogramDataPoint* p = Exp(dp)) {
        return ViewVal(p->Exemplars());
      }
      return out;
    case Field::Count:
      if (dp.Number() != nullptr) return out;
      dp.Visit([&](auto p) {
        // Visit instantiates the lambda for all four kinds, so the constexpr test is needed to
        // keep p.Count() from being compiled for number points.
        if constexpr (!std::is_same_v<decltype(p), NumberDataPoint>) out = Val::Int(static_cast<int64_t>(p.Count()));
      });
      return out;
    case Field::Sum:
      // A number point needs no test of its own here: Visit calls the lambda, the constexpr branch
      // drops out and `out` stays empty.
      dp.Visit([&](auto p) {
        if constexpr (!std::is_same_v<decltype(p), NumberDataPoint>) out = Val::Float(p.Sum());
      });
      return out;
    case Field::BucketCounts:
      if (const HistogramDataPoint* p = dp.Histogram()) return UintList(p->BucketCounts());
      return out;
    case Field::ExplicitBounds:
      if (const HistogramDataPoint* p = dp.Histogram()) return FloatList(p->ExplicitBounds());
      return out;
    case Field::Scale:
      if (const ExponentialHistogramDataPoint* p = Exp(dp)) return Val::Int(p->Scale());
      return out;
    case Field::ZeroCount:
      if (const ExponentialHistogramDataPoint* p = Exp(dp)) return Val::Int(static_cast<int64_t>(p->ZeroCount()));
      return out;
    case Field::Positive:
    case Field::Negative:
      if (const ExponentialHistogramDataPoint* p = Exp(dp)) {
        // Gives the bucket set as a view value, the same form that SetField expects back for
        // `positive` and `negative`.
        return ViewVal(BucketsOf(f, *p));
      }
      return out;
    case Field::PositiveOffset:
    case Field::NegativeOffset:
      if (const ExponentialHistogramDataPoint* p = Exp(dp)) return Val::Int(BucketsOf(f, *p).Offset());
      return out;
    case Field::PositiveBucketCounts:
    case Field::NegativeBucketCounts:
      if (const ExponentialHistogramDataPoint* p = Exp(dp)) return UintList(BucketsOf(f, *p).BucketCounts());
      return out;
    case Field::QuantileValues:
      if (const SummaryDataPoint* p = dp.Summary()) {
        return ViewVal(p->QuantileValues());
      }
      return out;
  }
  return out;
}

// Scalar fields and whole bucket sets check the value before the point, so a wrong value type on a
// wrong point reports the value. Exemplars, quantiles, bucket counts and bounds look up the point
// first and leave the value to the list setters. The scalar cases write nothing unless both checks
// pass.
Error SetField(Field f, const DataPoint& dp, const Val& v) {
  switch (f) {
    case Field::StartTimeUnixNano:
    case Field::TimeUnixNano: {
      if (Error e = ExpectKind(v, ValKind::Int, "int64")) return e;
      // A negative integer wraps to a large unsigned timestamp: -1 becomes 2^64 - 1, which
      // GetField reads back as -1.
      tcommon::Timestamp ts(static_cast<uint64_t>(v.AsInt()));
      bool start = f == Field::StartTimeUnixNano;
      // Visit returns false for an absent or unsupported point without calling the lambda, and
      // that result is the only sign that nothing was written.
      if (!dp.Visit([&](auto p) { start ? p.SetStartTimestamp(ts) : p.SetTimestamp(ts); })) return Unsupported(dp);
      return {};
    }
    case Field::StartTime:
    case Field::Time: {
      if (Error e = ExpectKind(v, ValKind::Time, "time")) return e;
      // The time is reduced to Unix nanoseconds, so `time` and `time_unix_nano` set the same
      // stored timestamp.
      tcommon::Timestamp ts(static_cast<uint64_t>(v.AsTime().UnixNano()));
      bool start = f == Field::StartTime;
      if (!dp.Visit([&](auto p) { start ? p.SetStartTimestamp(ts) : p.SetTimestamp(ts); })) return Unsupported(dp);
      return {};
    }
    case Field::Flags: {
      if (Error e = ExpectKind(v, ValKind::Int, "int64")) return e;
      // Keeps only the low 32 bits: 4294967297, which is 2^32 + 1, sets the flags to 1.
      tmetric::DataPointFlags flags(static_cast<uint32_t>(v.AsInt()));
      if (!dp.Visit([&](auto p) { p.SetFlags(flags); })) return Unsupported(dp);
      return {};
    }
    case Field::ValueDouble: {
      if (Error e = ExpectKind(v, ValKind::Float, "float64")) return e;
      Result<NumberDataPoint> p = ExpectPoint(dp, dp.Number());
      if (!p.ok()) return p.error();
      p->SetDoubleValue(v.AsFloat());
      return {};
    }
    case Field::ValueInt: {
      if (Error e = ExpectKind(v, ValKind::Int, "int64")) return e;
      Result<NumberDataPoint> p = ExpectPoint(dp, dp.Number());
      if (!p.ok()) return p.error();
      p->SetIntValue(v.AsInt());
      return {};
    }
    case Field::Exemplars: {
      // A point has one kind, so at most one of the tests below fills `dest`; it stays empty for a
      // summary, absent or unsupported point.
      std::optional<ExemplarSlice> dest;
      if (const NumberDataPoint* p = dp.Number()) dest = p->Exemplars();
      if (const HistogramDataPoint* p = dp.Histogram()) dest = p->Exemplars();
      if (const ExponentialHistogramDataPoint* p = Exp(dp)) dest = p->Exemplars();
      if (!dest) return Unsupported(dp);
      return ctxmetric::SetListValue(*dest, v, tmetric::NewExemplarSlice);
    }
    case Field::Count: {
      if (Error e = ExpectKind(v, ValKind::Int, "int64")) return e;
      // This test has to come before Visit. For a number point Visit would run a lambda that does
      // nothing and still return true, so the write would be lost and success reported.
      if (dp.Number() != nullptr) return Unsupported(dp);
      auto count = static_cast<uint64_t>(v.AsInt());
      bool done = dp.Visit([&](auto p) {
        if constexpr (!std::is_same_v<decltype(p), NumberDataPoint>) p.SetCount(count);
      });
      if (!done) return Unsupported(dp);
      return {};
    }
    case Field::Sum: {
      if (Error e = ExpectKind(v, ValKind::Float, "float64")) return e;
      // As for Count, Visit would return true for a number point although no sum was set.
      if (dp.Number() != nullptr) return Unsupported(dp);
      bool done = dp.Visit([&](auto p) {
        if constexpr (!std::is_same_v<decltype(p), NumberDataPoint>) p.SetSum(v.AsFloat());
      });
      if (!done) return Unsupported(dp);
      return {};
    }
    case Field::Scale:
    case Field::ZeroCount:
    case Field::PositiveOffset:
    case Field::NegativeOffset: {
      if (Error e = ExpectKind(v, ValKind::Int, "int64")) return e;
      Result<ExponentialHistogramDataPoint> p = ExpectPoint(dp, Exp(dp));
      if (!p.ok()) return p.error();
      if (f == Field::Scale) {
        // Going through uint32 keeps the low 32 bits and then restores the sign: -3 stays -3,
        // while 4294967295 becomes -1. A value outside the int32 range is wrapped, not refused.
        p->SetScale(static_cast<int32_t>(static_cast<uint32_t>(v.AsInt())));
      } else if (f == Field::ZeroCount) {
        p->SetZeroCount(static_cast<uint64_t>(v.AsInt()));
      } else {
        // BucketsOf picks the side from f, and the offset wraps to 32 bits in the same way as the
        // scale.
        BucketsOf(f, *p).SetOffset(static_cast<int32_t>(static_cast<uint32_t>(v.AsInt())));
      }
      return {};
    }
    case Field::Positive:
    case Field::Negative: {
      // The value must itself be a bucket-set view, such as one read from `positive`; it may be
      // copied to either side, since both sides have the same type.
      Result<ExponentialHistogramDataPointBuckets> src = ctxmetric::ExpectView<ExponentialHistogramDataPointBuckets>(v);
      if (!src.ok()) return src.error();
      Result<ExponentialHistogramDataPoint> p = ExpectPoint(dp, Exp(dp));
      if (!p.ok()) return p.error();
      src->CopyTo(BucketsOf(f, *p));
      return {};
    }
    case Field::QuantileValues: {
      Result<SummaryDataPoint> p = ExpectPoint(dp, dp.Summary());
      if (!p.ok()) return p.error();
      return ctxmetric::SetListValue(p->QuantileValues(), v, tmetric::NewSummaryDataPointValueAtQuantileSlice);
    }
    case Field::BucketCounts:
    case Field::PositiveBucketCounts:
    case Field::NegativeBucketCounts: {
      // BucketCountsList chooses the point kind as well as the slice: `bucket_counts` needs a
      // histogram, the other two an exponential histogram. Its error is passed on before v is
      // looked at.
      Result<tcommon::UInt64Slice> l = BucketCountsList(f, dp);
      if (!l.ok()) return l.error();
      return ctxutil::SetCommonIntSliceValues(*l, v);
    }
    case Field::ExplicitBounds: {
      Result<tcommon::Float64Slice> l = ExplicitBoundsList(dp);
      if (!l.ok()) return l.error();
      return ctxutil::SetCommonTypedSliceValues(*l, v);
    }
  }
  return {};
}

// nullopt means there is no point of a supported kind, which differs from a point whose map is
// empty. Attributes turns it into an empty value on Get and into UnsupportedPoint on Set.
std::optional<tcommon::Map> AttributesOf(const DataPoint& dp) {
  std::optional<tcommon::Map> m;
  dp.Visit([&](auto p) { m = p.Attributes(); });
  return m;
}

// Gives callers outside this file the message of the local Unsupported, so attribute errors read
// like those of SetField.
Error UnsupportedPoint(const DataPoint& dp) { return Unsupported(dp); }

// Any field other than BucketCounts is taken to be one of the two exponential histogram counts.
// The slice returned is the destination that SetField writes through.
Result<tcommon::UInt64Slice> BucketCountsList(Field f, const DataPoint& dp) {
  if (f == Field::BucketCounts) {
    Result<HistogramDataPoint> p = ExpectPoint(dp, dp.Histogram());
    if (!p.ok()) return p.error();
    return p->BucketCounts();
  }
  Result<ExponentialHistogramDataPoint> p = ExpectPoint(dp, Exp(dp));
  if (!p.ok()) return p.error();
  return BucketsOf(f, *p).BucketCounts();
}

// Plain histograms alone are accepted; on an exponential histogram ExpectPoint gives the "expects
// ... but got ..." error.
Result<tcommon::Float64Slice> ExplicitBoundsList(const DataPoint& dp) {
  Result<HistogramDataPoint> p = ExpectPoint(dp, dp.Histogram());
  if (!p.ok()) return p.error();
  return p->ExplicitBounds();
}

}  // namespace quarnel::tsl::ctxdatapoint
