/*
 * Supplies the receiver's defaults, binds configuration keys to struct members, and turns a
 * section into a checked configuration. The member initialisers of the struct call the two default
 * functions, so an object holds usable values before anything is decoded, and a key left out of
 * the section keeps its value. Decoding then overwrites members through the field list, and
 * validation reads the result without changing it.
 */
#include "receiver/elasticsearchreceiver/config.h"

#include "cfgmap/codec.h"
#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::elasticsearchreceiver {

using namespace std::chrono_literals;

// Starts from the scraper helper's defaults and replaces three of them. The zero time-out here
// differs from the client's 10s; the two agree once the section sets `timeout`.
scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = 0s;
  return c;
}

confighttp::ClientConfig Config::DefaultClientConfig() {
  confighttp::ClientConfig c = confighttp::NewDefaultClientConfig();
  c.endpoint = "http://localhost:9200";
  c.timeout = 10s;
  return c;
}

// The squashed entries have no key of their own: their members are read from the same level as
// `nodes` or `username`. Both lists default to `_all`, so omitting a key reads everything, while
// an explicit `[]` turns that group off.
cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field(",squash", &Config::controller, "ControllerConfig"),
          Field(",squash", &Config::client, "ClientConfig"),
          Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig"),
          Field("nodes", &Config::nodes)
              .Doc("Nodes whose statistics are read (names, identifiers or filters such as _local); empty: no node "
                   "and no cluster statistics."),
          Field("skip_cluster_metrics", &Config::skip_cluster_metrics)
              .Doc("Read neither the cluster health nor the cluster statistics."),
          Field("cluster_stats_master_only", &Config::cluster_stats_master_only)
              .Doc("Read the cluster statistics only while the node behind endpoint is the elected master."),
          Field("indices", &Config::indices)
              .Doc("Indices whose statistics are read (names or patterns); empty: no index statistics."),
          Field("index_stats_master_only", &Config::index_stats_master_only)
              .Doc("Read the index statistics only while the node behind endpoint is the elected master."),
          Field("username", &Config::username).Doc("User of HTTP Basic authentication."),
          Field("password", &Config::password).Doc("Password of HTTP Basic authentication.")};
}

// A nil section returns at once, leaving the defaults in place.
Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  // The HTTP client settings decode themselves from the whole section; the
  // other fields then take theirs, `timeout` filling the controller's too.
  // A key that no field takes is ignored, named in a warning.
  if (Error err = client.Unmarshal(conf)) return err;
  cfgmap::Conf own = conf;
  // Without this flag the decode into `this` would enter this method again instead of filling the
  // fields.
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
  // Reached only when both decodes succeeded, so a failing section reports its error without this
  // warning.
  cfgmap::WarnIgnoredKeysOf<Config>(conf);
  return {};
}

// Collects problems instead of stopping at the first. The two credential checks exclude each other
// and the endpoint chain adds at most one error, so at most two messages are joined: a username
// alone with an empty endpoint gives both.
Error Config::Validate() const {
  std::vector<Error> errs;
  const bool has_user = !username.empty();
  const bool has_password = !password.IsZero();
  if (has_password && !has_user) errs.push_back(Error::New("password was specified, but not username"));
  if (has_user && !has_password) errs.push_back(Error::New("username was specified, but not password"));
  if (client.endpoint.empty()) {
    errs.push_back(Error::New("endpoint must be specified"));
  } else if (Result<parseutils::URL> u = parseutils::ParseURL(client.endpoint); !u.ok()) {
    errs.push_back(Errorf("invalid endpoint '{}': {}", client.endpoint, u.error()));
  } else if (u->scheme != "http" && u->scheme != "https") {
    errs.push_back(Error::New("endpoint scheme must be http or https"));
  }
  if (errs.empty()) return {};
  return Join(errs);
}

}  // namespace quarnel::elasticsearchreceiver
