/*
 * Maps the receiver's YAML section onto Config and checks the result. The Fields lists tie keys to
 * members, so decoding writes over the defaults the structs already hold, and a key left out keeps
 * its default. Validate runs on the decoded record and reports its findings together instead of
 * stopping at the first. SplitHostPort is shared: Validate uses it to test the endpoint's form,
 * and the identity code uses it again to take the endpoint apart, so both agree on what a
 * well-formed endpoint is.
 */
#include "receiver/postgresqlreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::postgresqlreceiver {

using cfgmap::Field;
using namespace std::chrono_literals;

// The first four limits are optionals, so an absent key stays distinct from a written 0.
// max_open_total is a plain int that starts at 5: leaving it out means a bound of 5, and lifting
// the bound takes an explicit 0 or less.
cfgmap::FieldList<ConnectionPool> ConnectionPool::Fields() {
  return {Field("max_idle_time", &ConnectionPool::max_idle_time)
              .Doc("Longest time a pooled connection may stay idle; absent: no limit."),
          Field("max_lifetime", &ConnectionPool::max_lifetime)
              .Doc("Longest time a pooled connection may be reused; absent: no limit."),
          Field("max_idle", &ConnectionPool::max_idle).Doc("Most idle connections kept per database; absent: 2."),
          Field("max_open", &ConnectionPool::max_open).Doc("Most open connections per database; absent: no limit."),
          Field("max_open_total", &ConnectionPool::max_open_total)
              .Doc("Most connections the receiver holds open at once across all its databases together, with or "
                   "without the gate; at the bound a database's query closes the longest idle connection of "
                   "another, else waits for one. 0 or less: no bound.")};
}

// TopQueryCollection has a key of the same name; the two sit in separate sections and are set
// independently.
cfgmap::FieldList<QuerySampleCollection> QuerySampleCollection::Fields() {
  return {Field("max_rows_per_query", &QuerySampleCollection::max_rows_per_query)
              .Doc("Most sessions read per query sample collection.")};
}

cfgmap::FieldList<TopQueryCollection> TopQueryCollection::Fields() {
  return {Field("max_rows_per_query", &TopQueryCollection::max_rows_per_query)
              .Doc("Most statements read from the statement statistics per collection."),
          Field("top_n_query", &TopQueryCollection::top_n_query)
              .Doc("Most statements reported per collection, by execution time spent since the last."),
          Field("max_explain_each_interval", &TopQueryCollection::max_explain_each_interval)
              .Doc("Most plans asked of the server per collection."),
          Field("query_plan_cache_size", &TopQueryCollection::query_plan_cache_size)
              .Doc("Most plans kept between collections."),
          Field("query_plan_cache_ttl", &TopQueryCollection::query_plan_cache_ttl)
              .Doc("Time a kept plan is used before it is asked for again."),
          Field("collection_interval", &TopQueryCollection::collection_interval)
              .Doc("Time between two top query collections.")};
}

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  // Starts from the helper's defaults so that settings not assigned below keep the values shared
  // with other scrapers.
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = 60s;
  return c;
}

confignet::AddrConfig Config::DefaultAddrConfig() {
  confignet::AddrConfig a;
  a.endpoint = "localhost:5432";
  a.transport = "tcp";
  return a;
}

// A ",squash" entry puts its struct's keys at the receiver's own level, which is why `endpoint`
// and `transport` are written beside `username`. The password isn't marked required here because
// db_auth can take its place; Validate holds that either-or rule.
cfgmap::FieldList<Config> Config::Fields() {
  return {Field(",squash", &Config::controller, "ControllerConfig"),
          Field("username", &Config::username).Doc("Login name on the server.").Required(),
          Field("password", &Config::password).Doc("Password of the login; required unless db_auth is set."),
          Field("databases", &Config::databases)
              .Doc("Databases to scrape; empty scrapes every non-template database the server lists."),
          Field("exclude_databases", &Config::exclude_databases).Doc("Databases never scraped."),
          Field("connect_database", &Config::connect_database)
              .Doc("Database of the connection that lists databases and reads server-wide statistics."),
          Field(",squash", &Config::addr, "AddrConfig"),
          Field("tls", &Config::tls).Doc("TLS of the connections; by default required and verified (verify-full)."),
          Field("connection_pool", &Config::connection_pool)
              .Doc("Limits of the connections pooled per database (gate receiver.postgresql.connectionPool)."),
          Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig"),
          Field(",squash", &Config::logs_builder, "LogsBuilderConfig"),
          Field("query_sample_collection", &Config::query_sample_collection).Doc("Settings of the query sample event."),
          Field("top_query_collection", &Config::top_query_collection).Doc("Settings of the top query events."),
          Field("db_auth", &Config::db_auth)
              .Doc("Credential provider extension that gives the user name and password of each new connection.")};
}

// host and port are written only on success, so a caller must not read them after an error. Either
// may come back empty: ":5432" gives an empty host, and the port text is not checked to be a
// number.
Error SplitHostPort(std::string_view endpoint, std::string& host, std::string& port) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", endpoint);
  std::string_view h = endpoint.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // An endpoint like "[::1]" without a port ends here too: its last colon lies inside the
    // brackets, so h is "[:" and lacks the closing bracket. Passing this check also means h has at
    // least two characters, which keeps the size() - 2 below from wrapping.
    if (h.back() != ']') return Errorf("address {}: missing ']' in address", endpoint);
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    // Without brackets "::1:5432" can't be told apart from an address with no port, so a colon
    // left in the host is an error.
    return Errorf("address {}: too many colons in address", endpoint);
  }
  // Catches brackets in the wrong place, such as "a]b:5432", or doubled: "[[::1]]:5432" still
  // holds "[::1]" after one pair is removed.
  if (h.find_first_of("[]") != std::string_view::npos) {
    return Errorf("address {}: unexpected '[' or ']' in address", endpoint);
  }
  host = std::string(h);
  port = std::string(endpoint.substr(colon + 1));
  return {};
}

namespace {

// True for the empty string as well, since nothing is found in it.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

// The order of the checks is the order of the lines in the joined message, and the tests compare
// that text exactly.
Error Config::Validate() const {
  std::vector<Error> errs;
  if (username.empty()) errs.push_back(Error::New("invalid config: missing username"));
  if (Blank(connect_database)) {
    errs.push_back(Error::New("invalid config: 'connect_database' cannot be empty"));
  }
  // Exactly one of password and db_auth must be set; both and neither get their own message.
  const bool pw = !static_cast<std::string>(password).empty();
  if (!db_auth.IsEmpty() && pw) {
    errs.push_back(Error::New("invalid config: set either 'password' or 'db_auth', not both"));
  } else if (db_auth.IsEmpty() && !pw) {
    errs.push_back(Error::New("invalid config: missing password"));
  }
  if (!tls.server_name.empty()) errs.push_back(Error::New("invalid config: field 'ServerName' not supported"));
  if (!tls.config.max_version.empty()) errs.push_back(Error::New("invalid config: field 'MaxVersion' not supported"));
  if (!tls.config.min_version.empty()) errs.push_back(Error::New("invalid config: field 'MinVersion' not supported"));
  // The endpoint is examined only under a supported transport, so "udp" with endpoint "nowhere"
  // yields one error, not two. The host:port form holds for unix too, where the host part is the
  // socket directory. A port such as "abc" passes here and is met later, when the identity code
  // parses it.
  const std::string& transport = addr.transport.String();
  if (transport != "tcp" && transport != "unix") {
    errs.push_back(Error::New("invalid config: 'transport' must be 'tcp' or 'unix'"));
  } else {
    std::string host, port;
    if (SplitHostPort(addr.endpoint, host, port)) {
      errs.push_back(Error::New(
          "invalid config: 'endpoint' must be in the form <host>:<port> no matter what 'transport' is configured"));
    }
  }
  const metadata::EventsConfig& events = logs_builder.events;
  if (events.db_server_query_plan.enabled && !events.db_server_top_query.enabled) {
    errs.push_back(Error::New("`db.server.query_plan` requires `db.server.top_query` to be enabled"));
  }
  // With no errors collected the joined result counts as no error.
  return Join(errs);
}

}  // namespace quarnel::postgresqlreceiver
