/*
 * Binds the YAML keys of the MongoDB receiver to struct members, supplies defaults, checks the
 * decoded result and derives from it what a client needs to connect. The default functions run as
 * member initializers of Config, so they are in place before a key is decoded over them. Validate
 * then looks at the decoded values as a whole and returns its findings as one error. The remaining
 * const methods work out their answers from the members on each call, and keep the credential
 * apart from the connection string.
 */
#include "receiver/mongodbreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::mongodbreceiver {

using cfgmap::Field;
using namespace std::chrono_literals;

cfgmap::FieldList<QuerySampleCollection> QuerySampleCollection::Fields() {
  return {Field("max_rows_per_query", &QuerySampleCollection::max_rows_per_query)
              .Doc("Most running operations recorded per server in one query-sample scrape; above 0.")};
}

cfgmap::FieldList<TopQueryCollection> TopQueryCollection::Fields() {
  return {Field("collection_interval", &TopQueryCollection::collection_interval)
              .Doc("Time between two top query collections."),
          Field("max_query_sample_count", &TopQueryCollection::max_query_sample_count)
              .Doc("Most slow operations read per collection from each database's profiler, and in all from the log."),
          Field("max_explain_each_interval", &TopQueryCollection::max_explain_each_interval)
              .Doc("Most explain commands sent per collection; 0: no plans."),
          Field("top_query_count", &TopQueryCollection::top_query_count)
              .Doc("Most operations reported per collection, slowest first."),
          Field("query_plan_cache_size", &TopQueryCollection::query_plan_cache_size)
              .Doc("Most plans kept between collections; 0: no cache, every slow query is explained again."),
          Field("query_plan_cache_ttl", &TopQueryCollection::query_plan_cache_ttl)
              .Doc("Time a kept plan is used before it is asked for again.")};
}

// Starts from the scraper helper's defaults and overrides three values, so other controller
// settings follow that library. The inner call has to stay qualified: inside the class the bare
// name would find this function and recurse.
scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 1min;
  c.initial_delay = 1s;
  // Zero although Config::timeout starts at one minute: the two differ until a timeout key is
  // given, which then sets both.
  c.timeout = 0s;
  return c;
}

// One localhost entry, so a section without a hosts key gets past the empty check in Validate; an
// explicit empty list replaces it and fails there.
std::vector<confignet::TCPAddrConfig> Config::DefaultHosts() {
  confignet::TCPAddrConfig h;
  h.endpoint = std::string(kDefaultEndpoint);
  return {h};
}

cfgmap::FieldList<Config> Config::Fields() {
  // A ",squash" entry has no key of its own: the keys of that struct are read at the same level as
  // hosts and tls. Structs may share a key on purpose, as timeout reaches both the controller and
  // this struct, and resource_attributes both builders. A new key that reuses such a name would
  // set both places.
  return {Field(",squash", &Config::controller, "ControllerConfig"),
          Field("tls", &Config::tls).Doc("TLS of every connection; on by default (insecure: true for plain TCP)."),
          Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig"),
          Field(",squash", &Config::logs_builder, "LogsBuilderConfig"),
          Field("query_sample_collection", &Config::query_sample_collection)
              .Doc("Settings of the query samples (event db.server.query_sample)."),
          Field("top_query_collection", &Config::top_query_collection)
              .Doc("Settings of the top queries and their explain plans (event db.server.top_query)."),
          Field("hosts", &Config::hosts).Doc("Servers to contact (only endpoint, host:port, is used)."),
          Field("scheme", &Config::scheme)
              .Doc("Connection-string scheme, mongodb or mongodb+srv; empty: mongodb.")
              .OneOf({"", "mongodb", "mongodb+srv"}),
          Field("username", &Config::username).Doc("User name of the credential; required with password."),
          Field("password", &Config::password).Doc("Password of the credential; required with username."),
          Field("auth_mechanism", &Config::auth_mechanism).Doc("Authentication mechanism; empty: the server's."),
          Field("auth_source", &Config::auth_source).Doc("Database that holds the user; empty: admin."),
          Field("auth_mechanism_properties", &Config::auth_mechanism_properties)
              .Doc("Properties of the authentication mechanism."),
          Field("replica_set", &Config::replica_set).Doc("Replica-set name of the connection."),
          Field("timeout", &Config::timeout)
              .Doc("Connect timeout of every client, operation timeout of secondary clients and the longest an "
                   "explain may take; also the scrape deadline when set."),
          Field("direct_connection", &Config::direct_connection)
              .Doc("Connect to the configured host only: no topology discovery, no secondaries.")};
}

Error Config::Validate() const {
  // Returns at once, so this message stands alone; the later checks add to errs, and their order
  // is the order of the joined text.
  if (hosts.empty()) return Error::New("no hosts were specified in the config");
  std::vector<Error> errs;
  for (const confignet::TCPAddrConfig& h : hosts) {
    // One message per empty endpoint, so two empty ones give the text twice.
    if (h.endpoint.empty()) errs.push_back(Error::New("no endpoint specified for one of the hosts"));
  }
  // The comparison is exact, so "MongoDB" is refused. An empty scheme passes, and ConnectionString
  // writes it as mongodb.
  if (!scheme.empty() && scheme != "mongodb" && scheme != "mongodb+srv") {
    errs.push_back(Errorf("invalid scheme {}, must be \"mongodb\" or \"mongodb+srv\"", Quote(scheme)));
  }
  // An SRV scheme looks the servers up in DNS from one name, so a list of hosts has no meaning
  // with it.
  if (scheme == "mongodb+srv" && hosts.size() != 1) {
    errs.push_back(Error::New("mongodb+srv scheme requires exactly one host"));
  }
  // The opaque type must be converted explicitly before its text can be examined. Both empty or
  // both filled pass; a half-filled pair does not.
  const std::string pass(password);
  if (!username.empty() && pass.empty()) {
    errs.push_back(Error::New("username provided without password"));
  } else if (!pass.empty() && username.empty()) {
    errs.push_back(Error::New("password provided without user"));
  }
  // Applies even while the query sample event is off, unlike the top query limits below. The type
  // is unsigned, so zero is the one value to refuse.
  if (query_sample_collection.max_rows_per_query == 0) {
    errs.push_back(Error::New("query_sample_collection.max_rows_per_query must be greater than 0"));
  }
  // The TLS context is built just to bring out problems such as an unreadable CA file, then
  // dropped. Loading through a copy leaves this const object's own settings alone.
  configtls::ClientConfig copy = tls;
  if (Result<std::shared_ptr<configtls::TLSContext>> loaded = copy.LoadTLSConfig(); !loaded.ok()) {
    errs.push_back(Errorf("error loading tls configuration: {}", loaded.error()));
  }
  // These limits count only while the event is on: top_query_count: 0 is accepted with the event
  // off.
  if (logs_builder.events.db_server_top_query.enabled) {
    const TopQueryCollection& t = top_query_collection;
    if (t.top_query_count < 1)
      errs.push_back(Error::New("top_query_collection.top_query_count must be greater than 0"));
    if (t.max_query_sample_count < 1) {
      errs.push_back(Error::New("top_query_collection.max_query_sample_count must be greater than 0"));
    }
    // Zero is legal here and for the plan cache size, where it turns the feature off; the two
    // counts above must be at least 1.
    if (t.max_explain_each_interval < 0) {
      errs.push_back(Error::New("top_query_collection.max_explain_each_interval must not be negative"));
    }
    if (t.query_plan_cache_size < 0) {
      errs.push_back(Error::New("top_query_collection.query_plan_cache_size must not be negative"));
    }
    if (t.collection_interval < 1ns) {
      errs.push_back(Error::New("top_query_collection.collection_interval must be greater than 0"));
    }
    if (t.query_plan_cache_ttl < 1ns) {
      errs.push_back(Error::New("top_query_collection.query_plan_cache_ttl must be greater than 0"));
    }
  }
  // With nothing collected the result is no error, which is how a valid configuration ends.
  return Join(errs, kErrorListSeparator);
}

std::vector<std::string> Config::HostList() const {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const confignet::TCPAddrConfig& h : hosts) out.push_back(h.endpoint);
  return out;
}

Credential Config::BuildCredential() const {
  Credential c;
  c.username = username;
  c.password = std::string(password);
  // Derived from the text, so an empty password counts as not set. Nothing else is checked here: a
  // mechanism may come without a name or password.
  c.password_set = !c.password.empty();
  c.auth_mechanism = auth_mechanism;
  c.auth_source = auth_source;
  c.auth_mechanism_properties = auth_mechanism_properties;
  return c;
}

bool Config::SendsCredential() const {
  // A name without a password does not count by itself, but a mechanism alone does, as with
  // MONGODB-X509.
  return (!username.empty() && !std::string(password).empty()) || !auth_mechanism.empty();
}

std::string Config::SecondaryDiscoverySkipReason() const {
  // Tested first, so this reason is the one given when both apply.
  if (direct_connection) return "direct_connection is enabled";
  if (scheme == "mongodb+srv") return "the mongodb+srv scheme applies TLS that secondary connections cannot inherit";
  return {};
}

// Joins the endpoints with commas in configured order. The credential, replica set and other
// options are not in the text, so a client has to be given them separately.
std::string Config::ConnectionString() const {
  std::string out = scheme.empty() ? std::string("mongodb") : scheme;
  out += "://";
  bool first = true;
  for (const confignet::TCPAddrConfig& h : hosts) {
    if (!first) out += ',';
    first = false;
    out += h.endpoint;
  }
  return out;
}

}  // namespace quarnel::mongodbreceiver
