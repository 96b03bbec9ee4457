/*
 * Decodes and checks the engine's connection settings and applies the API version rules. Unmarshal
 * fills a Config from its section and Validate then looks at the finished values. A version is
 * first normalised to two numbers, and only that form is compared with a minimum, part by part as
 * integers. Failures come back as errors, and their text quotes the setting concerned.
 */
#include "internal/docker/config.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "cfgmap/codec.h"

namespace quarnel::docker {

namespace {

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Gives at least one part, and empty parts are kept: \"1.\" becomes \"1\" and \"\", and an empty
// text one empty part.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal integer with an optional sign, as the version parts are read.
Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reads no sign into an unsigned number, so \"+-5\" is a syntax error. When the
  // number is too large it still moves end past all digits, which lets pure digits go on to the
  // range check below.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Errorf("parsing {}: invalid syntax", Quote(text));
  }
  // A negative number may reach 2^63, a positive one 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Errorf("parsing {}: value out of range", Quote(text));
  }
  // Negated while still unsigned, so that the smallest int64_t is reached without signed overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Position by position, a part that does not parse or is missing counting 0.
int CompareVersions(std::string_view a, std::string_view b) {
  // Parts compare as numbers, not as text: 1.4 is below 1.25 because 4 is below 25, and 1.25
  // equals 1.25.0.
  if (a == b) return 0;
  const std::vector<std::string_view> pa = SplitAll(a, '.');
  const std::vector<std::string_view> pb = SplitAll(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    auto number = [](const std::vector<std::string_view>& parts, size_t i) -> int64_t {
      if (i >= parts.size()) return 0;
      Result<int64_t> n = ParseDecimal(parts[i]);
      return n.ok() ? *n : 0;
    };
    const int64_t x = number(pa, i), y = number(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("Address of the Docker daemon's API (unix:// socket or tcp://)."),
          cfgmap::Field("timeout", &Config::timeout).Doc("Time one API call may take."),
          cfgmap::Field("excluded_images", &Config::excluded_images)
              .Doc("Images whose containers are left out; globs and /regex/ allowed, ! negates."),
          cfgmap::Field("api_version", &Config::docker_api_version).Doc("Docker API version to speak."),
          cfgmap::Field("tls", &Config::tls).Doc("TLS settings for a daemon reached over TCP."),
          cfgmap::Field("stream_stats", &Config::stream_stats)
              .Doc("Keep a statistics stream open per container instead of asking on each collection.")};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  // An absent section leaves the defaults in place.
  if (conf.IsNil()) return {};
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  Error err = own.Unmarshal(this, {.ignore_unused = true});
  if (!err) return {};
  // An unquoted 1.40 is read as the number 1.4, so the hint prints two decimals to give back 1.40.
  // It is appended to whatever decoding error occurred, provided that api_version is a float.
  const cfgmap::Value raw = conf.Get("api_version");
  if (raw.IsScalar() && (raw.scalar().kind() == Plain::Kind::Float64 || raw.scalar().kind() == Plain::Kind::Float32)) {
    return Error::Wrapping(fmt::format("{}.\n\nHint: You may want to wrap the 'api_version' value in quotes "
                                       "(api_version: \"{:1.2f}\")",
                                       err.Message(), raw.scalar().AsFloat()),
                           {err});
  }
  return err;
}

// Loads the TLS material only to see whether it can be loaded, and drops the result. Image
// patterns and the API version are not looked at here; Client::New refuses bad ones.
Error Config::Validate() const {
  if (endpoint.empty()) return Error::New("endpoint must be specified");
  if (const configtls::ClientConfig* t = tls.Get()) {
    Result<std::shared_ptr<configtls::TLSContext>> loaded = t->LoadTLSConfig();
    if (!loaded.ok()) return Errorf("invalid tls configuration: {}", loaded.error());
  }
  return {};
}

Result<std::string> NewAPIVersion(std::string_view version) {
  const std::string_view trimmed = TrimSpace(version);
  const std::vector<std::string_view> parts = SplitAll(trimmed, '.');
  if (trimmed.empty() || parts.size() > 2) return Errorf("invalid version {}", Quote(trimmed));
  int64_t numbers[2] = {0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = TrimSpace(parts[i]);
    // An empty part keeps its 0, so \".5\" becomes 0.5 and \".\" becomes 0.0.
    if (part.empty()) continue;
    Result<int64_t> n = ParseDecimal(part);
    if (!n.ok()) return Errorf("invalid version {}: {}", Quote(trimmed), n.error());
    numbers[i] = *n;
  }
  return fmt::format("{}.{}", numbers[0], numbers[1]);
}

// The minimum is not normalised, and a part of it that is no number would count as 0. The message
// shows the version as configured, blanks included.
Error VersionIsValidAndGTE(std::string_view version, std::string_view minimum) {
  Result<std::string> normalised = NewAPIVersion(version);
  if (!normalised.ok()) return normalised.error();
  if (CompareVersions(*normalised, minimum) < 0) {
    return Errorf("\"api_version\" {} must be at least {}", version, minimum);
  }
  return {};
}

bool IsTCPEndpoint(std::string_view endpoint) {
  std::string lower(endpoint.substr(0, 7));
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.starts_with("tcp://") || lower.starts_with("http://");
}

}  // namespace quarnel::docker
