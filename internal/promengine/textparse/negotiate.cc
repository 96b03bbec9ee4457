/*
 * Both directions of a scrape's content negotiation run on one constant table with a row per known
 * protocol. For the request, AcceptHeader turns the configured protocols into a weighted list of
 * media types. For the answer, FormatForContentType maps the Content-Type to a parser format and
 * turns to the fallback protocol only when the type is not recognised. The functions share no
 * mutable state, so they may be called in any order.
 */
#include "internal/promengine/textparse/negotiate.h"

#include <array>
#include <vector>

namespace quarnel::promengine::textparse {
namespace {

struct Protocol {
  ScrapeProtocol protocol;
  std::string_view name;
  std::string_view media_type;
  Format format;
};

// Rows stand in the order of the ScrapeProtocol enumerators, because Of() uses the enumerator's
// value as the index. A new protocol needs its enumerator and its row at the same position.
constexpr std::array<Protocol, 5> kProtocols = {{
    {ScrapeProtocol::PrometheusProto, "PrometheusProto",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
     Format::PrometheusProto},
    {ScrapeProtocol::OpenMetricsText100, "OpenMetricsText1.0.0", "application/openmetrics-text;version=1.0.0",
     Format::OpenMetrics},
    {ScrapeProtocol::OpenMetricsText001, "OpenMetricsText0.0.1", "application/openmetrics-text;version=0.0.1",
     Format::OpenMetrics},
    {ScrapeProtocol::PrometheusText100, "PrometheusText1.0.0", "text/plain;version=1.0.0;escaping=allow-utf-8",
     Format::PrometheusText},
    {ScrapeProtocol::PrometheusText004, "PrometheusText0.0.4", "text/plain;version=0.0.4", Format::PrometheusText},
}};

const Protocol& Of(ScrapeProtocol p) { return kProtocols[static_cast<size_t>(p)]; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parameter `key` of a media type's parameter list, unquoted; parameter
// names are case-insensitive, values are compared as given.
std::optional<std::string> Param(std::string_view params, std::string_view key) {
  // Each pass cuts one piece off the front. For key "encoding", the list `proto=a;
  // encoding="delimited"` first yields `proto=a`, which is skipped, then the second piece, which
  // returns `delimited`. The first match wins.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = p.find('=');
    // Only the parameter's name is lowered, so `key` must be given in lower case.
    if (eq == std::string_view::npos || Lower(Trim(p.substr(0, eq))) != key) continue;
    std::string_view v = Trim(p.substr(eq + 1));
    // The size check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::string_view ScrapeProtocolName(ScrapeProtocol p) { return Of(p).name; }
std::string_view ScrapeProtocolMediaType(ScrapeProtocol p) { return Of(p).media_type; }
Format ScrapeProtocolFormat(ScrapeProtocol p) { return Of(p).format; }

std::optional<ScrapeProtocol> ParseScrapeProtocol(std::string_view name) {
  for (const Protocol& p : kProtocols) {
    if (p.name == name) return p.protocol;
  }
  return std::nullopt;
}

std::string AcceptHeader(std::span<const ScrapeProtocol> protocols) {
  std::string out;
  // Starts at 6 for five protocols, so weights run from 0.6 down to 0.1 at the lowest. The number
  // is written straight after "0.", so the order holds only while it has one digit: 0.10 would
  // rank below 0.9.
  size_t weight = kProtocols.size() + 1;
  std::array<bool, kProtocols.size()> seen{};
  for (ScrapeProtocol p : protocols) {
    // Skipped before a weight is taken, so a repeated protocol leaves no gap in the weights.
    if (seen[static_cast<size_t>(p)]) continue;
    seen[static_cast<size_t>(p)] = true;
    out.append(Of(p).media_type);
    out.append(";q=0.");
    out.append(std::to_string(weight--));
    out.push_back(',');
  }
  out.append("*/*;q=0.");
  out.append(std::to_string(weight));
  return out;
}

std::optional<FormatChoice> FormatForContentType(std::string_view content_type, std::optional<ScrapeProtocol> fallback,
                                                 std::string* error) {
  size_t semi = content_type.find(';');
  std::string media = Lower(Trim(content_type.substr(0, semi)));
  std::string_view params = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi + 1);
  if (media == "text/plain") return FormatChoice{Format::PrometheusText, false};
  if (media == "application/openmetrics-text") return FormatChoice{Format::OpenMetrics, false};
  // A missing parameter gives nullopt, which equals neither wanted value, so such protobuf goes on
  // to the fallback like an unknown type.
  if (media == "application/vnd.google.protobuf" &&
      Param(params, "proto") == std::optional<std::string>("io.prometheus.client.MetricFamily") &&
      Param(params, "encoding") == std::optional<std::string>("delimited")) {
    return FormatChoice{Format::PrometheusProto, false};
  }
  if (fallback) return FormatChoice{Of(*fallback).format, true};
  // `error` may be null, and is written only when no format is returned.
  if (error != nullptr) {
    *error = media.empty()
                 ? "missing Content-Type and no fallback scrape protocol"
                 : "unsupported Content-Type \"" + std::string(content_type) + "\" and no fallback scrape protocol";
  }
  return std::nullopt;
}

}  // namespace quarnel::promengine::textparse
