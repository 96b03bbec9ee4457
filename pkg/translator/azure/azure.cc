/*
 * Turns a JSON document with a "records" array into logs or into server spans. Both paths first
 * read the whole array into plain structs (LogIn, TraceIn) and build the output tree afterwards,
 * so a record that cannot be read fails the document before anything is written. The structs
 * mostly hold views, so the padded document text and the parser must live until the output is
 * built. Log translation runs once with nested values decoded in place and, if that fails, again
 * with them cut out as text. A record with an unusable timestamp or identifier is skipped with a
 * warning instead of failing the document.
 */
#include "pkg/translator/azure/azure.h"

#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

#include "internal/base/hex.h"
#include "internal/base/kept.h"
#include "internal/base/text_hash.h"
#include "internal/coreinternal/parseutils/url.h"
#include "pkg/translator/azure/json.h"
#include "pkg/translator/azure/timestamp.h"
#include "tdata/tcommon/held_text.h"

namespace quarnel::azure {

namespace od = simdjson::ondemand;

namespace {

// A record key matches the field's key written exactly or in lower case.
bool KeyMatches(std::string_view key, std::string_view field, std::string_view field_lower) {
  // Two spellings pass, not a general case-insensitive match: for "resourceId" the keys
  // "resourceId" and "resourceid" match, while "ResourceId" does not.
  return key == field || key == field_lower;
}

// The exact spelling is a view, so the text behind it must outlive the struct; the key tables
// below pass string literals. The lower-case form is owned.
struct FieldName {
  std::string_view exact;
  std::string lower;
};

// Lowers ASCII letters and leaves other bytes alone, for example "timeStamp" becomes "timestamp".
FieldName Name(std::string_view exact) {
  std::string lower(exact);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {exact, std::move(lower)};
}

// A text field: a JSON string, or null for none.
Error ReadText(od::value v, std::optional<std::string_view>& out) {
  // Null is tested first because get_string reports an error for it, and here it means no value.
  bool null = false;
  if (auto err = v.is_null().get(null)) return JsonError(err);
  if (null) {
    // Clears what an earlier occurrence of the same key may have stored, so a later null wins.
    out.reset();
    return {};
  }
  std::string_view s;
  // Without escapes the text is taken from its token (the walk skips it).
  if (!PlainText(v, s)) {
    // get_string unescapes into the parser's own buffer, so such a view depends on the parser as
    // well as on the document text.
    if (auto err = v.get_string().get(s)) return JsonError(err);
  }
  out = s;
  return {};
}

// A JSON number, held as its text.
bool IsNumberText(std::string_view s) {
  // Walks the JSON number grammar with one index: sign, integer part, fraction, exponent. "-0.5e3"
  // is consumed to the end and accepted; "+1" fails at the integer part.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  // Catches both "" and a lone "-", and makes the read of s[i] below valid.
  if (i == s.size()) return false;
  // A leading zero is the whole integer part. For "01" the index stays at 1, no later part takes
  // the "1", and the final comparison returns false.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it, so "1." is refused.
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // The same for the exponent: "1e" and "1e+" are refused.
    if (i == start) return false;
  }
  return i == s.size();
}

// A number, or a string holding a number's text; null for none.
Error ReadNumberText(od::value v, std::optional<std::string_view>& out) {
  // The type is looked up before anything is read because null, string and number each take a
  // different path; other types are an error.
  od::json_type type;
  if (auto err = v.type().get(type)) return JsonError(err);
  if (type == od::json_type::null) {
    out.reset();
    return {};
  }
  if (type == od::json_type::string) {
    std::string_view s;
    if (!PlainText(v, s)) {
      if (auto err = v.get_string().get(s)) return JsonError(err);
    }
    // The JSON parser does not look inside a string, so its number syntax has to be checked here.
    if (!IsNumberText(s)) return Errorf("json: invalid number literal, trying to unmarshal {} into Number", Quote(s));
    out = s;
    return {};
  }
  if (type != od::json_type::number) return JsonError(simdjson::INCORRECT_TYPE);
  std::string_view raw;
  // The digits are kept as text rather than as a double, which would round integers above 2^53
  // before ParseInt64 sees them.
  if (auto err = RawJson(v).get(raw)) return JsonError(err);
  out = raw;
  return {};
}

// Raw JSON text of any value; null for none.
Error ReadRaw(od::value v, std::string_view& out) {
  od::json_type type;
  if (auto err = v.type().get(type)) return JsonError(err);
  if (type == od::json_type::null) {
    // An empty view can stand for null because no JSON value has an empty text.
    out = {};
    return {};
  }
  std::string_view raw;
  if (auto err = RawJson(v).get(raw)) return JsonError(err);
  out = raw;
  return {};
}

// The whole text must be one integer that fits: "1234" gives 1234, while "12.5" and "1e3" stop
// early and "9223372036854775808" is out of range, so these give nullopt.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The shortest decimal text of d that reads back as d, without exponent.
std::string PlainNumber(double d) {
  // Large enough for fixed notation of a finite double: the largest has 309 digits before the
  // point, the smallest needs about 324 after it. 4.0 gives "4" and 1e21 gives a 1 with 21 zeros.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

// Finds the top-level "records" array and leaves records positioned at its start. On-demand
// parsing is lazy and moves forward, so parser, body and doc belong to the caller and must stay
// alive while the array is iterated. A missing or null array is no error: has_records stays false
// and records must not be touched. A top level that is not an object, or a "records" of another
// type, fails.
Error DecodeDocument(od::parser& parser, simdjson::padded_string_view body, od::document& doc, od::array& records,
                     bool& has_records) {
  if (auto err = parser.iterate(body).get(doc)) return JsonError(err);
  od::object top;
  if (auto err = doc.get_object().get(top)) return JsonError(err);
  has_records = false;
  for (auto field : top) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return JsonError(err);
    // Compared exactly, unlike the record fields, which also match in lower case.
    if (key != "records") continue;
    od::value v;
    if (auto err = field.value().get(v)) return JsonError(err);
    bool null = false;
    if (auto err = v.is_null().get(null)) return JsonError(err);
    // A null does not end the search, so a later "records" key can still supply the array.
    if (null) continue;
    if (auto err = v.get_array().get(records)) return JsonError(err);
    has_records = true;
    return {};  // the keys after "records" are never read
  }
  return {};
}

// --- logs ---

enum class LevelKind { Absent, Text, Number, Other };

// One log record as read, before any output exists. The optionals keep an absent or null field
// apart from an empty text. For identity and properties either the text or the value pointer is
// filled, depending on whether the sink has a state.
struct LogIn {
  std::optional<std::string_view> time, timestamp, resource_id, tenant_id, operation_name, operation_version, category,
      result_type, result_signature, result_description, duration, caller_ip, correlation_id, location;
  std::string_view identity, properties;  // JSON texts, empty for none
  // Or, read as the record is, the values themselves (null for none).
  tdata::AnyValue *identity_value = nullptr, *properties_value = nullptr;
  // Tells which of the two members below is meaningful: level_text for Text, level_number for
  // Number, neither otherwise.
  LevelKind level_kind = LevelKind::Absent;
  std::string_view level_text;
  double level_number = 0;
};

// The order must match the name list in LogKeys one to one: KeyIndex::Find returns a position in
// that list, and DecodeLogRecord switches on it as a LogKey. Adding a field means adding it at the
// same place in both.
enum LogKey {
  kTime,
  kTimeStamp,
  kResourceID,
  kTenantID,
  kOperationName,
  kOperationVersion,
  kCategory,
  kResultType,
  kResultSignature,
  kResultDescription,
  kDurationMs,
  kCallerIP,
  kCorrelationID,
  kIdentity,
  kLevel,
  kLocation,
  kProperties,
  kLogKeyCount
};

// Built once on first use and never changed. The static lifetime matters because KeyIndex keeps a
// reference to the vector.
const std::vector<FieldName>& LogKeys() {
  static const std::vector<FieldName> keys = [] {
    std::vector<FieldName> k;
    for (std::string_view n : {"time", "timeStamp", "resourceId", "tenantId", "operationName", "operationVersion",
                               "category", "resultType", "resultSignature", "resultDescription", "durationMs",
                               "callerIpAddress", "correlationId", "identity", "Level", "location", "properties"}) {
      k.push_back(Name(n));
    }
    return k;
  }();
  return keys;
}

// The fields' keys by the length and the first and last letters (in lower
// case) that a key matching them has: a small open-addressed table, each
// candidate then compared as KeyMatches does.
class KeyIndex {
 public:
  static constexpr size_t kSlots = 64;  // at most a third full

  explicit KeyIndex(const std::vector<FieldName>& keys) : keys_(keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      // A key whose slot is taken moves to the next free one, wrapping at the end. "time" hashes
      // to (4*7 + 116*3 + 101) % 64 = 29.
      size_t slot = Hash(keys[i].exact);
      while (slots_[slot] != 0) slot = (slot + 1) % kSlots;
      // The stored position is shifted by one so that 0 can mean free; a byte therefore limits the
      // table to 255 keys.
      slots_[slot] = static_cast<uint8_t>(i + 1);
    }
  }
  // The field's position in keys, -1 for none.
  int Find(std::string_view key) const {
    if (key.empty()) return -1;
    // Follows the same probe order as the constructor, and a free slot proves the key absent. The
    // loop ends because the table is never full. "Time" also starts at slot 29, fails KeyMatches
    // against "time", finds slot 30 free and yields -1.
    for (size_t slot = Hash(key); slots_[slot] != 0; slot = (slot + 1) % kSlots) {
      const FieldName& f = keys_[slots_[slot] - 1];
      if (KeyMatches(key, f.exact, f.lower)) return slots_[slot] - 1;
    }
    return -1;
  }

 private:
  static unsigned char Lower(char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }
  // Letters are lowered before hashing so that the exact and the lower-case spelling of a field
  // start at the same slot; otherwise Find would miss one of them.
  static size_t Hash(std::string_view key) {
    if (key.empty()) return 0;
    return (key.size() * 7 + Lower(key[0]) * 3 + Lower(key.back())) % kSlots;
  }

  // Not a copy: the list must outlive the index and keep its order.
  const std::vector<FieldName>& keys_;
  std::array<uint8_t, kSlots> slots_{};  // position in keys_ + 1, 0 for a free slot
};

// The level may be a text or a number, so the JSON type picks the kind. Booleans, objects and
// arrays are accepted as Other rather than failing the record.
Error ReadLevel(od::value v, LogIn& r) {
  od::json_type type;
  if (auto err = v.type().get(type)) return JsonError(err);
  switch (type) {
    case od::json_type::null: r.level_kind = LevelKind::Absent; return {};
    case od::json_type::string:
      r.level_kind = LevelKind::Text;
      if (PlainText(v, r.level_text)) return {};
      if (auto err = v.get_string().get(r.level_text)) return JsonError(err);
      return {};
    case od::json_type::number:
      r.level_kind = LevelKind::Number;
      if (auto err = v.get_double().get(r.level_number)) return JsonError(err);
      return {};
    default: r.level_kind = LevelKind::Other; return {};  // the value is skipped by the object's walk
  }
}

// Decodes the identity and properties values as they come, into the tree
// of the logs; without one they are kept as their JSON texts.
struct ValueSink {
  // Null switches the sink off: DecodeLogRecord then stores raw text through ReadRaw instead of
  // calling Read.
  tdata::State* state = nullptr;
  // A deque because appending must not move earlier elements: LogIn records hold pointers to them.
  // The sink must therefore live until PutValue has moved the values out.
  std::deque<tdata::AnyValue> values{};

  Error Read(od::value v, tdata::AnyValue*& out) {
    od::json_type type;
    if (auto err = v.type().get(type)) return JsonError(err);
    if (type == od::json_type::null) {
      out = nullptr;
      return {};
    }
    // A repeated key in one record decodes into the element it already has instead of adding a
    // second.
    if (out == nullptr) out = &values.emplace_back();
    return JsonToValue(v, tcommon::Value(out, state), 0);
  }
};

// Reads one record in document order, in a single pass, dispatching each known key to the reader
// for its type. Text fields given twice, or once in each spelling, end with the last value. The
// first error stops the record and with it the document.
Error DecodeLogRecord(od::value item, LogIn& r, ValueSink& sink) {
  od::object obj;
  if (auto err = item.get_object().get(obj)) return JsonError(err);
  // Keeps the probe sequences short and finite as fields are added: 17 keys times 3 is 51, within
  // the 64 slots.
  static_assert(kLogKeyCount * 3 <= KeyIndex::kSlots);
  static const KeyIndex index(LogKeys());
  for (auto field : obj) {
    std::string_view key;
    // value_unsafe does no error check of its own, so the field's error has to be tested before
    // the key is taken from it.
    if (auto err = field.error()) return JsonError(err);
    if (auto err = FieldKey(field.value_unsafe(), key)) return JsonError(err);
    const int which = index.Find(key);
    // Unknown keys are left unread; the object's iterator steps over their values.
    if (which < 0) continue;
    od::value v;
    if (auto err = field.value().get(v)) return JsonError(err);
    Error err;
    switch (which) {
      case kTime: err = ReadText(v, r.time); break;
      case kTimeStamp: err = ReadText(v, r.timestamp); break;
      case kResourceID: err = ReadText(v, r.resource_id); break;
      case kTenantID: err = ReadText(v, r.tenant_id); break;
      case kOperationName: err = ReadText(v, r.operation_name); break;
      case kOperationVersion: err = ReadText(v, r.operation_version); break;
      case kCategory: err = ReadText(v, r.category); break;
      case kResultType: err = ReadText(v, r.result_type); break;
      case kResultSignature: err = ReadText(v, r.result_signature); break;
      case kResultDescription: err = ReadText(v, r.result_description); break;
      case kDurationMs: err = ReadNumberText(v, r.duration); break;
      case kCallerIP: err = ReadText(v, r.caller_ip); break;
      case kCorrelationID: err = ReadText(v, r.correlation_id); break;
      case kIdentity: err = sink.state ? sink.Read(v, r.identity_value) : ReadRaw(v, r.identity); break;
      case kLevel: err = ReadLevel(v, r); break;
      case kLocation: err = ReadText(v, r.location); break;
      case kProperties: err = sink.state ? sink.Read(v, r.properties_value) : ReadRaw(v, r.properties); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

void SetSeverity(const LogIn& r, const tlog::LogRecord& lr) {
  switch (r.level_kind) {
    case LevelKind::Absent: return;
    case LevelKind::Other: return;  // number 0, no text
    case LevelKind::Text: {
      static const std::pair<std::string_view, tlog::SeverityNumber> kLevels[] = {
          {"Informational", tlog::SeverityNumberInfo},
          {"Warning", tlog::SeverityNumberWarn},
          {"Error", tlog::SeverityNumberError},
          {"Critical", tlog::SeverityNumberFatal},
      };
      // Compared with exact case. "Warning" sets both number and text, while "warning" or an
      // unlisted level keeps its text without a number.
      for (const auto& [text, number] : kLevels) {
        if (r.level_text == text) lr.SetSeverityNumber(number);
      }
      lr.SetSeverityText(r.level_text);
      return;
    }
    case LevelKind::Number: {
      const double d = r.level_number;
      // Zero and negative levels set no severity number, but their text is still written below.
      if (d > 0) {
        const double t = std::trunc(d);
        // Converting a double outside the int32_t range is undefined, so large levels are clamped:
        // 1e12 becomes 2147483647, while 4.9 is cut to 4.
        const int32_t n = t >= static_cast<double>(std::numeric_limits<int32_t>::max())
                              ? std::numeric_limits<int32_t>::max()
                              : static_cast<int32_t>(t);
        lr.SetSeverityNumber(static_cast<tlog::SeverityNumber>(n));
      }
      lr.SetSeverityText(PlainNumber(d));
      return;
    }
  }
}

bool NonEmpty(const std::optional<std::string_view>& s) { return s.has_value() && !s->empty(); }

// A value the record read itself (moved in), else its JSON text decoded.
Error PutValue(const tcommon::Map& attrs, std::string_view key, tdata::AnyValue* value, std::string_view raw) {
  if (value != nullptr) {
    // The attribute is appended only once a value is known to exist, so an absent or null field
    // leaves no empty entry.
    tcommon::Value(value, attrs.GetState()).MoveTo(tcommon::AppendEmptyHeldKey(attrs, key));
    return {};
  }
  if (raw.empty()) return {};
  // Reached when the values were cut out as text; a text that does not decode fails here and ends
  // the translation.
  return RawJsonToValue(raw, tcommon::AppendEmptyHeldKey(attrs, key));
}

// The attributes of a new record: every key is written once, so each pair is
// appended without a search, its key pointing at the static name.
Error SetAttributes(const LogIn& r, const tcommon::Map& attrs) {
  // At most 14 attributes are appended below, so this reserve covers a whole record.
  attrs.EnsureCapacity(16);
  auto put = [&](std::string_view key, std::string_view v) { SetText(tcommon::AppendEmptyHeldKey(attrs, key), v); };
  auto put_opt = [&](std::string_view key, const std::optional<std::string_view>& v) {
    if (NonEmpty(v)) put(key, *v);
  };
  // Category and operation name are written even when absent, as empty texts; the put_opt fields
  // are left out when absent or empty.
  put("azure.category", r.category.value_or(""));
  put_opt("azure.correlation.id", r.correlation_id);
  if (r.duration) {
    // A duration that is a valid number but not a 64-bit integer, such as 12.5, is dropped without
    // an error.
    if (std::optional<int64_t> d = ParseInt64(*r.duration))
      tcommon::AppendEmptyHeldKey(attrs, "azure.duration").SetInt(*d);
  }
  if (Error err = PutValue(attrs, "azure.identity", r.identity_value, r.identity)) return err;
  put("azure.operation.name", r.operation_name.value_or(""));
  put_opt("azure.operation.version", r.operation_version);
  if (Error err = PutValue(attrs, "azure.properties", r.properties_value, r.properties)) return err;
  put_opt("azure.result.description", r.result_description);
  put_opt("azure.result.signature", r.result_signature);
  put_opt("azure.result.type", r.result_type);
  put_opt("azure.tenant.id", r.tenant_id);
  put_opt("cloud.region", r.location);
  put("cloud.provider", "azure");
  put_opt("network.peer.address", r.caller_ip);
  return {};
}

// "time" takes precedence over "timeStamp". A non-empty "time" that does not parse is an error;
// the other field is not tried then.
Result<int64_t> LogTimestamp(const LogIn& r, const std::vector<std::string>& layouts) {
  if (NonEmpty(r.time)) return AsTimestamp(*r.time, layouts);
  if (NonEmpty(r.timestamp)) return AsTimestamp(*r.timestamp, layouts);
  return Errorf("missing timestamp");
}

// One translation of the document; values_first decodes the identity and
// properties values while the records are read, else they are cut out as
// texts and decoded when their record is written.
Result<tlog::Logs> TranslateLogs(const ResourceLogsUnmarshaler& u, std::string_view body, bool values_first) {
  // One parser per thread is kept between calls so that its buffers can be reused.
  thread_local Kept<od::parser> kept_parser;
  auto parser = kept_parser.Take();
  // The logs point at the texts of the document they hold.
  tlog::Logs logs = tlog::NewLogs();
  // Must come before parsing: the views taken from the document point into this padded text, and
  // simdjson needs the padding because it reads past the end of the JSON.
  const simdjson::padded_string_view padded = HoldDocument(logs.GetState(), body);
  od::document doc;
  od::array records;
  bool has_records = false;
  DocumentScope scope(padded, /*held=*/true);
  if (Error err = DecodeDocument(*parser, padded, doc, records, has_records)) return err;
  // The records of the last document read on this thread leave their room.
  thread_local Kept<std::vector<LogIn>> kept_in;
  const auto in_use = kept_in.Take();
  std::vector<LogIn>& in = *in_use;
  // The reused vector may still contain records of an earlier document, whose views no longer
  // belong to this one.
  in.clear();
  // Declared outside the read loop because the pointers stored in the records are followed in the
  // write loop below.
  ValueSink sink{.state = values_first ? logs.GetState() : nullptr};
  if (has_records) {
    for (auto item : records) {
      od::value v;
      if (auto err = item.get(v)) return JsonError(err);
      if (Error err = DecodeLogRecord(v, in.emplace_back(), sink)) return err;
    }
  }

  std::unordered_map<std::string_view, tlog::LogRecordSlice, TextHash> by_resource;  // by hash at any size
  for (const LogIn& r : in) {
    // Records without a resource id share the group of the empty id.
    const std::string_view id = r.resource_id.value_or("");
    auto it = by_resource.find(id);
    if (it == by_resource.end()) {
      // Groups appear in order of first use: ids A, B, A give two entries, with the first and
      // third record under A. The group is made before the timestamp check, so it stays in the
      // output even if its records are skipped.
      tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
      rl.Resource().Attributes().PutStr("azure.resource.id", id);
      tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName(kScopeName);
      sl.Scope().SetVersion(u.version);
      it = by_resource.emplace(id, sl.LogRecords()).first;
    }
    Result<int64_t> ts = LogTimestamp(r, u.time_formats);
    if (!ts.ok()) {
      u.logger.Warn("Unable to convert timestamp from log", {{"timestamp", std::string(r.time.value_or(""))}});
      continue;
    }
    // Appended after the timestamp check, so a skipped record leaves no blank entry behind.
    tlog::LogRecord lr = it->second.AppendEmpty();
    lr.SetTimestamp(tcommon::Timestamp(static_cast<uint64_t>(*ts)));
    SetSeverity(r, lr);
    if (Error err = SetAttributes(r, lr.Attributes())) return err;  // only a value decoded here fails
  }
  return logs;
}

}  // namespace

Result<tlog::Logs> ResourceLogsUnmarshaler::UnmarshalLogs(std::string_view body) const {
  // Decoding the values as the records are read fails at the first fault of
  // the document; the result (error, warnings and all) is the one of
  // cutting them out first and decoding each as its record is written,
  // which a failing document is translated with again.
  Result<tlog::Logs> logs = TranslateLogs(*this, body, /*values_first=*/true);
  // With values decoded first, errors come from the read phase, before any warning is logged:
  // PutValue then just moves finished values and cannot fail. Running the second pass therefore
  // does not repeat warnings.
  if (logs.ok()) return logs;
  // This pass can succeed where the first failed: a faulty properties value in a record without a
  // usable timestamp is never decoded here, because the record is skipped first.
  return TranslateLogs(*this, body, /*values_first=*/false);
}

// --- traces ---

namespace {

// Plain views rather than optionals: an absent, null or empty field all read as an empty text, and
// a missing duration as 0. The properties keep their document order and any repeated keys.
struct TraceIn {
  std::string_view time, resource_id, type, app_role_instance, app_role_name, client_city, client_country, client_ip,
      client_state, client_type, operation_name, operation_id, parent_id, id, name, url, result_code;
  std::vector<std::pair<std::string_view, std::string_view>> properties;
  double duration_ms = 0;
};

// As with LogKey, the order is tied to the name list, here in TraceKeys. kTrKeyCount also bounds
// the search in DecodeTraceRecord, so a constant without a matching name would index past the
// vector.
enum TraceKey {
  kTrTime,
  kTrResourceID,
  kTrType,
  kTrAppRoleInstance,
  kTrAppRoleName,
  kTrClientCity,
  kTrClientCountry,
  kTrClientIP,
  kTrClientState,
  kTrClientType,
  kTrOperationName,
  kTrOperationID,
  kTrParentID,
  kTrProperties,
  kTrID,
  kTrName,
  kTrURL,
  kTrResultCode,
  kTrDurationMs,
  kTrKeyCount
};

// The lower-case form is fully lowered, so "ClientIP" is also found as "clientip" but not as
// "clientIp".
const std::vector<FieldName>& TraceKeys() {
  static const std::vector<FieldName> keys = [] {
    std::vector<FieldName> k;
    for (std::string_view n :
         {"time", "resourceId", "Type", "AppRoleInstance", "AppRoleName", "ClientCity", "ClientCountryOrRegion",
          "ClientIP", "ClientStateOrProvince", "ClientType", "OperationName", "OperationId", "ParentId", "Properties",
          "Id", "Name", "Url", "ResultCode", "DurationMs"}) {
      k.push_back(Name(n));
    }
    return k;
  }();
  return keys;
}

// Folds null into an empty text, for fields where the difference does not matter.
Error ReadPlainText(od::value v, std::string_view& out) {
  std::optional<std::string_view> s;
  if (Error err = ReadText(v, s)) return err;
  out = s.value_or("");
  return {};
}

Error ReadProperties(od::value v, TraceIn& r) {
  bool null = false;
  if (auto err = v.is_null().get(null)) return JsonError(err);
  if (null) return {};
  od::object obj;
  if (auto err = v.get_object().get(obj)) return JsonError(err);
  for (auto field : obj) {
    std::string_view key, value;
    if (auto err = field.error()) return JsonError(err);
    if (auto err = FieldKey(field.value_unsafe(), key)) return JsonError(err);
    od::value fv;
    if (auto err = field.value().get(fv)) return JsonError(err);
    if (Error err = ReadPlainText(fv, value)) return err;
    // Pairs are appended without looking for the key, so repeated names stay in the list for the
    // writer to go through in order.
    r.properties.emplace_back(key, value);
  }
  return {};
}

Error DecodeTraceRecord(od::value item, TraceIn& r) {
  od::object obj;
  if (auto err = item.get_object().get(obj)) return JsonError(err);
  const std::vector<FieldName>& keys = TraceKeys();
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.error()) return JsonError(err);
    if (auto err = FieldKey(field.value_unsafe(), key)) return JsonError(err);
    int which = -1;
    for (int i = 0; i < kTrKeyCount; ++i) {
      if (KeyMatches(key, keys[i].exact, keys[i].lower)) {
        which = i;
        break;
      }
    }
    if (which < 0) continue;
    od::value v;
    if (auto err = field.value().get(v)) return JsonError(err);
    // Plain text fields just choose their target here and share one read after the switch.
    // Properties and DurationMs leave it null because they consume the value themselves.
    std::string_view* text = nullptr;
    switch (which) {
      case kTrTime: text = &r.time; break;
      case kTrResourceID: text = &r.resource_id; break;
      case kTrType: text = &r.type; break;
      case kTrAppRoleInstance: text = &r.app_role_instance; break;
      case kTrAppRoleName: text = &r.app_role_name; break;
      case kTrClientCity: text = &r.client_city; break;
      case kTrClientCountry: text = &r.client_country; break;
      case kTrClientIP: text = &r.client_ip; break;
      case kTrClientState: text = &r.client_state; break;
      case kTrClientType: text = &r.client_type; break;
      case kTrOperationName: text = &r.operation_name; break;
      case kTrOperationID: text = &r.operation_id; break;
      case kTrParentID: text = &r.parent_id; break;
      case kTrID: text = &r.id; break;
      case kTrName: text = &r.name; break;
      case kTrURL: text = &r.url; break;
      case kTrResultCode: text = &r.result_code; break;
      case kTrProperties:
        if (Error err = ReadProperties(v, r)) return err;
        break;
      case kTrDurationMs: {
        bool null = false;
        if (auto err = v.is_null().get(null)) return JsonError(err);
        if (!null) {
          // Needs a JSON number: a quoted duration fails the document here, whereas the log path
          // accepts one through ReadNumberText.
          if (auto err = v.get_double().get(r.duration_ms)) return JsonError(err);
        }
        break;
      }
      default: break;
    }
    if (text != nullptr) {
      if (Error err = ReadPlainText(v, *text)) return err;
    }
  }
  return {};
}

// Each pair of digits makes one byte, the first digit being the high half: "0a1b" gives 0x0a, 0x1b
// and then zeros up to N.
template <size_t N>
Result<tcommon::ByteID<N>> IDFromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Errorf("encoding/hex: odd length hex string");
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit of the pair, in reading order.
      const char bad = hi < 0 ? hex[i] : hex[i + 1];
      return Errorf("encoding/hex: invalid byte: {}", Quote(std::string_view(&bad, 1)));
    }
    // Pairs beyond N are dropped but were still checked above, so a bad digit in the unused tail
    // is an error too.
    if (i / 2 < N) bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return tcommon::ByteID<N>(bytes);
}

}  // namespace

Result<tcommon::TraceID> TraceIDFromHex(std::string_view hex) { return IDFromHex<16>(hex); }
Result<tcommon::SpanID> SpanIDFromHex(std::string_view hex) { return IDFromHex<8>(hex); }

// Puts the spans of the whole document under one resource and one scope, without grouping by
// resource id as the logs do. JSON errors return before the output is created; later problems cost
// single records.
Result<ttrace::Traces> TracesUnmarshaler::UnmarshalTraces(std::string_view body) const {
  thread_local Kept<od::parser> kept_parser;
  auto parser = kept_parser.Take();
  // A padded copy owned by this call. The views in the TraceIn records point into it, so it has to
  // outlive the loop that writes the spans.
  simdjson::padded_string padded(body);
  od::document doc;
  od::array records;
  bool has_records = false;
  if (Error err = DecodeDocument(*parser, padded, doc, records, has_records)) return err;
  std::vector<TraceIn> in;
  if (has_records) {
    for (auto item : records) {
      od::value v;
      if (auto err = item.get(v)) return JsonError(err);
      if (Error err = DecodeTraceRecord(v, in.emplace_back())) return err;
    }
  }

  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  tcommon::Map res = rs.Resource().Attributes();
  res.PutStr("telemetry.sdk.name", kScopeName);
  res.PutStr("telemetry.sdk.language", kSdkLanguage);
  res.PutStr("telemetry.sdk.version", version);
  res.PutStr("cloud.provider", "azure");
  ttrace::SpanSlice spans = rs.ScopeSpans().AppendEmpty().Spans();
  std::string_view resource_id;
  for (const TraceIn& r : in) {
    // The first non-empty id in the document is kept, even if its record is skipped below.
    if (resource_id.empty() && !r.resource_id.empty()) resource_id = r.resource_id;
    // Written to the shared resource for each record, before the checks that may skip it.
    res.PutStr("service.name", r.app_role_name);
    Result<int64_t> start = AsTimestamp(r.time, time_formats);
    if (!start.ok()) {
      logger.Warn("Invalid Timestamp", {{"time", std::string(r.time)}});
      continue;
    }
    // An identifier that does not decode loses its record only.
    Result<tcommon::TraceID> trace_id = TraceIDFromHex(r.operation_id);
    if (!trace_id.ok()) {
      logger.Warn("Invalid TraceID", {{"traceID", std::string(r.operation_id)}});
      continue;
    }
    Result<tcommon::SpanID> span_id = SpanIDFromHex(r.id);
    if (!span_id.ok()) {
      logger.Warn("Invalid SpanID", {{"spanID", std::string(r.id)}});
      continue;
    }
    // A request without a parent has an empty text, which decodes to the all-zero identifier and
    // passes this check.
    Result<tcommon::SpanID> parent_id = SpanIDFromHex(r.parent_id);
    if (!parent_id.ok()) {
      logger.Warn("Invalid ParentID", {{"parentID", std::string(r.parent_id)}});
      continue;
    }
    // Appended after the timestamp and the three identifiers have been accepted, so no half-filled
    // span remains from a skipped record.
    ttrace::Span span = spans.AppendEmpty();
    span.SetTraceID(*trace_id);
    span.SetSpanID(*span_id);
    span.SetParentSpanID(*parent_id);
    span.SetName(r.name);
    span.SetKind(ttrace::SpanKindServer);
    span.SetStartTimestamp(tcommon::Timestamp(static_cast<uint64_t>(*start)));
    // Milliseconds to nanoseconds: 12.5 becomes 12,500,000.
    const double duration_ns = r.duration_ms * 1'000'000.0;
    // Casting a double outside the uint64_t range is undefined. The limit lies just below 2^64
    // (about 1.845e19); a negative or larger duration counts as 0, which makes the end equal to
    // the start.
    const uint64_t add = duration_ns > 0 && duration_ns < 1.8e19 ? static_cast<uint64_t>(duration_ns) : 0;
    span.SetEndTimestamp(tcommon::Timestamp(static_cast<uint64_t>(*start) + add));

    tcommon::Map attrs = span.Attributes();
    attrs.PutStr("OperationName", r.operation_name);
    attrs.PutStr("AppRoleName", r.app_role_name);
    attrs.PutStr("AppRoleInstance", r.app_role_instance);
    attrs.PutStr("Type", r.type);
    attrs.PutStr("http.url", r.url);
    Result<parseutils::URL> url = parseutils::ParseURL(r.url);
    // A URL that does not parse is no error: host, path and scheme are left out, while http.url
    // still holds the text as received.
    if (url.ok()) {
      attrs.PutStr("http.host", url->host);
      attrs.PutStr("http.path", url->path);
    }
    attrs.PutStr("http.response.status_code", r.result_code);
    attrs.PutStr("http.client_ip", r.client_ip);
    attrs.PutStr("http.client_city", r.client_city);
    attrs.PutStr("http.client_type", r.client_type);
    attrs.PutStr("http.client_state", r.client_state);
    attrs.PutStr("http.client_country", r.client_country);
    if (url.ok()) attrs.PutStr("http.scheme", url->scheme);
    std::string_view method;
    // Searches the whole list without stopping, so the last "HTTP Method" wins. Without one,
    // http.method is written empty.
    for (const auto& [k, v] : r.properties) {
      if (k == "HTTP Method") method = v;
    }
    attrs.PutStr("http.method", method);
    // The remaining properties become attributes under their own names, after the fixed ones.
    for (const auto& [k, v] : r.properties) {
      if (k != "HTTP Method") attrs.PutStr(k, v);
    }
  }
  // Has to wait for the end of the loop, since any record may be the first to supply the id.
  if (!resource_id.empty()) {
    res.PutStr("azure.resource.id", resource_id);
  } else {
    logger.Warn("No ResourceID Set on Traces!");
  }
  return traces;
}

}  // namespace quarnel::azure
