// Parts of the translator shared by its files: the typed handling of the
// known categories and the property names of the body fallback.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "pkg/translator/azure/json.h"
#include "tdata/tcommon/held_text.h"
#include "tdata/tcommon/value.h"
#include "tdata/tlog/logs.h"

namespace quarnel::azurelogs {

// As m.PutEmpty (PutStr, PutInt, PutDouble, PutBool) for a key of static
// storage (a literal): a new pair's key points at it instead of a copy.
inline tcommon::Value PutLiteralEmpty(const tcommon::Map& m, std::string_view key) {
  for (const tdata::KeyValue& kv : *m.GetOrig()) {
    const std::string_view k = kv.Key;
    // Most keys differ in length or in their last byte (their first is
    // often the same: "azure.", "http."...).
    if (k.size() == key.size() && (key.empty() || k.back() == key.back()) && k == key) return m.PutEmpty(key);
  }
  return tcommon::AppendEmptyHeldKey(m, key);
}
// A text of the held document is pointed at (azure::SetText).
inline void PutLiteralStr(const tcommon::Map& m, std::string_view key, std::string_view v) {
  azure::SetText(PutLiteralEmpty(m, key), v);
}
inline void PutLiteralInt(const tcommon::Map& m, std::string_view key, int64_t v) { PutLiteralEmpty(m, key).SetInt(v); }
inline void PutLiteralDouble(const tcommon::Map& m, std::string_view key, double v) {
  PutLiteralEmpty(m, key).SetDouble(v);
}
inline tcommon::Slice PutLiteralEmptySlice(const tcommon::Map& m, std::string_view key) {
  return PutLiteralEmpty(m, key).SetEmptySlice();
}
inline void PutLiteralBool(const tcommon::Map& m, std::string_view key, bool v) { PutLiteralEmpty(m, key).SetBool(v); }

// As the PutLiteral writes for a key that m does not hold: appended without
// the search (a new record's attributes, each written once).
inline tcommon::Value AppendLiteralEmpty(const tcommon::Map& m, std::string_view key) {
  return tcommon::AppendEmptyHeldKey(m, key);
}
inline void AppendLiteralStr(const tcommon::Map& m, std::string_view key, std::string_view v) {
  azure::SetText(AppendLiteralEmpty(m, key), v);
}
inline void AppendLiteralInt(const tcommon::Map& m, std::string_view key, int64_t v) {
  AppendLiteralEmpty(m, key).SetInt(v);
}
inline tcommon::Slice AppendLiteralEmptySlice(const tcommon::Map& m, std::string_view key) {
  return AppendLiteralEmpty(m, key).SetEmptySlice();
}
inline void AppendLiteralBool(const tcommon::Map& m, std::string_view key, bool v) {
  AppendLiteralEmpty(m, key).SetBool(v);
}

// A category the typed handling does not know, and one it leaves to the body.
const Error& ErrCategoryNotSupported();
const Error& ErrStillToImplement();

// Equal texts, the first bytes compared before the rest (most keys differ there).
inline bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.back() == b.back() && a == b));
}

// The property names the typed categories read (categories.cc), the keys of
// the decoded properties below by their position (its id).
inline constexpr std::string_view kPropertyNames[] = {
    // The access logs.
    "trackingReference", "httpMethod", "httpVersion", "requestUri", "sni", "requestBytes", "responseBytes", "userAgent",
    "clientIp", "clientPort", "socketIp", "timeToFirstByte", "timeTaken", "requestProtocol", "securityProtocol",
    "httpStatusCode", "pop", "cacheStatus", "errorInfo", "ErrorInfo", "endpoint", "backendHostname", "hostName",
    "originIp", "securityCurves", "securityCipher", "isReceivedFromClient",
    // The firewall log (with clientPort, requestUri, trackingReference).
    "clientIP", "socketIP", "ruleName", "policy", "action", "host", "policyMode",
    // The security log.
    "commandLine", "processId", "parentProcess id", "parentProcess", "processName", "userName", "UserSID",
    "accountLogonId", "domainName", "ActionTaken", "Severity",
    // The policy log.
    "isComplianceCheck", "resourceLocation", "ancestors", "policies", "hierarchy",
    // Service and resource health.
    "title", "service", "region", "communication", "communicationId", "incidentType", "trackingId", "impactStartTime",
    "impactMitigationTime", "impactedServices", "defaultLanguageTitle", "defaultLanguageContent", "stage",
    "maintenanceId", "maintenanceType", "isHIR", "IsSynthetic", "impactType", "impactCategory", "details",
    "currentHealthStatus", "previousHealthStatus", "type", "cause",
    // The plain activity-log categories (Administrative with hierarchy).
    "entity", "message", "webHookUri", "RuleUri", "RuleName", "RuleDescription", "Threshold", "WindowSizeInMinutes",
    "Aggregation", "Operator", "MetricName", "MetricUnit", "Description", "ResourceName", "OldInstancesCount",
    "NewInstancesCount", "LastScaleActionTime", "recommendationCategory", "recommendationImpact", "recommendationName",
    "recommendationType", "recommendationSchemaVersion", "recommendationResourceLink"};

// One of kPropertyNames, its position found as the program is compiled (a
// name not listed does not compile).
struct PropertyName {
  consteval PropertyName(const char* name) : PropertyName(std::string_view(name)) {}
  consteval PropertyName(std::string_view name) : text(name), id(IdOf(name)) {}

  std::string_view text;
  uint8_t id;

 private:
  static consteval uint8_t IdOf(std::string_view name) {
    for (size_t i = 0; i < std::size(kPropertyNames); ++i) {
      if (kPropertyNames[i] == name) return static_cast<uint8_t>(i);
    }
    throw "not a listed property name";
  }
};

// The decoded properties: texts and booleans by name; absent keys are empty,
// the first of repeated keys wins. Each name's value is found by its id.
class Props {
 public:
  void Clear() {
    texts_.clear();
    bools_.clear();
    at_.fill(0);
  }
  // By the name's id (PropertyName::id).
  void AddText(uint8_t id, std::string_view v) {
    if (at_[id] != 0) return;  // a repeated key: the first stays
    texts_.push_back(v);
    at_[id] = static_cast<uint8_t>(texts_.size());
  }
  void AddBool(uint8_t id, bool v) {
    if (at_[id] != 0) return;
    bools_.push_back(v ? 1 : 0);
    at_[id] = static_cast<uint8_t>(bools_.size());
  }

  std::string_view Text(PropertyName key) const {
    const uint8_t at = at_[key.id];
    return at != 0 ? texts_[at - 1] : std::string_view();
  }
  std::optional<bool> Bool(PropertyName key) const {
    const uint8_t at = at_[key.id];
    if (at == 0) return std::nullopt;
    return bools_[at - 1] != 0;
  }

 private:
  static constexpr size_t kNames = std::size(kPropertyNames);
  static_assert(kNames < 256);

  std::vector<std::string_view> texts_;
  std::vector<uint8_t> bools_;        // 0 or 1
  std::array<uint8_t, kNames> at_{};  // position in texts_ or bools_ (by the key's kind) + 1, 0 for none
};

enum class Kind { Text, Bool, TextList };
struct Key {
  PropertyName name;
  Kind kind = Kind::Text;
};

// A category whose properties are typed (categories.cc).
struct TypedCategory;

// The category's properties read from the object in place into out, as
// AddRecordAttributes reads them from their text (errors unwrapped).
Error DecodeProperties(const TypedCategory& category, simdjson::ondemand::object obj, Props& out);

// Writes the typed attributes of the category's properties (a JSON text,
// possibly empty) to attrs, the empty attributes of a new record (each key
// is appended once, without a search); with decoded, from those properties read before
// (DecodeProperties) instead. Errors are wrapped as
// "failed to parse logs from category %q: ...", the two above included.
Error AddRecordAttributes(std::string_view category, std::string_view properties, const tcommon::Map& attrs,
                          const Props* decoded = nullptr);

// Writes one property of a body-fallback record: into body under its
// semantic-convention key(s), into leftover unchanged, or nowhere.
using KeyMapper = void (*)(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                           const tcommon::Map& leftover);

// A category name resolved once: its typed handling, or (none) the body
// fallback with the mapper of its properties.
struct Category {
  const TypedCategory* typed = nullptr;
  KeyMapper mapper = nullptr;  // with typed null
  bool named = false;          // with typed null: a known category left to the body
};
// Any name, the empty one and unknown ones included (the copying mapper).
const Category& CategoryOf(std::string_view category);

// As AddRecordAttributes for a typed category resolved before (CategoryOf),
// named category in the errors.
Error AddTypedAttributes(const TypedCategory& typed, std::string_view category, std::string_view properties,
                         const tcommon::Map& attrs, const Props* decoded);
// The category's mapper; the copying one for a category without names.
KeyMapper MapperFor(std::string_view category);
// The mapper that writes every property into leftover unchanged.
KeyMapper CopyingMapper();

// "host:port" split as a network address: a missing port leaves the whole
// text as host; other faults are errors.
Error SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

// The components of a request URI that its url.* attributes take, read as a URL
// reference (RFC 3986: absolute or relative, an optional fragment).
struct URIComponents {
  std::string_view scheme;    // lower case
  std::string_view port;      // the digits after the host, or empty
  std::string_view path;      // decoded
  std::string_view query;     // as written, without the "?"
  std::string_view fragment;  // decoded, without the "#"
};
// Splits uri into components that point into uri or, where they are decoded,
// into buf (cleared; valid until buf changes). The faults and their errors
// are those of parseutils::ParseURL; the components are its scheme, Port(),
// path, raw_query and fragment.
Error SplitRequestURI(std::string_view uri, URIComponents& out, std::string& buf);

}  // namespace quarnel::azurelogs
