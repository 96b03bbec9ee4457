/*
 * Supplies the receiver's default scrape timing, the table that binds setting names to Config
 * members, and the split of the endpoint into host and port. NewConfigInfo runs SplitHostPort on
 * the configured endpoint and moves both halves into a ConfigInfo, so a malformed endpoint
 * surfaces there as an error that quotes it.
 */
#include "receiver/redisreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::redisreceiver {

using namespace std::chrono_literals;

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = 0s;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {
      cfgmap::Field(",squash", &Config::controller, "ControllerConfig"),
      cfgmap::Field(",squash", &Config::addr, "AddrConfig"),
      cfgmap::Field("username", &Config::username).Doc("User name sent with the password (AUTH user password)."),
      cfgmap::Field("password", &Config::password).Doc("Password sent after connecting; without it no AUTH is sent."),
      cfgmap::Field("tls", &Config::tls).Doc("TLS settings; plain TCP while insecure is true and no CA is set."),
      cfgmap::Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig")};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [addr](std::string_view why) -> Error { return Errorf("address {}: {}", addr, why); };
  // The last colon separates the port. A host that still holds a colon must be bracketed:
  // "::1:6379" fails, "[::1]:6379" gives "::1" and "6379".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // Here the last colon does not directly follow the bracket: "[::1]:63:79" has too many colons,
    // "[::1]x:6379" counts as a missing port.
    if (end + 1 != colon) {
      if (addr[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = addr.substr(1, end - 1);
    // The bracket searches below start past the accepted pair, so only a further bracket is
    // refused.
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is taken as written; "localhost:" succeeds with an empty one.
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

Result<ConfigInfo> NewConfigInfo(const Config& cfg) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(cfg.addr.endpoint);
  if (!hp.ok()) return Errorf("invalid endpoint {}: {}", Quote(cfg.addr.endpoint), hp.error());
  return ConfigInfo{.address = std::move(hp->first), .port = std::move(hp->second)};
}

}  // namespace quarnel::redisreceiver
