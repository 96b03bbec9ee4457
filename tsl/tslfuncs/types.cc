/*
 * Implements the part of the converters that does not depend on the context type: each function
 * takes an already evaluated value and returns the result or an error. The factories in the header
 * fetch the argument, call one of these functions and pass on what it returns. Telemetry lists
 * arrive as type-erased records, so a table keyed by type name finds their length, for the list
 * test and the length function alike. The shared state is two static tables, built on first use
 * and read-only afterwards.
 */
#include "tsl/tslfuncs/types.h"

#include <cmath>
#include <cstring>
#include <map>

#include "tdata/tlog/views.gen.h"
#include "tdata/tmetric/views.gen.h"
#include "tdata/ttrace/views.gen.h"

namespace quarnel::tsl::tslfuncs {

namespace {

// The typed lists of the telemetry data that count as lists, by the name
// their values carry, with their length.
using ListLen = int (*)(const void* orig);

// Rebuilds a View over the erased pointer to count its elements. orig must point at the very type
// that View wraps, since the static_cast checks nothing; the lookup by name in TelemetryLists is
// what pairs the two.
template <class View>
int RecordListLen(const void* orig) {
  using Orig = decltype(View().GetOrig());
  return View(static_cast<Orig>(const_cast<void*>(orig)), nullptr).Len();
}

// Keys must equal what RecordType() returns, character for character: a list type without an entry
// makes IsListValue answer false and LenOf fail.
const std::map<std::string_view, ListLen>& TelemetryLists() {
  static const std::map<std::string_view, ListLen> kLists = {
      {"tlog.ResourceLogsSlice", RecordListLen<tlog::ResourceLogsSlice>},
      {"tlog.ScopeLogsSlice", RecordListLen<tlog::ScopeLogsSlice>},
      {"tlog.LogRecordSlice", RecordListLen<tlog::LogRecordSlice>},
      {"tmetric.ResourceMetricsSlice", RecordListLen<tmetric::ResourceMetricsSlice>},
      {"tmetric.ScopeMetricsSlice", RecordListLen<tmetric::ScopeMetricsSlice>},
      {"tmetric.MetricSlice", RecordListLen<tmetric::MetricSlice>},
      {"tmetric.NumberDataPointSlice", RecordListLen<tmetric::NumberDataPointSlice>},
      {"tmetric.HistogramDataPointSlice", RecordListLen<tmetric::HistogramDataPointSlice>},
      {"tmetric.ExponentialHistogramDataPointSlice", RecordListLen<tmetric::ExponentialHistogramDataPointSlice>},
      {"tmetric.SummaryDataPointSlice", RecordListLen<tmetric::SummaryDataPointSlice>},
      {"tmetric.SummaryDataPointValueAtQuantileSlice", RecordListLen<tmetric::SummaryDataPointValueAtQuantileSlice>},
      {"tmetric.ExemplarSlice", RecordListLen<tmetric::ExemplarSlice>},
      {"ttrace.ResourceSpansSlice", RecordListLen<ttrace::ResourceSpansSlice>},
      {"ttrace.ScopeSpansSlice", RecordListLen<ttrace::ScopeSpansSlice>},
      {"ttrace.SpanSlice", RecordListLen<ttrace::SpanSlice>},
      {"ttrace.SpanEventSlice", RecordListLen<ttrace::SpanEventSlice>},
      {"ttrace.SpanLinkSlice", RecordListLen<ttrace::SpanLinkSlice>},
  };
  return kLists;
}

// The length of a telemetry list value; nullopt for any other record.
std::optional<int> TelemetryListLen(const Val& v) {
  if (v.Kind() != ValKind::Record) return std::nullopt;
  auto it = TelemetryLists().find(v.RecordType());
  if (it == TelemetryLists().end()) return std::nullopt;
  // Tested after the lookup, so a listed type without data is a list of length 0, while an
  // unlisted type stays nullopt either way. It also keeps null away from RecordListLen.
  if (v.RecordOrig() == nullptr) return 0;
  return it->second(v.RecordOrig());
}

// The doubled braces are format escapes; the message reads interface {}.
Error LenUnsupported(const Val& v) {
  return Errorf(
      "Len: unsupported target type {}. target must be a string, []interface {{}}, map[string]interface {{}}, "
      "tcommon.Map, tcommon.Slice, tcommon.Value (of type Str, Map or Slice), or one of the supported list types of "
      "the log, metric or trace data",
      v.TypeName());
}

// A double as messages print it: the shortest form, NaN, +Inf, -Inf.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return Val::Float(f).String();
}

}  // namespace

// The tables never change once built, so callers may keep the reference. An unlisted kind ends in
// Misuse, which must not return, as the next step dereferences the iterator.
const std::vector<ParamSpec>& TargetParams(std::string_view kind) {
  static const std::map<std::string, std::vector<ParamSpec>, std::less<>> kTables = [] {
    std::map<std::string, std::vector<ParamSpec>, std::less<>> m;
    for (const char* k : {"Getter", "StringGetter", "StringLikeGetter", "IntGetter", "IntLikeGetter", "FloatGetter",
                          "FloatLikeGetter", "BoolGetter", "BoolLikeGetter", "PMapGetter", "PSliceGetter"}) {
      m[k] = {{"Target", k}};
    }
    return m;
  }();
  auto it = kTables.find(kind);
  if (it == kTables.end()) Misuse("no one-parameter table of kind " + std::string(kind));
  return it->second;
}

Val OptionalBool(const std::optional<bool>& b) { return b ? Val::Bool(*b) : Val(); }
Val OptionalDouble(const std::optional<double>& f) { return f ? Val::Float(*f) : Val(); }
Val OptionalText(const std::optional<Text>& s) { return s ? s->v : Val(); }

// Only doubles, plain or inside a tcommon::Value, get the range check; other kinds leave f empty
// and are judged by CoerceIntLike alone. The upper bound is strict because 2^63 - 1 has no double
// of its own and rounds to 2^63: 9223372036854775808.0 is refused, -9223372036854775808.0 passes,
// and 2.5 goes on to become 2.
Result<Val> IntOfValue(const Val& v) {
  std::optional<double> f;
  if (v.Kind() == ValKind::Float) f = v.AsFloat();
  if (v.Kind() == ValKind::PValue && v.AsPValue().Type() == tcommon::ValueType::Double) f = v.AsPValue().Double();
  // [-2^63, 2^63) holds every double that truncates into int64; NaN fails
  // both comparisons.
  if (f && !(*f >= -9223372036854775808.0 && *f < 9223372036854775808.0)) {
    return Errorf("Int: cannot convert {} to int64", FloatText(*f));
  }
  Result<std::optional<int64_t>> r = CoerceIntLike(v);
  if (!r.ok()) return r.error();
  // An empty optional stays null instead of turning into 0.
  return *r ? Val::Int(**r) : Val();
}

Result<Val> TypeTestResult(const Error& err) {
  if (!err) return Val::Bool(true);
  // The cast sees only the outermost error, so a TypeError wrapped in another error is passed on,
  // not answered with false.
  if (dynamic_cast<const TypeError*>(err.get()) != nullptr) return Val::Bool(false);
  return err;
}

// Bytes are no list here although LenOf measures them; null falls to the default.
bool IsListValue(const Val& v) {
  switch (v.Kind()) {
    case ValKind::PSlice:
    case ValKind::List:
    case ValKind::TypedList: return true;
    case ValKind::PValue: return v.AsPValue().Type() == tcommon::ValueType::Slice;
    case ValKind::Record: return TelemetryListLen(v).has_value();
    default: return false;
  }
}

// Zero numbers, false and containers behind a null pointer count as empty. By float comparison
// -0.0 is empty and NaN is not.
bool IsEmptyValue(const Val& v) {
  switch (v.Kind()) {
    case ValKind::Nil: return true;
    case ValKind::PValue: return v.AsPValue().Type() == tcommon::ValueType::Empty;
    case ValKind::PMap: return v.AsPMap().Len() == 0;
    case ValKind::PSlice: return v.AsPSlice().Len() == 0;
    case ValKind::Map: return v.AsMap() == nullptr || v.AsMap()->empty();
    case ValKind::List: return v.AsList() == nullptr || v.AsList()->empty();
    case ValKind::TypedList: return v.AsTypedList().size() == 0;
    case ValKind::Bytes: return v.AsBytes().empty();
    case ValKind::Str: return v.AsStr().empty();
    case ValKind::Int: return v.AsInt() == 0;
    case ValKind::Float: return v.AsFloat() == 0.0;
    case ValKind::Bool: return !v.AsBool();
    case ValKind::Narrow: return v.NumKind() == Num::Float32 ? v.AsFloat() == 0.0 : v.AsUint() == 0;
    case ValKind::Duration: return v.AsDuration().nanos == 0;
    case ValKind::Time: {
      Time t = v.AsTime();
      return t.sec == 0 && t.nsec == 0 && t.offset == 0;
    }
    case ValKind::TraceID: return v.AsTraceID().IsEmpty();
    case ValKind::SpanID: return v.AsSpanID().IsEmpty();
    case ValKind::Record: return v.RecordOrig() == nullptr;
    case ValKind::Other: return false;
  }
  return false;
}

// Text is measured in bytes, so "héllo" gives 6, its é taking two. Null is an error, whereas a Map
// or List value holding a null pointer has length 0.
Result<Val> LenOf(const Val& v) {
  switch (v.Kind()) {
    case ValKind::PValue: {
      tcommon::Value pv = v.AsPValue();
      switch (pv.Type()) {
        case tcommon::ValueType::Str: return Val::Int(static_cast<int64_t>(pv.Str().size()));
        case tcommon::ValueType::Map: return Val::Int(pv.Map().Len());
        case tcommon::ValueType::Slice: return Val::Int(pv.Slice().Len());
        default: return LenUnsupported(v);
      }
    }
    case ValKind::PMap: return Val::Int(v.AsPMap().Len());
    case ValKind::PSlice: return Val::Int(v.AsPSlice().Len());
    case ValKind::Str: return Val::Int(static_cast<int64_t>(v.AsStr().size()));
    case ValKind::List: return Val::Int(v.AsList() == nullptr ? 0 : static_cast<int64_t>(v.AsList()->size()));
    case ValKind::Map: return Val::Int(v.AsMap() == nullptr ? 0 : static_cast<int64_t>(v.AsMap()->size()));
    case ValKind::TypedList: return Val::Int(static_cast<int64_t>(v.AsTypedList().size()));
    case ValKind::Bytes: return Val::Int(static_cast<int64_t>(v.AsBytes().size()));
    case ValKind::Record:
      if (std::optional<int> n = TelemetryListLen(v)) return Val::Int(*n);
      return LenUnsupported(v);
    default: return LenUnsupported(v);
  }
}

// Unlike in the conversions, null is an error here. NaN is not <= 0, so it passes the check and
// comes out as NaN; -0.0 is refused like 0.
Result<Val> LogOf(const std::optional<double>& f) {
  if (!f) return Error::New("invalid input: <nil>");
  if (*f <= 0) return Errorf("invalid input: expected number greater than zero but got {}", FloatText(*f));
  return Val::Float(std::log(*f));
}

}  // namespace quarnel::tsl::tslfuncs
