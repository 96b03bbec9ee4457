/*
 * Turns an Azure JSON document with a records array into a batch of gauge metrics, in two passes.
 * The first walks the body once: each record is read into a table of slots, its fields are checked
 * for type, and a closure holding the decoded values is queued. The second runs the closures in
 * record order, and these append resources, attributes and gauges to the batch. A decoding error
 * thus returns before anything is appended, while an error from a closure is logged and costs that
 * record alone. The closures hold views into the parser's buffer and the padded body, so both must
 * live until the last closure has run.
 */
#include "pkg/translator/azure/metrics.h"

#include <cmath>
#include <functional>
#include <optional>

#include "internal/base/kept.h"
#include "pkg/translator/azure/azure.h"
#include "pkg/translator/azure/json.h"
#include "pkg/translator/azure/timestamp.h"

namespace quarnel::azure {

namespace od = simdjson::ondemand;

namespace {

// The order is relied on twice: each entry indexes its name in kMKeys, and kMTotal to kMAverage
// must stay adjacent and in this order, since Resource reads them as kMTotal + i and pairs them
// with its suffixes. kMKeyCount stays last, as it sizes the tables.
enum MetricKey {
  kMType,
  kMTime,
  kMResourceID,
  kMMetricName,
  kMTimeGrain,
  kMTotal,
  kMCount,
  kMMinimum,
  kMMaximum,
  kMAverage,
  kMAppRoleInstance,
  kMAppRoleName,
  kMAppVersion,
  kMSDKVersion,
  kMClientCountry,
  kMClientOS,
  kMProperties,
  kMName,
  kMSum,
  kMMin,
  kMMax,
  kMItemCount,
  kMKeyCount
};

// Spelled as error messages show them; matching ignores ASCII case, so no two names may differ by
// case alone.
constexpr std::string_view kMKeys[kMKeyCount] = {"Type",
                                                 "time",
                                                 "resourceId",
                                                 "metricName",
                                                 "timeGrain",
                                                 "total",
                                                 "count",
                                                 "minimum",
                                                 "maximum",
                                                 "average",
                                                 "AppRoleInstance",
                                                 "AppRoleName",
                                                 "AppVersion",
                                                 "SDKVersion",
                                                 "ClientCountryOrRegion",
                                                 "ClientOS",
                                                 "Properties",
                                                 "Name",
                                                 "Sum",
                                                 "Min",
                                                 "Max",
                                                 "ItemCount"};

// One key's value as read: its JSON type, a string's text, a number's value,
// an object's JSON text.
struct MetricSlot {
  // Tells a field that was read from one that was not: an unread slot also has the type null.
  bool present = false;
  od::json_type type = od::json_type::null;
  std::string_view text;
  double number = 0;
};

// Holds views, not copies: the texts are usable while the parser and the body they were read from
// are.
struct MetricRecord {
  MetricSlot slots[kMKeyCount];
  const MetricSlot& operator[](MetricKey k) const { return slots[k]; }
};

// Fills r in one forward pass, as the on-demand reader hands out values in document order. Types
// are recorded here and judged later by MetricText and MetricNumber, so a wrongly typed field
// fails the record when the translation that uses it asks for it.
Error ReadRecord(od::value item, MetricRecord& r) {
  od::object obj;
  if (auto err = item.get_object().get(obj)) return JsonError(err);
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return JsonError(err);
    int which = -1;
    for (int i = 0; i < kMKeyCount && which < 0; ++i) {
      if (EqualFoldAscii(kMKeys[i], key)) which = i;
    }
    // The value of an unknown key is left unread; the walk skips it.
    if (which < 0) continue;
    od::value v;
    if (auto err = field.value().get(v)) return JsonError(err);
    MetricSlot& s = r.slots[which];
    // A repeated key replaces the earlier value entirely: "total": 5 followed by "Total": null
    // leaves a null slot with no stale 5 in it.
    s = MetricSlot{};
    s.present = true;
    if (auto err = v.type().get(s.type)) return JsonError(err);
    switch (s.type) {
      case od::json_type::string:
        if (auto err = v.get_string().get(s.text)) return JsonError(err);
        break;
      case od::json_type::number:
        if (auto err = v.get_double().get(s.number)) return JsonError(err);
        break;
      case od::json_type::object:
      case od::json_type::array:
        // Nested values are kept as their JSON text, because the walk moves past them; App parses
        // the text of Properties again.
        if (auto err = RawJson(v).get(s.text)) return JsonError(err);
        break;
      default: break;  // a boolean is kept as its type; null is absence
    }
  }
  return {};
}

// A text field: a string or null, else the record does not decode.
Error MetricText(const MetricSlot& s, std::string_view key, std::string_view& out) {
  // Absent, null and "" all come out as an empty text, so callers cannot tell them apart.
  out = {};
  if (!s.present || s.type == od::json_type::null) return {};
  if (s.type != od::json_type::string) return Errorf("json: cannot read {} of a metric record as a text", Quote(key));
  out = s.text;
  return {};
}

// A number field: a number or null (absent), else the record does not decode.
Error MetricNumber(const MetricSlot& s, std::string_view key, std::optional<double>& out) {
  // Unlike a text, an absent number stays distinct from a given 0, which lets Resource leave out
  // gauges that have no value.
  out.reset();
  if (!s.present || s.type == od::json_type::null) return {};
  if (s.type != od::json_type::number) return Errorf("json: cannot read {} of a metric record as a number", Quote(key));
  out = s.number;
  return {};
}

// Changes A to Z alone; other bytes, those of UTF-8 sequences included, stay as they are.
std::string LowerName(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Replaces spaces and nothing else; case is left to AppendGauge. "CPU Time" becomes "CPU_Time"
// here and, with the suffix "_Total", ends as "cpu_time_total".
std::string BaseName(std::string_view name) {
  std::string base(name);
  for (char& c : base) {
    if (c == ' ') c = '_';
  }
  return base;
}

// Adds one metric with a single data point. Lowering the name here covers the suffix as well.
void AppendGauge(const tmetric::MetricSlice& metrics, std::string name, double value, int64_t ts) {
  tmetric::Metric m = metrics.AppendEmpty();
  m.SetName(LowerName(std::move(name)));
  tmetric::NumberDataPoint p = m.SetEmptyGauge().DataPoints().AppendEmpty();
  p.SetTimestamp(tcommon::Timestamp(static_cast<uint64_t>(ts)));
  // The point covers the minute that ends at ts: 60'000'000'000 nanoseconds, the length of the
  // PT1M grain that Resource requires.
  p.SetStartTimestamp(tcommon::Timestamp(static_cast<uint64_t>(ts - 60'000'000'000)));
  p.SetDoubleValue(value);
}

// Decodes records for one call of UnmarshalMetrics. Resource and App check a record at once and
// leave the appending in pending. Those closures capture this, so the object must stay in place
// and outlive them, as must the unmarshaler and batch it refers to.
struct Translation {
  const ResourceMetricsUnmarshaler& u;
  const tmetric::Metrics& batch;

  // The failure is logged here with the offending text and also returned, so that the caller can
  // drop the record's metrics.
  Result<int64_t> Time(std::string_view time) const {
    Result<int64_t> ts = AsTimestamp(time, u.time_formats);
    if (!ts.ok()) u.logger.Warn("Invalid Timestamp", {{"time", std::string(time)}});
    return ts;
  }

  void ResourceID(const tcommon::Map& attrs, std::string_view id) const {
    if (!id.empty()) {
      attrs.PutStr("azure.resource.id", id);
    } else {
      u.logger.Warn("No ResourceID Set on Metrics!");
    }
  }

  Error Resource(const MetricRecord& r) const {
    std::string_view time, resource_id, metric_name, grain;
    // In kMKeys order: total, count, minimum, maximum, average.
    std::optional<double> values[5];
    if (Error err = MetricText(r[kMTime], "time", time)) return err;
    if (Error err = MetricText(r[kMResourceID], "resourceId", resource_id)) return err;
    if (Error err = MetricText(r[kMMetricName], "metricName", metric_name)) return err;
    if (Error err = MetricText(r[kMTimeGrain], "timeGrain", grain)) return err;
    for (int i = 0; i < 5; ++i) {
      if (Error err = MetricNumber(r[static_cast<MetricKey>(kMTotal + i)], kMKeys[kMTotal + i], values[i])) return err;
    }
    // Captures by copy, since r and these locals are gone when the closure runs; the copied views
    // still point into the parser's buffer.
    pending = [=, this]() -> Error {
      // The resource is appended before time and grain are looked at, so a record turned away
      // below still leaves its resource, without metrics, in the batch.
      tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
      tcommon::Map attrs = rm.Resource().Attributes();
      attrs.PutStr("telemetry.sdk.name", kMetricsSdkName);
      attrs.PutStr("telemetry.sdk.language", kSdkLanguage);
      attrs.PutStr("telemetry.sdk.version", u.version);
      attrs.PutStr("cloud.provider", "azure");
      tmetric::MetricSlice metrics = rm.ScopeMetrics().AppendEmpty().Metrics();
      ResourceID(attrs, resource_id);
      Result<int64_t> ts = Time(time);
      if (!ts.ok()) return ts.error();
      // An exact match, so an absent grain is turned away too. This is a warning and not an error:
      // the closure reports success.
      if (grain != "PT1M") {
        u.logger.Warn("Unhandled Time Grain", {{"timegrain", std::string(grain)}});
        return {};
      }
      const std::string base = BaseName(metric_name);
      if (u.aggregation == "average") {
        if (!values[0] || !values[1]) {
          u.logger.Warn("Metric record is missing total or count; skipping average",
                        {{"metricName", std::string(metric_name)}});
          return {};
        }
        metrics.EnsureCapacity(1);
        // A total of 30 over a count of 4 gives one gauge of 7.5 under the plain name, without a
        // suffix.
        AppendGauge(metrics, base, *values[0] / *values[1], *ts);
        return {};
      }
      static constexpr std::string_view kSuffixes[5] = {"_Total", "_Count", "_Minimum", "_Maximum", "_Average"};
      metrics.EnsureCapacity(5);
      for (int i = 0; i < 5; ++i) {
        // A value missing from the record yields no gauge; five is the upper bound.
        if (values[i]) AppendGauge(metrics, base + std::string(kSuffixes[i]), *values[i], *ts);
      }
      return {};
    };
    return {};
  }

  Error App(const MetricRecord& r) const {
    std::string_view texts[8];
    // The closure below addresses texts by position in this list: 0 is the time, 1 the resource
    // ID, 2 to 7 the attributes.
    constexpr MetricKey kTextKeys[8] = {kMTime,       kMResourceID, kMAppRoleInstance, kMAppRoleName,
                                        kMAppVersion, kMSDKVersion, kMClientCountry,   kMClientOS};
    for (int i = 0; i < 8; ++i) {
      if (Error err = MetricText(r[kTextKeys[i]], kMKeys[kTextKeys[i]], texts[i])) return err;
    }
    std::string_view name;
    if (Error err = MetricText(r[kMName], "Name", name)) return err;
    std::optional<double> nums[4];
    constexpr MetricKey kNumKeys[4] = {kMSum, kMItemCount, kMMin, kMMax};
    for (int i = 0; i < 4; ++i) {
      if (Error err = MetricNumber(r[kNumKeys[i]], kMKeys[kNumKeys[i]], nums[i])) return err;
    }
    std::vector<std::pair<std::string, std::string>> properties;
    const MetricSlot& props = r[kMProperties];
    if (props.present && props.type != od::json_type::null) {
      if (props.type != od::json_type::object) return Errorf("json: cannot read \"Properties\" as an object");
      // A parser of its own: the one in UnmarshalMetrics is still walking the records, and
      // starting another document on it would break that walk.
      thread_local Kept<od::parser> kept_parser;
      auto parser = kept_parser.Take();
      // The reader needs padding behind its input, so the text is copied into a padded buffer.
      simdjson::padded_string padded(props.text);
      od::document doc;
      if (auto err = parser->iterate(padded).get(doc)) return JsonError(err);
      od::object obj;
      if (auto err = doc.get_object().get(obj)) return JsonError(err);
      for (auto field : obj) {
        std::string_view k, v;
        if (auto err = field.unescaped_key().get(k)) return JsonError(err);
        // Each property must be a string: {"a": 1} makes App fail, and with it the whole event.
        if (auto err = field.value().get_string().get(v)) return JsonError(err);
        // Copied into strings, because the padded buffer and this parser's hold on the text end
        // before the closure runs.
        properties.emplace_back(k, v);
      }
    }
    pending = [=, this, properties = std::move(properties)]() -> Error {
      tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
      tcommon::Map attrs = rm.Resource().Attributes();
      // An absent text still puts its attribute, with an empty value; the resource ID alone is
      // left out when empty.
      attrs.PutStr("telemetry.sdk.version", texts[5]);
      attrs.PutStr("cloud.provider", "azure");
      attrs.PutStr("cloud.region", texts[6]);
      attrs.PutStr("service.instance.id", texts[2]);
      attrs.PutStr("service.name", texts[3]);
      attrs.PutStr("service.version", texts[4]);
      attrs.PutStr("os.name", texts[7]);
      ResourceID(attrs, texts[1]);
      for (const auto& [k, v] : properties) attrs.PutStr(k, v);
      tmetric::MetricSlice metrics = rm.ScopeMetrics().AppendEmpty().Metrics();
      Result<int64_t> ts = Time(texts[0]);
      if (!ts.ok()) return ts.error();
      const std::string base = BaseName(name);
      // Missing numbers count as 0 here, so without "average" four gauges are written for each
      // record, where Resource skips absent values.
      const double sum = nums[0].value_or(0), count = nums[1].value_or(0);
      if (u.aggregation == "average") {
        metrics.EnsureCapacity(1);
        AppendGauge(metrics, base, sum / count, *ts);
        return {};
      }
      metrics.EnsureCapacity(4);
      AppendGauge(metrics, base + "_Total", sum, *ts);
      AppendGauge(metrics, base + "_Count", count, *ts);
      AppendGauge(metrics, base + "_Minimum", nums[2].value_or(0), *ts);
      AppendGauge(metrics, base + "_Maximum", nums[3].value_or(0), *ts);
      return {};
    };
    return {};
  }

  // Set by a successful Resource or App and moved out by the caller before the next record
  // overwrites it; mutable because both methods are const.
  mutable std::function<Error()> pending;
};

}  // namespace

Result<tmetric::Metrics> ResourceMetricsUnmarshaler::UnmarshalMetrics(std::string_view body) const {
  thread_local Kept<od::parser> kept_parser;
  auto parser = kept_parser.Take();
  simdjson::padded_string padded(body);
  tmetric::Metrics batch = tmetric::NewMetrics();
  Translation t{*this, batch, {}};
  std::vector<std::function<Error()>> appenders;
  // Every record decodes before any is translated: one that does not fails the event.
  Error err = [&]() -> Error {
    // An empty body is a valid event without records; the reader would report it as an error.
    if (body.empty()) return {};
    od::document doc;
    if (auto e = parser->iterate(padded).get(doc)) return JsonError(e);
    od::object top;
    if (auto e = doc.get_object().get(top)) return JsonError(e);
    for (auto field : top) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return JsonError(e);
      if (!EqualFoldAscii(key, "records")) continue;
      od::value v;
      if (auto e = field.value().get(v)) return JsonError(e);
      bool null = false;
      if (auto e = v.is_null().get(null)) return JsonError(e);
      // A null "records" counts as absent. Should the key occur again, its records are added to
      // those already queued.
      if (null) continue;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonError(e);
      for (auto item : arr) {
        od::value iv;
        if (auto e = item.get(iv)) return JsonError(e);
        MetricRecord r;
        if (Error e = ReadRecord(iv, r)) return e;
        std::string_view type;
        if (Error e = MetricText(r[kMType], "Type", type)) return e;
        // The value is compared exactly, unlike the keys: a missing type or "appmetrics" goes to
        // Resource.
        if (Error e = type == "AppMetrics" ? t.App(r) : t.Resource(r)) return e;
        appenders.push_back(std::move(t.pending));
      }
    }
    return {};
  }();
  if (err) return err;
  for (const auto& append : appenders) {
    // The closures fail on an unreadable timestamp; the remaining records are still appended and
    // the call succeeds.
    if (Error e = append()) logger.Warn("Failed to append metric", {ErrorField(e)});
  }
  return batch;
}

}  // namespace quarnel::azure
