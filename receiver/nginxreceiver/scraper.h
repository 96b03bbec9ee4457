// The Nginx receiver's scraper: fetches the basic status page, reads its
// seven counters with one template and records them as four metrics. A
// scrape that fails records nothing.
//
// Scrape errors (each logged as "Failed to fetch nginx stats"):
//   "failed to create a get request: %s", "failed to get %s: %s",
//   "expected 200 response, got %d", "failed to read the response body: %s"
//   (also "status page larger than 1048576 bytes"),
//   "failed to parse response body %q: failed to scan template metrics: %s"
//   (the body quoted up to its first 256 bytes).
#pragma once

#include <memory>
#include <string_view>

#include "component/component.h"
#include "config/confighttp/client.h"
#include "receiver/nginxreceiver/config.h"
#include "scraper/scraper.h"

namespace quarnel::nginxreceiver {

inline constexpr size_t kMaxStatusPageBytes = size_t{1} << 20;
// The most of a page that a parse error quotes.
inline constexpr size_t kQuotedBodyBytes = 256;

struct StubStatus {
  int64_t active = 0;
  int64_t accepted = 0;
  int64_t handled = 0;
  int64_t requests = 0;
  int64_t reading = 0;
  int64_t writing = 0;
  int64_t waiting = 0;
  friend bool operator==(const StubStatus&, const StubStatus&) = default;
};

// Reads the page by its template; the error says where it departs from it.
Result<StubStatus> ParseStubStatus(std::string_view page);

class Scraper {
 public:
  Scraper(const Config& cfg, const component::CreateSettings& set);

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  Result<StubStatus> Fetch(const Context& ctx);

  Config cfg_;
  component::TelemetrySettings telemetry_;
  metadata::MetricsBuilder mb_;
  std::unique_ptr<confighttp::Client> client_;
};

}  // namespace quarnel::nginxreceiver
