// The Apache receiver's scraper: fetches the status page in its
// machine-readable form ("?auto"), reads its "Key: value" lines and records
// the values it knows through the generated MetricsBuilder, under the older
// names, the newer names or both (the two naming gates, read when the
// receiver is made). All points of one scrape share one timestamp and one
// resource (apache.server.name, apache.server.port).
//
// Scrape errors: "failed to connect to Apache HTTPd" (no client: start did
// not run or failed), "unexpected status %d" (a status other than 2xx),
// "status page larger than 1048576 bytes", the client's transport errors
// (each of these fails the whole scrape, logged as "failed to fetch Apache
// Httpd stats"), and one partial error per value that does not parse.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "component/component.h"
#include "config/confighttp/client.h"
#include "receiver/apachereceiver/config.h"
#include "scraper/scraper.h"

namespace quarnel::apachereceiver {

// The largest status page read.
inline constexpr size_t kMaxStatusPageBytes = size_t{1} << 20;

// The page's "Key: value" lines (split at the first ": "; keys and values
// kept as written, a later key replaces an earlier one; lines without ": "
// ignored).
std::map<std::string, std::string, std::less<>> ParseStats(std::string_view page);

// Counts of the scoreboard's characters by worker state: the eleven known
// states always, "unknown" only when some other character occurs.
std::map<std::string, int64_t, std::less<>> ParseScoreboard(std::string_view scoreboard);

// The server name and port of the resource: the endpoint's host (without
// the brackets of an IPv6 literal) and its port, or 80/443 for http/https
// without one.
struct ServerAddress {
  std::string name;
  std::string port;
};
Result<ServerAddress> ParseResourceAttributes(std::string_view endpoint);

class Scraper {
 public:
  Scraper(const Config& cfg, ServerAddress server, const component::CreateSettings& set);

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  // The page's text, or the failure that kept it away.
  Result<std::string> GetStats(const Context& ctx);

 private:
  void ApplyCPUTimeNewFormat(const tmetric::Metrics& md) const;

  Config cfg_;
  component::TelemetrySettings telemetry_;
  metadata::MetricsBuilder mb_;
  ServerAddress server_;
  bool emit_old_;
  bool emit_new_;
  std::unique_ptr<confighttp::Client> client_;
};

}  // namespace quarnel::apachereceiver
