// Property names of the records that keep their fields in the body.
#include <charconv>
#include <cmath>

#include "pkg/translator/azurelogs/azurelogs.h"
#include "pkg/translator/azurelogs/internal.h"

namespace quarnel::azurelogs {

namespace {

// Maps one property of a log record at a time, choosing a key mapper by the record's category.
// MapperFor returns the mapper, which the caller then runs with a key, its value and two output
// maps. Keys a mapper knows are written to the body map under a new attribute name, some after
// conversion to an integer, a scaled double or lower case. Keys it doesn't know go to the leftover
// map under their own name. The mappers keep no state between calls, so each key is handled
// without regard to the others.
void Copy(const tcommon::Value& value, const tcommon::Map& to, std::string_view key) { value.CopyTo(to.PutEmpty(key)); }

// A base-10 integer text becomes that integer; anything else is unchanged.
void PutToInt(const tcommon::Value& value, const tcommon::Map& body, std::string_view key) {
  if (value.Type() == tcommon::ValueType::Str) {
    std::string_view s = value.Str();
    int64_t v = 0;
    // The whole text has to be consumed, so "200" becomes 200 while "200ms", " 200" and "+200"
    // stay strings. A number too large for int64_t sets ec and also stays a string.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return PutLiteralInt(body, key, v);
  }
  // Non-string values also arrive here and keep their type, so a double such as 200.5 is not
  // rounded.
  Copy(value, body, key);
}

std::optional<double> TryParseFloat64(const tcommon::Value& value) {
  switch (value.Type()) {
    // Integers beyond 2^53 in magnitude may lose their low digits in this conversion.
    case tcommon::ValueType::Int: return static_cast<double>(value.Int());
    case tcommon::ValueType::Double: return value.Double();
    case tcommon::ValueType::Str: {
      std::string_view s = value.Str();
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      // A partial parse such as "12ms" counts as no number, as do empty and out-of-range text.
      // Exponent forms such as "1e3" are accepted.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
      return d;
    }
    default: return std::nullopt;
  }
}

void PutScaled(const tcommon::Value& value, const tcommon::Map& body, std::string_view key, double divisor) {
  // The divisor changes the unit: "250" with 1e3 is stored as 0.25. A value that can't be read as
  // a number is written nowhere, not even to the leftover map, because the callers return straight
  // after this call.
  if (std::optional<double> d = TryParseFloat64(value)) PutLiteralDouble(body, key, *d / divisor);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters
    // pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "HTTP/1.1" into name "http" and version "1.1"; anything else is dropped.
void PutNameVersion(const tcommon::Value& value, const tcommon::Map& body) {
  if (value.Type() != tcommon::ValueType::Str) return;
  std::string_view s = value.Str();
  size_t slash = s.find('/');
  // Both sides of the first slash must be non-empty, so "HTTP", "/1.1" and "HTTP/" write nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return;
  std::string_view rest = s.substr(slash + 1);
  size_t slash2 = rest.find('/');
  // Without a second slash, slash2 is npos and substr takes all of rest.
  std::string_view version = rest.substr(0, slash2);
  // One trailing slash is tolerated: "HTTP/1.1/" still gives version "1.1", but "HTTP/1.1/x" and
  // "HTTP//" are dropped.
  if (version.empty() || (slash2 != std::string_view::npos && slash2 + 1 < rest.size())) return;
  PutLiteralStr(body, "network.protocol.name", Lower(s.substr(0, slash)));
  PutLiteralStr(body, "network.protocol.version", version);
}

// Holds views only, so the text behind both names must outlive the entry; the tables here use
// string literals.
struct Rename {
  std::string_view from;
  std::string_view to;
};

// Renames the listed keys as they are; true when the key was listed.
bool Renamed(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
             std::initializer_list<Rename> renames) {
  // The match is exact and case-sensitive, and the first hit wins. On false nothing has been
  // written, so the caller must still place the value.
  for (const Rename& r : renames) {
    if (r.from == key) {
      Copy(value, body, r.to);
      return true;
    }
  }
  return false;
}

// The body map is unnamed because it is unused, but the parameter has to stay for the signature to
// match the other mappers.
void CopyAll(std::string_view key, const tcommon::Value& value, const tcommon::Map&, const tcommon::Map& leftover) {
  Copy(value, leftover, key);
}

void AppLogs(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
             const tcommon::Map& leftover) {
  if (key == "Method" || key == "Source") {
    const bool method = key == "Method";
    // The two gates are read independently, so one value can be written under both the older and
    // the newer name.
    if (!DontEmitV0LogConventionsGate().IsEnabled()) Copy(value, body, method ? "code.function" : "code.filepath");
    if (EmitV1LogConventionsGate().IsEnabled()) Copy(value, body, method ? "code.function.name" : "code.file.path");
    return;
  }
  // Both spellings of the stack trace key lead to the same attribute.
  if (Renamed(key, value, body,
              {{"Host", "host.id"},
               {"StackTrace", "exception.stacktrace"},
               {"Stacktrace", "exception.stacktrace"},
               {"ContainerId", "container.id"},
               {"ExceptionClass", "exception.type"}})) {
    return;
  }
  Copy(value, leftover, key);
}

void AuditLogs(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
               const tcommon::Map& leftover) {
  if (key == "Protocol") {
    // Here the whole text is lowercased as the name, with no split at a slash as in
    // PutNameVersion. A non-string value is copied unchanged.
    if (value.Type() == tcommon::ValueType::Str)
      return PutLiteralStr(body, "network.protocol.name", Lower(value.Str()));
    return Copy(value, body, "network.protocol.name");
  }
  if (Renamed(key, value, body, {{"User", "enduser.id"}, {"UserAddress", "client.address"}})) return;
  Copy(value, leftover, key);
}

void AuthenticationLogs(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                        const tcommon::Map& leftover) {
  if (key == "StatusCode") return PutToInt(value, body, "http.response.status_code");
  Copy(value, leftover, key);
}

void ConsoleLogs(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                 const tcommon::Map& leftover) {
  if (Renamed(key, value, body, {{"Host", "host.id"}, {"ContainerId", "container.id"}})) return;
  Copy(value, leftover, key);
}

void HTTPLogs(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
              const tcommon::Map& leftover) {
  static constexpr Rename kToInt[] = {{"SPort", "server.port"},
                                      {"CsBytes", "http.request.body.size"},
                                      {"ScBytes", "http.response.body.size"},
                                      {"ScStatus", "http.response.status_code"}};
  // These keys are tried first because their text needs converting to an integer; the Renamed call
  // below would copy it as it is.
  for (const Rename& r : kToInt) {
    if (r.from == key) return PutToInt(value, body, r.to);
  }
  if (key == "Protocol") return PutNameVersion(value, body);
  // Divides by a thousand, so 1500 is stored as 1.5.
  if (key == "TimeTaken") return PutScaled(value, body, "http.server.request.duration", 1e3);
  if (Renamed(key, value, body,
              {{"CIp", "client.address"},
               {"CsHost", "url.domain"},
               {"Referer", "http.request.header.referer"},
               {"CsMethod", "http.request.method"},
               {"CsUriStem", "url.path"},
               {"CsUriQuery", "url.query"},
               {"UserAgent", "user_agent.original"},
               {"ComputerName", "host.name"}})) {
    return;
  }
  Copy(value, leftover, key);
}

void IPSecAuditLogs(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                    const tcommon::Map& leftover) {
  if (Renamed(key, value, body,
              {{"CIp", "client.address"},
               {"CsHost", "url.domain"},
               {"XAzureFDID", "http.request.header.x-azure-fdid"},
               {"XForwardedFor", "http.request.header.x-forwarded-for"},
               {"XFDHealthProbe", "http.request.header.x-fd-healthprobe"},
               {"XForwardedHost", "http.request.header.x-forwarded-host"}})) {
    return;
  }
  Copy(value, leftover, key);
}

void PlatformLogs(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                  const tcommon::Map& leftover) {
  if (Renamed(key, value, body,
              {{"exception", "error.type"}, {"containerId", "container.id"}, {"containerName", "container.name"}})) {
    return;
  }
  Copy(value, leftover, key);
}

void HealthProbeLog(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                    const tcommon::Map& leftover) {
  if (key == "httpStatusCode") return PutToInt(value, body, "http.response.status_code");
  // The divisors differ because the source units do: 2500 microseconds become 0.0025 seconds here,
  // while 2500 milliseconds become 2.5 on the next line.
  if (key == "DNSLatencyMicroseconds") return PutScaled(value, body, "dns.lookup.duration", 1e6);
  if (key == "totalLatencyMilliseconds") return PutScaled(value, body, "http.request.duration", 1e3);
  if (Renamed(key, value, body,
              {{"httpVerb", "http.request.method"}, {"originIP", "server.address"}, {"probeURL", "url.full"}})) {
    return;
  }
  Copy(value, leftover, key);
}

}  // namespace

// The category must match a table name exactly, including case. An unknown or empty one gets
// CopyAll, so the result can be called without a null check. A new category needs a mapper with
// the same four parameters and a row in this table.
KeyMapper MapperFor(std::string_view category) {
  static constexpr std::pair<std::string_view, KeyMapper> kMappers[] = {
      {"AppServiceAppLogs", AppLogs},
      {"AppServiceAuditLogs", AuditLogs},
      {"AppServiceAuthenticationLogs", AuthenticationLogs},
      {"AppServiceConsoleLogs", ConsoleLogs},
      {"AppServiceHTTPLogs", HTTPLogs},
      {"AppServiceIPSecAuditLogs", IPSecAuditLogs},
      {"AppServicePlatformLogs", PlatformLogs},
      {"FrontDoorHealthProbeLog", HealthProbeLog},
  };
  for (const auto& [name, mapper] : kMappers) {
    if (name == category) return mapper;
  }
  return CopyAll;
}

// Gives other files access to CopyAll, which the unnamed namespace otherwise hides, without going
// through a category lookup.
KeyMapper CopyingMapper() { return CopyAll; }

}  // namespace quarnel::azurelogs
