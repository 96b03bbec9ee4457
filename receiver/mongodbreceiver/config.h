// The MongoDB receiver's configuration.
//
//   receivers:
//     mongodb:
//       hosts: [{endpoint: db1:27017}, {endpoint: db2:27017}]
//       scheme: mongodb                 # or mongodb+srv (one host)
//       username: otel
//       password: ${env:MONGODB_PASSWORD}
//       auth_source: admin
//       replica_set: rs0
//       direct_connection: false        # true: this host only, no discovery of secondaries
//       timeout: 10s                    # both the scrape deadline and the client's timeout
//       tls: {insecure: true}           # TLS is on by default (ca_file or ca_pem, cert and key, versions ...)
//
// Validation texts (all joined by "; "): "no hosts were specified in the
// config" (alone), "no endpoint specified for one of the hosts", "invalid
// scheme %q, must be \"mongodb\" or \"mongodb+srv\"", "mongodb+srv scheme
// requires exactly one host", "username provided without password",
// "password provided without user",
// "query_sample_collection.max_rows_per_query must be greater than 0",
// "error loading tls configuration: %w", and with the top query event on the
// "top_query_collection.*" limits. Every key of `tls` applies as for the
// other clients (the client's own TLS, stream.h).
//
// The query events (logs), each off by default:
//
//       events:
//         db.server.query_sample: {enabled: true}   # running operations, every collection_interval
//         db.server.top_query: {enabled: true}      # the slowest operations of each interval
//       query_sample_collection: {max_rows_per_query: 100}
//       top_query_collection: {collection_interval: 1m, top_query_count: 500, max_explain_each_interval: 250}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "config/confignet/confignet.h"
#include "config/configopaque/opaque.h"
#include "config/configtls/configtls.h"
#include "internal/base/error.h"
#include "receiver/mongodbreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::mongodbreceiver {

struct QuerySampleCollection {
  uint64_t max_rows_per_query = 100;
  static cfgmap::FieldList<QuerySampleCollection> Fields();
};

struct TopQueryCollection {
  cfgmap::Duration collection_interval{std::chrono::minutes(1)};
  int64_t max_query_sample_count = 1000;
  int64_t max_explain_each_interval = 250;
  int64_t top_query_count = 500;
  int query_plan_cache_size = 500;
  cfgmap::Duration query_plan_cache_ttl{std::chrono::minutes(10)};
  static cfgmap::FieldList<TopQueryCollection> Fields();
};

// The credential of a client; a field is empty when not configured.
struct Credential {
  std::string username;
  std::string password;
  bool password_set = false;
  std::string auth_mechanism;
  std::string auth_source;
  std::map<std::string, std::string> auth_mechanism_properties;
};

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  configtls::ClientConfig tls{};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  // `events` and the same `resource_attributes` as the metrics.
  metadata::LogsBuilderConfig logs_builder = metadata::DefaultLogsBuilderConfig();
  QuerySampleCollection query_sample_collection{};
  TopQueryCollection top_query_collection{};
  std::vector<confignet::TCPAddrConfig> hosts = DefaultHosts();
  std::string scheme{};
  std::string username{};
  configopaque::String password{};
  std::string auth_mechanism{};
  std::string auth_source{};
  std::map<std::string, std::string> auth_mechanism_properties{};
  std::string replica_set{};
  cfgmap::Duration timeout{std::chrono::minutes(1)};
  bool direct_connection = false;

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static std::vector<confignet::TCPAddrConfig> DefaultHosts();
  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;

  // The endpoints of `hosts`, in order.
  std::vector<std::string> HostList() const;
  Credential BuildCredential() const;
  // Whether a client gets the credential: user name and password, or a mechanism.
  bool SendsCredential() const;
  // Why secondaries are not looked for; empty when they are.
  std::string SecondaryDiscoverySkipReason() const;
  // "mongodb://h1,h2" (or the configured scheme); never holds the credential.
  std::string ConnectionString() const;
};

inline constexpr std::string_view kDefaultEndpoint = "localhost:27017";

}  // namespace quarnel::mongodbreceiver
