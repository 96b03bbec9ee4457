/*
 * Describes the receiver's configuration to the config loader, supplies its defaults and checks
 * the loaded values. The Fields tables tie each key to a member and its help text. On load,
 * Unmarshal first settles what a missing tls section means and then lets the loader fill the
 * object through those tables. Validate looks at the finished object and relies on that TLS choice
 * when it judges db_auth.
 */
#include "receiver/mysqlreceiver/config.h"

#include <vector>

#include "cfgmap/codec.h"

namespace quarnel::mysqlreceiver {

using cfgmap::Field;
using namespace std::chrono_literals;

// The three limits end up in the text of the statement that StatementEventsQuery builds.
cfgmap::FieldList<StatementEventsConfig> StatementEventsConfig::Fields() {
  return {Field("digest_text_limit", &StatementEventsConfig::digest_text_limit)
              .Doc("Characters of each statement digest text kept in the digest_text attribute."),
          Field("limit", &StatementEventsConfig::limit)
              .Doc("Most statement digests read per scrape, those with the largest total wait first."),
          Field("time_limit", &StatementEventsConfig::time_limit)
              .Doc("Only digests seen within this time (whole seconds) before the scrape are read.")};
}

// Two limits apply one after the other: max_query_sample_count bounds the rows read from the
// server, top_query_count the events reported from them.
cfgmap::FieldList<TopQueryCollection> TopQueryCollection::Fields() {
  return {Field("lookback_time", &TopQueryCollection::lookback_time)
              .Doc("Seconds back in the digest summary that a top query collection looks."),
          Field("max_query_sample_count", &TopQueryCollection::max_query_sample_count)
              .Doc("Most rows read from the digest summary per collection."),
          Field("top_query_count", &TopQueryCollection::top_query_count)
              .Doc("Most top query events reported per collection."),
          Field("collection_interval", &TopQueryCollection::collection_interval)
              .Doc("Least time between two top query collections."),
          Field("query_plan_cache_size", &TopQueryCollection::query_plan_cache_size)
              .Doc("Most execution plans kept; values below 1 keep one."),
          Field("query_plan_cache_ttl", &TopQueryCollection::query_plan_cache_ttl)
              .Doc("Time a kept execution plan is used before it is asked for again.")};
}

cfgmap::FieldList<QuerySampleCollection> QuerySampleCollection::Fields() {
  return {Field("max_rows_per_query", &QuerySampleCollection::max_rows_per_query)
              .Doc("Most running statements read per query sample collection.")};
}

// Starts from the shared scraper defaults and replaces three values, so the remaining settings
// follow the shared ones.
scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = 0s;
  return c;
}

// Both values satisfy Validate, so a configuration that leaves out endpoint and transport passes
// those two checks.
confignet::AddrConfig Config::DefaultAddrConfig() {
  confignet::AddrConfig a;
  a.endpoint = "localhost:3306";
  a.transport = "tcp";
  return a;
}

// The ",squash" entries lift the keys of a nested struct to the receiver's own level, so endpoint
// stands beside username. A new key here must therefore not clash with a key of a squashed struct.
cfgmap::FieldList<Config> Config::Fields() {
  return {
      Field(",squash", &Config::controller, "ControllerConfig"),
      Field("username", &Config::username).Doc("Login name on the server."),
      Field("password", &Config::password).Doc("Password of the login; empty when db_auth gives it."),
      Field("database", &Config::database).Doc("Default database of every connection; empty: none."),
      Field("allow_native_passwords", &Config::allow_native_passwords)
          .Doc("Whether the native password authentication method may be used."),
      Field(",squash", &Config::addr, "AddrConfig"),
      Field("tls", &Config::tls)
          .Doc("TLS of the connections; absent: plain text; present (even empty): TLS with the server's "
               "certificate verified."),
      Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig"),
      Field(",squash", &Config::logs_builder, "LogsBuilderConfig"),
      Field("statement_events", &Config::statement_events).Doc("Settings of the statement digest metrics."),
      Field("top_query_collection", &Config::top_query_collection).Doc("Settings of the top query events."),
      Field("query_sample_collection", &Config::query_sample_collection).Doc("Settings of the query sample events."),
      Field("db_auth", &Config::db_auth)
          .Doc("Credential provider extension that gives the password of each new connection; requires "
               "verified TLS.")};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  // An absent section leaves the object as it was, including its TLS settings.
  if (conf.IsNil()) return {};
  // Asks whether the key is there, not whether it holds something, so an empty tls section still
  // means verified TLS. Only a missing key selects plain text.
  if (!conf.IsSet("tls")) {
    tls = configtls::ClientConfig{};
    tls.insecure = true;
  }
  cfgmap::Conf own = conf;
  // Without this flag the call below would come back to this method and recurse without end. It is
  // set on a copy, not on the caller's conf.
  own.SetSkipTopLevelUnmarshaler(true);
  return own.Unmarshal(this);
}

// Collects the problems instead of stopping at the first, so that one run shows the user what to
// correct.
Error Config::Validate() const {
  std::vector<Error> errs;
  if (username.empty()) errs.push_back(Error::New("invalid config: missing username"));
  // The db_auth checks form a chain and report at most one error: a password together with
  // insecure TLS names just the password conflict.
  if (!db_auth.IsEmpty()) {
    if (!static_cast<std::string>(password).empty()) {
      errs.push_back(Error::New("invalid config: set either 'password' or 'db_auth', not both"));
    } else if (tls.insecure) {
      // Also reached when the tls section is missing, because Unmarshal then sets insecure.
      errs.push_back(Error::New("invalid config: 'db_auth' requires TLS; set 'tls.insecure' to false"));
    } else if (tls.insecure_skip_verify) {
      errs.push_back(
          Error::New("invalid config: 'db_auth' sends its password in clear text and requires a verified server "
                     "certificate; 'tls.insecure_skip_verify' cannot be used with it"));
    }
  }
  const std::string& transport = addr.transport.String();
  // The endpoint is looked at only once the transport is known to be valid.
  if (transport != "tcp" && transport != "unix") {
    errs.push_back(Error::New("invalid config: 'transport' must be 'tcp' or 'unix'"));
  } else if (addr.endpoint.empty()) {
    errs.push_back(Error::New("invalid config: missing endpoint"));
  }
  const metadata::EventsConfig& events = logs_builder.events;
  // A plan belongs to a statement found by one of the other two events, so one of them is enough:
  // plan and query sample on with top query off passes.
  if (events.db_server_query_plan.enabled && !events.db_server_top_query.enabled &&
      !events.db_server_query_sample.enabled) {
    errs.push_back(
        Error::New("invalid config: 'db.server.query_plan' requires 'db.server.top_query' or 'db.server.query_sample' "
                   "to be enabled"));
  }
  return Join(errs);
}

}  // namespace quarnel::mysqlreceiver
