#include "pkg/translator/azurelogs/azurelogs.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "internal/base/kept.h"
#include "internal/base/text_hash.h"
#include "pkg/translator/azure/json.h"
#include "pkg/translator/azure/timestamp.h"
#include "pkg/translator/azurelogs/internal.h"

namespace quarnel::azurelogs {

namespace od = simdjson::ondemand;

const featuregate::Gate& DontEmitV0LogConventionsGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      kDontEmitV0GateID, featuregate::Stage::Alpha,
      {.description = "When enabled, v0 semconv attribute names are not emitted.", .from_version = "v0.147.0"});
  return gate;
}

const featuregate::Gate& EmitV1LogConventionsGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      kEmitV1GateID, featuregate::Stage::Alpha,
      {.description = "When enabled, v1 semconv attribute names are emitted.", .from_version = "v0.147.0"});
  return gate;
}

namespace {

// One element of "records". Texts point into the reader's buffers; optional
// ones tell absence (and null) apart from the empty text.
struct Record {
  std::string_view time, timestamp, event_time_string, event_timestamp, start_time, resource_id, operation_name,
      category;
  std::optional<std::string_view> tenant_id, operation_version, result_type, result_signature, result_description,
      duration, caller_ip, correlation_id, level, location;
  std::string_view identity, properties, event_properties;  // raw JSON, empty for none
  // properties read as the record was, in the list of the document's typed
  // properties (only "{" of properties is kept then); -1 for none.
  int decoded = -1;
  int identity_decoded = -1;  // as decoded, the identity read as the record was
  // Of a record left to the body whose category came first: its properties
  // and identity decoded into values of the logs as the record was read
  // (BodyValues; only their first byte is kept in properties and identity
  // then); -1 for none.
  int body_properties = -1, body_identity = -1;
  const Category* kind = nullptr;  // of category once read (CategoryOf); none before
};

// The record's category resolved: an uncharted one when it has none.
const Category& KindOf(const Record& r) { return r.kind != nullptr ? *r.kind : CategoryOf({}); }

enum RecordField {
  kTime,
  kTimeStamp,
  kEventTimeString,
  kEventTimestamp,
  kStartTime,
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
  kEventProperties,
  kFieldCount
};

constexpr std::string_view kFieldKeys[kFieldCount] = {"time",
                                                      "timeStamp",
                                                      "EventTimeString",
                                                      "EventTimestamp",
                                                      "startTime",
                                                      "resourceId",
                                                      "tenantId",
                                                      "operationName",
                                                      "operationVersion",
                                                      "category",
                                                      "resultType",
                                                      "resultSignature",
                                                      "resultDescription",
                                                      "durationMs",
                                                      "callerIpAddress",
                                                      "correlationId",
                                                      "identity",
                                                      "Level",
                                                      "location",
                                                      "properties",
                                                      "EventProperties"};

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The field written exactly or in another case (no two keys differ by case
// alone, so the exact one is the only one).
int FieldOf(std::string_view key) {
  if (key.empty()) return -1;
  const char first = FoldAscii(key[0]);
  for (int i = 0; i < kFieldCount; ++i) {
    const std::string_view k = kFieldKeys[i];
    if (k.size() == key.size() && FoldAscii(k[0]) == first && (k == key || azure::EqualFoldAscii(k, key))) return i;
  }
  return -1;
}

Error Text(od::value& v, std::optional<std::string_view>& out) {
  bool null = false;
  if (auto err = v.is_null().get(null)) return azure::JsonError(err);
  if (null) {
    out.reset();
    return {};
  }
  const char* quote = v.raw_json_token().data();
  std::string_view s;
  if (auto err = v.get_string().get(s)) return azure::JsonError(err);
  out = azure::InPlace(quote, s);
  return {};
}

Error Text(od::value& v, std::string_view& out) {
  std::optional<std::string_view> s;
  if (Error err = Text(v, s)) return err;
  out = s.value_or("");
  return {};
}

// A number (its digits as written) or a string (its content).
Error NumberText(od::value& v, std::optional<std::string_view>& out) {
  od::json_type type;
  if (auto err = v.type().get(type)) return azure::JsonError(err);
  if (type == od::json_type::number) {
    std::string_view raw;
    if (auto err = azure::RawJson(v).get(raw)) return azure::JsonError(err);
    out = raw;
    return {};
  }
  return Text(v, out);
}

Error Raw(od::value& v, std::string_view& out) {
  bool null = false;
  if (auto err = v.is_null().get(null)) return azure::JsonError(err);
  if (null) {
    out = {};
    return {};
  }
  std::string_view raw;
  if (auto err = azure::RawJson(v).get(raw)) return azure::JsonError(err);
  out = raw;
  return {};
}

struct Identity {
  std::vector<std::pair<std::string_view, std::string_view>> claims;
  bool has_authorization = false, has_evidence = false;
  std::string_view scope, action;
  std::string_view evidence[6];
  void Clear() {
    claims.clear();
    has_authorization = has_evidence = false;
    scope = action = {};
    for (std::string_view& e : evidence) e = {};
  }
};

constexpr std::string_view kEvidenceKeys[6] = {
    "role", "roleAssignmentScope", "roleAssignmentId", "roleDefinitionId", "principalId", "principalType"};

// Reads the texts of obj's listed keys into out (others skipped, a listed
// key holding no text fails); nested objects go to `nested`.
template <size_t N>
Error ReadTexts(od::object obj, const std::string_view (&keys)[N], std::string_view (&out)[N]) {
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return azure::JsonError(err);
    for (size_t i = 0; i < N; ++i) {
      if (!azure::EqualFoldAscii(keys[i], key)) continue;
      od::value v;
      if (auto err = field.value().get(v)) return azure::JsonError(err);
      if (Error err = Text(v, out[i])) return err;
    }
  }
  return {};
}

Error DecodeIdentityObject(od::object top, Identity& id) {
  for (auto item : top) {
    od::field field;
    if (auto err = std::move(item).get(field)) return azure::JsonError(err);
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return azure::JsonError(err);
    od::value& v = field.value();  // in place, as in DecodeRecord
    bool null = false;
    if (auto err = v.is_null().get(null)) return azure::JsonError(err);
    if (azure::EqualFoldAscii(key, "claims")) {
      if (null) continue;
      od::object claims;
      if (auto err = v.get_object().get(claims)) return azure::JsonError(err);
      for (auto item_claim : claims) {
        od::field claim;
        if (auto err = std::move(item_claim).get(claim)) return azure::JsonError(err);
        std::string_view type, value;
        if (auto err = claim.unescaped_key().get(type)) return azure::JsonError(err);
        od::value& cv = claim.value();
        const char* quote = cv.raw_json_token().data();
        if (auto err = cv.get_string().get(value)) return azure::JsonError(err);
        value = azure::InPlace(quote, value);
        id.claims.emplace_back(type, value);
      }
    } else if (azure::EqualFoldAscii(key, "authorization")) {
      if (null) continue;
      od::object auth;
      if (auto err = v.get_object().get(auth)) return azure::JsonError(err);
      id.has_authorization = true;
      for (auto af : auth) {
        std::string_view akey;
        if (auto err = af.unescaped_key().get(akey)) return azure::JsonError(err);
        od::value av;
        if (auto err = af.value().get(av)) return azure::JsonError(err);
        if (azure::EqualFoldAscii(akey, "scope")) {
          if (Error err = Text(av, id.scope)) return err;
        } else if (azure::EqualFoldAscii(akey, "action")) {
          if (Error err = Text(av, id.action)) return err;
        } else if (azure::EqualFoldAscii(akey, "evidence")) {
          bool enull = false;
          if (auto err = av.is_null().get(enull)) return azure::JsonError(err);
          if (enull) continue;
          od::object ev;
          if (auto err = av.get_object().get(ev)) return azure::JsonError(err);
          id.has_evidence = true;
          if (Error err = ReadTexts(ev, kEvidenceKeys, id.evidence)) return err;
        }
      }
    }
  }
  return {};
}

Error DecodeIdentity(od::parser& parser, simdjson::padded_string_view text, Identity& id) {
  od::document doc;
  if (auto err = parser.iterate(text).get(doc)) return azure::JsonError(err);
  od::object top;
  if (auto err = doc.get_object().get(top)) return azure::JsonError(err);
  return DecodeIdentityObject(top, id);
}

// Values read with the records of the last document on this thread,
// reused: cleared, their lists keep their room.
template <class T>
struct Reused {
  std::vector<T> list;
  size_t used = 0;
  T& Next() {
    if (used == list.size()) list.emplace_back();
    T& v = list[used++];
    v.Clear();
    return v;
  }
};
// The values of the bodies read with the records (Record::body_properties
// and body_identity), in the tree of the logs being built: they point into
// its memory, so they are released (Release) before the logs can go, and
// moved into place as the records are written.
struct BodyValues {
  std::vector<tdata::AnyValue> list;
  size_t used = 0;
  tdata::State* state = nullptr;  // of the logs

  tdata::AnyValue& Next() {
    if (used == list.size()) list.emplace_back();
    return list[used++];
  }
  tdata::AnyValue* At(int index) { return index >= 0 ? &list[static_cast<size_t>(index)] : nullptr; }
  void Release() {
    for (size_t i = 0; i < used; ++i) tdata::ReleaseBlocksAnyValue(&list[i], &state->GetArena());
    used = 0;
  }
};

struct InPlaceValues {
  Reused<Props> properties;
  Reused<Identity> identities;
  BodyValues bodies;
};

// Whether the record's category, named already, leaves its fields to the body.
bool LeftToBody(const Record& r) { return r.kind != nullptr && r.kind->typed == nullptr; }

// A value of a record left to the body decoded in place into the next of
// bodies (its first byte kept in marker, its position in index); false
// (nothing read) for null, which the body skips as it skips an empty text.
// A value that does not decode fails, so that the document is read again
// with the value cut out as its text.
simdjson::simdjson_result<bool> BodyInPlace(od::value& v, std::string_view& marker, int& index, BodyValues& bodies) {
  bool null = false;
  if (auto err = v.is_null().get(null)) return err;
  if (null) return false;
  const char* first = v.raw_json_token().data();
  const size_t at = bodies.used;
  if (azure::JsonToValue(v, tcommon::Value(&bodies.Next(), bodies.state))) return simdjson::INCORRECT_TYPE;
  marker = std::string_view(first, 1);
  index = static_cast<int>(at);
  return true;
}

// The properties of a typed category already known, read in place; false
// (nothing read) for others. A fault of those properties fails, so that
// the document is read again with them cut out as texts.
simdjson::simdjson_result<bool> DecodeInPlace(od::value& v, Record& r, Reused<Props>& decoded) {
  const TypedCategory* typed = KindOf(r).typed;
  if (typed == nullptr) return false;
  od::json_type type;
  if (v.type().get(type) || type != od::json_type::object) return false;  // cut out as before
  const char* open = v.raw_json_token().data();
  od::object obj;
  if (auto err = v.get_object().get(obj)) return err;
  const size_t index = decoded.used;
  if (DecodeProperties(*typed, obj, decoded.Next())) return simdjson::INCORRECT_TYPE;
  r.properties = std::string_view(open, 1);
  r.decoded = static_cast<int>(index);
  return true;
}

// An identity object read in place (its text kept for the body) into the
// next of identities; false (nothing read) for another value. A fault of
// the identity fails, as DecodeInPlace.
simdjson::simdjson_result<bool> IdentityInPlace(od::value& v, Record& r, Reused<Identity>& identities) {
  od::json_type type;
  if (v.type().get(type) || type != od::json_type::object) return false;  // cut out as before
  od::object obj;
  if (auto err = v.get_object().get(obj)) return err;
  std::string_view raw;
  if (auto err = obj.raw_json().get(raw)) return err;
  if (auto err = obj.reset().error()) return err;
  const size_t index = identities.used;
  if (DecodeIdentityObject(obj, identities.Next())) return simdjson::INCORRECT_TYPE;
  r.identity = raw;
  r.identity_decoded = static_cast<int>(index);
  return true;
}

// With in_place, the identity and the properties of a category named
// before them are read in place (IdentityInPlace, DecodeInPlace; of a
// category left to the body, BodyInPlace), as is any identity object; a
// category named after properties or an identity of the body so read, or
// after typed properties, fails.
Error DecodeRecord(od::value item, Record& r, InPlaceValues* in_place) {
  od::object obj;
  if (auto err = item.get_object().get(obj)) return azure::JsonError(err);
  for (auto entry : obj) {
    od::field field;
    if (auto err = std::move(entry).get(field)) return azure::JsonError(err);
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return azure::JsonError(err);
    const int which = FieldOf(key);
    if (which < 0) continue;
    // The value is read where the field holds it: a copy of the iterator
    // just written would be loaded back before its stores have landed.
    od::value& v = field.value();
    Error err;
    switch (which) {
      case kTime: err = Text(v, r.time); break;
      case kTimeStamp: err = Text(v, r.timestamp); break;
      case kEventTimeString: err = Text(v, r.event_time_string); break;
      case kEventTimestamp: err = Text(v, r.event_timestamp); break;
      case kStartTime: err = Text(v, r.start_time); break;
      case kResourceID: err = Text(v, r.resource_id); break;
      case kTenantID: err = Text(v, r.tenant_id); break;
      case kOperationName: err = Text(v, r.operation_name); break;
      case kOperationVersion: err = Text(v, r.operation_version); break;
      case kCategory:
        if (r.decoded >= 0 || r.body_properties >= 0 || r.body_identity >= 0) {
          return Errorf("category after properties read in place");
        }
        err = Text(v, r.category);
        r.kind = &CategoryOf(r.category);
        break;
      case kResultType: err = Text(v, r.result_type); break;
      case kResultSignature: err = Text(v, r.result_signature); break;
      case kResultDescription: err = Text(v, r.result_description); break;
      case kDurationMs: err = NumberText(v, r.duration); break;
      case kCallerIP: err = Text(v, r.caller_ip); break;
      case kCorrelationID: err = Text(v, r.correlation_id); break;
      case kIdentity: {
        r.identity_decoded = -1;
        r.body_identity = -1;
        bool done = false;
        if (in_place != nullptr && LeftToBody(r)) {
          if (auto e = BodyInPlace(v, r.identity, r.body_identity, in_place->bodies).get(done)) {
            return azure::JsonError(e);
          }
        } else if (in_place != nullptr) {
          if (auto e = IdentityInPlace(v, r, in_place->identities).get(done)) return azure::JsonError(e);
        }
        if (!done) err = Raw(v, r.identity);
        break;
      }
      case kLevel: err = NumberText(v, r.level); break;
      case kLocation: err = Text(v, r.location); break;
      case kProperties: {
        r.decoded = -1;
        r.body_properties = -1;
        bool done = false;
        if (in_place != nullptr && LeftToBody(r)) {
          if (auto e = BodyInPlace(v, r.properties, r.body_properties, in_place->bodies).get(done)) {
            return azure::JsonError(e);
          }
        } else if (in_place != nullptr) {
          if (auto e = DecodeInPlace(v, r, in_place->properties).get(done)) return azure::JsonError(e);
        }
        if (!done) err = Raw(v, r.properties);
        break;
      }
      case kEventProperties: err = Raw(v, r.event_properties); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

bool NonEmpty(const std::optional<std::string_view>& s) { return s.has_value() && !s->empty(); }

std::optional<int64_t> Int64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<int64_t> RecordTime(const Record& r, const std::vector<std::string>& layouts) {
  for (std::string_view t : {r.time, r.timestamp, r.event_time_string, r.event_timestamp, r.start_time}) {
    if (!t.empty()) return azure::AsTimestamp(t, layouts);
  }
  return Errorf("missing timestamp");
}

tlog::SeverityNumber AsSeverity(std::string_view level) {
  static constexpr std::pair<std::string_view, tlog::SeverityNumber> kLevels[] = {
      {"Critical", tlog::SeverityNumberFatal},
      {"Error", tlog::SeverityNumberError},
      {"Warning", tlog::SeverityNumberWarn},
      {"Information", tlog::SeverityNumberInfo},
      {"Informational", tlog::SeverityNumberInfo}};
  for (const auto& [text, n] : kLevels) {
    if (level == text) return n;
  }
  std::optional<int64_t> n = Int64(level);
  if (!n || *n <= 0) return tlog::SeverityNumberUnspecified;
  return static_cast<tlog::SeverityNumber>(*n > INT32_MAX ? INT32_MAX : *n);
}

void PutStrPtr(const tcommon::Map& attrs, std::string_view key, const std::optional<std::string_view>& v) {
  if (NonEmpty(v)) PutLiteralStr(attrs, key, *v);
}
// As PutStrPtr for a key that attrs does not hold: appended.
void AppendStrPtr(const tcommon::Map& attrs, std::string_view key, const std::optional<std::string_view>& v) {
  if (NonEmpty(v)) AppendLiteralStr(attrs, key, *v);
}

// RFC 3339 in UTC with whole seconds of a Unix-seconds text
// ("2023-11-14T22:13:20Z", always 20 characters).
using TimeText = std::array<char, 20>;
std::optional<TimeText> UnixTimeText(std::string_view text) {
  std::optional<int64_t> secs = Int64(text);
  if (!secs) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds t{seconds(*secs)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  TimeText out;
  auto two = [&](size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<unsigned>(y) / 100);
  two(2, static_cast<unsigned>(y) % 100);
  out[4] = '-';
  two(5, static_cast<unsigned>(ymd.month()));
  out[7] = '-';
  two(8, static_cast<unsigned>(ymd.day()));
  out[10] = 'T';
  two(11, static_cast<unsigned>(hms.hours().count()));
  out[13] = ':';
  two(14, static_cast<unsigned>(hms.minutes().count()));
  out[16] = ':';
  two(17, static_cast<unsigned>(hms.seconds().count()));
  out[19] = 'Z';
  return out;
}

// The identity's attributes: of the identity read with the record, else of
// its text. No category writes their keys: they are appended.
void AddIdentityAttributes(std::string_view raw, const Identity* decoded, const tcommon::Map& attrs) {
  if (raw.empty()) return;
  simdjson::padded_string holder;  // a copy the texts may point into, outside a held document
  // The texts decoded point into the parser: held until they are written.
  thread_local Kept<od::parser> kept_parser;
  auto parser = kept_parser.Take();
  if (decoded == nullptr) {
    thread_local Identity read;  // the claims' room of the last record reused
    read.Clear();
    if (DecodeIdentity(*parser, azure::PaddedView(raw, holder), read))
      return;  // an identity that does not decode writes nothing
    decoded = &read;
  }
  const Identity& id = *decoded;
  if (id.has_authorization) {
    AppendLiteralStr(attrs, "azure.identity.authorization.scope", id.scope);
    AppendLiteralStr(attrs, "azure.identity.authorization.action", id.action);
    if (id.has_evidence) {
      static constexpr std::string_view kAttrs[6] = {"azure.identity.authorization.evidence.role",
                                                     "azure.identity.authorization.evidence.role.assignment.scope",
                                                     "azure.identity.authorization.evidence.role.assignment.id",
                                                     "azure.identity.authorization.evidence.role.definition.id",
                                                     "azure.identity.authorization.evidence.principal.id",
                                                     "azure.identity.authorization.evidence.principal.type"};
      for (int i = 0; i < 6; ++i) AppendLiteralStr(attrs, kAttrs[i], id.evidence[i]);
    }
  }
  struct Claim {
    std::string_view type;
    std::string_view attr;
    bool time = false;
  };
  static constexpr Claim kClaims[] = {
      {"iss", "azure.identity.issuer"},
      {"sub", "azure.identity.subject"},
      {"aud", "azure.identity.audience"},
      {"exp", "azure.identity.not_after", true},
      {"nbf", "azure.identity.not_before", true},
      {"iat", "azure.identity.created", true},
      {"http://schemas.microsoft.com/identity/claims/scope", "azure.identity.scope"},
      {"idtyp", "azure.identity.type"},
      {"appid", "azure.identity.application.id"},
      {"http://schemas.microsoft.com/claims/authnmethodsreferences", "azure.identity.auth.methods.references"},
      {"http://schemas.microsoft.com/identity/claims/identityprovider", "azure.identity.provider"},
      {"http://schemas.microsoft.com/identity/claims/objectidentifier", "azure.identity.identifier.object"},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/nameidentifier", "user.name"},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", "user.email"},
  };
  for (const Claim& c : kClaims) {
    std::string_view value;
    for (const auto& [type, v] : id.claims) {
      if (type.size() == c.type.size() && type.back() == c.type.back() && type == c.type) value = v;  // the last wins
    }
    if (value.empty()) continue;
    if (!c.time) {
      AppendLiteralStr(attrs, c.attr, value);
    } else if (std::optional<TimeText> t = UnixTimeText(value)) {
      AppendLiteralStr(attrs, c.attr, std::string_view(t->data(), t->size()));
    }
  }
}

// After the category's attributes: of its keys only the network peer's
// address (an access log's endpoint) and the location (the policy's) may be
// there already and are searched for (the common schema's value wins in
// place); the others are appended.
void AddCommonSchema(const Record& r, const Identity* identity, const tcommon::Map& attrs) {
  AppendLiteralStr(attrs, "azure.category", r.category);
  AppendStrPtr(attrs, "azure.correlation_id", r.correlation_id);
  AppendLiteralStr(attrs, "azure.operation.name", r.operation_name);
  AppendStrPtr(attrs, "azure.operation.version", r.operation_version);
  AppendStrPtr(attrs, "cloud.account.id", r.tenant_id);
  AppendStrPtr(attrs, "azure.result.type", r.result_type);
  AppendStrPtr(attrs, "azure.result.signature", r.result_signature);
  AppendStrPtr(attrs, "azure.result.description", r.result_description);
  PutStrPtr(attrs, "network.peer.address", r.caller_ip);
  PutStrPtr(attrs, "azure.location", r.location);
  if (r.duration) {
    if (std::optional<int64_t> d = Int64(*r.duration)) AppendLiteralInt(attrs, "azure.duration", *d);
  }
  AddIdentityAttributes(r.identity, identity, attrs);
}

// JSON text re-indented with one tab per level; unchanged when it is not
// well formed.
std::string Indent(std::string_view json) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  bool in_string = false, need_indent = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth), '\t');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty object or list stays "{}"
        } else {
          if (--depth < 0) return std::string(json);
          newline();
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':': out.append(": "); break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  if (in_string || depth != 0 || need_indent) return std::string(json);
  return out;
}

// The records of the document as their JSON texts, read once per call when
// a record needs them.
class RawRecords {
 public:
  explicit RawRecords(simdjson::padded_string_view body) : body_(body) {}
  // The index's text; none when the second read fails (tried again next time).
  std::optional<std::string_view> At(size_t index) {
    if (!ok_ && !Read()) return std::nullopt;
    if (index >= texts_.size()) return std::nullopt;
    return texts_[index];
  }

 private:
  bool Read() {
    thread_local Kept<od::parser> kept_parser;
    auto parser = kept_parser.Take();
    texts_.clear();
    od::document doc;
    if (parser->iterate(body_).get(doc)) return false;
    od::object top;
    if (doc.get_object().get(top)) return false;
    for (auto field : top) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      if (FieldKey(key)) {
        od::array arr;
        if (field.value().get_array().get(arr)) return false;
        for (auto item : arr) {
          od::value v;
          std::string_view raw;
          if (item.get(v) || azure::RawJson(v).get(raw)) return false;
          texts_.push_back(raw);
        }
        break;
      }
    }
    ok_ = true;
    return true;
  }
  static bool FieldKey(std::string_view key) { return key == "records" || azure::EqualFoldAscii(key, "records"); }

  simdjson::padded_string_view body_;
  std::vector<std::string_view> texts_;
  bool ok_ = false;
};

// The JSON text raw decoded into a new pair of body under key; nothing is
// left of a value that does not decode. False then.
bool PutDecoded(const tcommon::Map& body, std::string_view key, std::string_view raw) {
  if (!azure::RawJsonToValue(raw, PutLiteralEmpty(body, key))) return true;
  body.Remove(key);  // the last pair: the others keep their order
  return false;
}

// The properties (a JSON text, or with read, their value decoded with the
// record and taken from there) into the body.
void CopyProperties(const Record& r, std::string_view properties, tdata::AnyValue* read, const tcommon::Map& body) {
  if (properties.empty()) return;
  const KeyMapper mapper = KindOf(r).mapper;
  if (mapper == CopyingMapper()) {
    // Every property as it is: decoded in place.
    if (read != nullptr) {
      tcommon::Value(read, body.GetState()).MoveTo(PutLiteralEmpty(body, "properties"));
    } else if (!PutDecoded(body, "properties", properties)) {
      return;
    }
    tcommon::Value v = body.Get("properties").first;
    if (v.Type() == tcommon::ValueType::Map && v.Map().Len() == 0) body.Remove("properties");
    return;
  }
  // Decoded on the side (in the logs' memory), then each property mapped.
  tdata::AnyValue scratch;
  tdata::AnyValue* const held = read != nullptr ? read : &scratch;
  const tcommon::Value decoded(held, body.GetState());
  tdata::Arena& arena = body.GetState()->GetArena();
  if (read == nullptr && azure::RawJsonToValue(properties, decoded)) {
    return tdata::ReleaseBlocksAnyValue(&scratch, &arena);
  }
  if (decoded.Type() != tcommon::ValueType::Map) {
    decoded.MoveTo(PutLiteralEmpty(body, "properties"));
    return;
  }
  // Room for the mapped properties and the fields written after them.
  constexpr int kLaterFields = 7;
  body.EnsureCapacity(body.Len() + decoded.Map().Len() + kLaterFields);
  tcommon::Map leftover = PutLiteralEmpty(body, "properties").SetEmptyMap();
  decoded.Map().Range([&](std::string_view key, const tcommon::Value& value) {
    mapper(key, value, body, leftover);
    return true;
  });
  if (leftover.Len() == 0) body.Remove("properties");
  tdata::ReleaseBlocksAnyValue(held, &arena);
}

// With bodies, the properties and identity the record holds there
// (Record::body_properties, body_identity) are moved into the body.
void ExtractRawAttributes(const Record& r, std::string_view properties, std::optional<std::string_view> original,
                          BodyValues& bodies, const tcommon::Map& body) {
  // The body is new: the fields before the properties are appended, those
  // after them searched for (a property may be mapped to the same key).
  AppendLiteralStr(body, "category", r.category);
  AppendStrPtr(body, "correlation.id", r.correlation_id);
  if (r.duration) {
    if (std::optional<int64_t> d = Int64(*r.duration)) AppendLiteralInt(body, "duration", *d);
  }
  if (tdata::AnyValue* identity = bodies.At(r.body_identity)) {
    tcommon::Value(identity, body.GetState()).MoveTo(PutLiteralEmpty(body, "identity"));
  } else if (!r.identity.empty()) {
    PutDecoded(body, "identity", r.identity);
  }
  AppendLiteralStr(body, "operation.name", r.operation_name);
  AppendStrPtr(body, "operation.version", r.operation_version);
  CopyProperties(r, properties, bodies.At(r.body_properties), body);
  if (original) PutLiteralStr(body, "event.original", Indent(*original));
  PutStrPtr(body, "result.description", r.result_description);
  PutStrPtr(body, "result.signature", r.result_signature);
  PutStrPtr(body, "result.type", r.result_type);
  PutStrPtr(body, "tenant.id", r.tenant_id);
  PutStrPtr(body, "cloud.region", r.location);
  PutStrPtr(body, "network.peer.address", r.caller_ip);
}

}  // namespace

Result<tlog::Logs> ResourceLogsUnmarshaler::UnmarshalLogs(std::string_view body) const {
  thread_local Kept<od::parser> kept_parser;
  auto parser = kept_parser.Take();
  // The logs point at the texts of the document they hold.
  tlog::Logs logs = tlog::NewLogs();
  const simdjson::padded_string_view padded = azure::HoldDocument(logs.GetState(), body);
  azure::DocumentScope scope(padded, /*held=*/true);
  // The records of the last document read on this thread leave their room.
  thread_local Kept<std::vector<Record>> kept_records;
  const auto records_use = kept_records.Take();
  std::vector<Record>& records = *records_use;
  thread_local InPlaceValues in_place;
  // The bodies' values point into the logs: released before they can go.
  struct ReleaseBodies {
    BodyValues& bodies;
    ~ReleaseBodies() { bodies.Release(); }
  } release_bodies{in_place.bodies};
  in_place.bodies.state = logs.GetState();
  {
    auto read = [&](InPlaceValues* values) -> Error {
      records.clear();
      in_place.properties.used = 0;
      in_place.identities.used = 0;
      in_place.bodies.Release();
      od::document doc;
      if (auto e = parser->iterate(padded).get(doc)) return azure::JsonError(e);
      od::object top;
      if (auto e = doc.get_object().get(top)) return azure::JsonError(e);
      for (auto field : top) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return azure::JsonError(e);
        if (key != "records" && !azure::EqualFoldAscii(key, "records")) continue;
        od::value v;
        if (auto e = field.value().get(v)) return azure::JsonError(e);
        bool null = false;
        if (auto e = v.is_null().get(null)) return azure::JsonError(e);
        if (null) continue;
        od::array arr;
        if (auto e = v.get_array().get(arr)) return azure::JsonError(e);
        for (auto item : arr) {
          od::value iv;
          if (auto e = item.get(iv)) return azure::JsonError(e);
          if (Error e = DecodeRecord(iv, records.emplace_back(), values)) return e;
        }
        break;
      }
      return {};
    };
    // Reading the typed properties with the records fails at the first fault
    // of the document; the result (error, warnings and all) is the one of
    // cutting them out first and reading each as its record is written,
    // which a failing document is read with again.
    if (read(&in_place)) {
      if (Error err = read(nullptr)) return Errorf("JSON parse failed: {}", err);
    }
  }
  const bool dont_emit_v0 = DontEmitV0LogConventionsGate().IsEnabled();
  const bool emit_v1 = EmitV1LogConventionsGate().IsEnabled();
  if (dont_emit_v0 && !emit_v1) {
    return Errorf("{} cannot be enabled without enabling {}", kDontEmitV0GateID, kEmitV1GateID);
  }
  const tcommon::Timestamp observed = tcommon::Timestamp::FromTime(std::chrono::system_clock::now());

  std::unordered_map<std::string_view, tlog::LogRecordSlice, TextHash> by_resource;  // by hash at any size
  RawRecords raw(padded);
  for (size_t index = 0; index < records.size(); ++index) {
    const Record& r = records[index];
    auto it = by_resource.find(r.resource_id);
    if (it == by_resource.end()) {
      tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
      tcommon::Map res = rl.Resource().Attributes();
      PutLiteralStr(res, "cloud.provider", "azure");
      PutLiteralStr(res, "cloud.resource_id", r.resource_id);
      if (!dont_emit_v0) PutLiteralStr(res, "event.name", kEventName);
      tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName(kScopeName);
      sl.Scope().SetVersion(version);
      it = by_resource.emplace(r.resource_id, sl.LogRecords()).first;
    }
    Result<int64_t> ts = RecordTime(r, time_formats);
    if (!ts.ok()) {
      std::vector<quarnel::Field> fields{{"timestamp", std::string(r.time)}};
      if (!r.resource_id.empty()) fields.push_back({"resource_id", std::string(r.resource_id)});
      if (!r.category.empty()) fields.push_back({"category", std::string(r.category)});
      logger.With(std::move(fields)).Warn("Unable to convert timestamp from log");
      continue;
    }
    tlog::LogRecord lr = it->second.AppendEmpty();
    lr.SetTimestamp(tcommon::Timestamp(static_cast<uint64_t>(*ts)));
    lr.SetObservedTimestamp(observed);
    if (emit_v1) lr.SetEventName(kEventName);
    if (r.level) {
      lr.SetSeverityNumber(AsSeverity(*r.level));
      lr.SetSeverityText(*r.level);
    }
    const std::string_view properties = !r.properties.empty() ? r.properties : r.event_properties;
    const TypedCategory* typed = KindOf(r).typed;
    if (typed == nullptr) {
      // Unknown, or left to the body: the record's fields in its body.
      std::optional<std::string_view> original;
      if (r.properties.empty() && r.event_properties.empty()) original = raw.At(index);
      ExtractRawAttributes(r, properties, original, in_place.bodies, lr.Body().SetEmptyMap());
      continue;
    }
    Error err = AddTypedAttributes(
        *typed, r.category, properties, lr.Attributes(),
        r.decoded >= 0 ? &in_place.properties.list[static_cast<size_t>(r.decoded)] : nullptr);
    if (!err) {
      AddCommonSchema(
          r, r.identity_decoded >= 0 ? &in_place.identities.list[static_cast<size_t>(r.identity_decoded)] : nullptr,
          lr.Attributes());
    } else {
      logger.Error("unable to convert log record",
                   {{"category", std::string(r.category)},
                    {"resource id", std::string(r.resource_id)},
                    {"correlation id", std::string(r.correlation_id.value_or("unknown"))},
                    ErrorField(err)});
    }
  }
  return logs;
}

}  // namespace quarnel::azurelogs
