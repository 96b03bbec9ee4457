/*
 * Supplies the receiver's default settings, the table that maps section keys to members, and the
 * decoding and checking of a section. Unmarshal fills the struct through that table and notes the
 * keys it does not cover; Validate then judges the values.
 */
#include "receiver/rabbitmqreceiver/config.h"

#include "cfgmap/codec.h"
#include "internal/base/hint.h"
#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::rabbitmqreceiver {

using namespace std::chrono_literals;

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = 0s;
  return c;
}

confighttp::ClientConfig Config::DefaultClientConfig() {
  confighttp::ClientConfig c = confighttp::NewDefaultClientConfig();
  c.endpoint = std::string(kDefaultEndpoint);
  c.timeout = 10s;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  // The client comes after the controller: printed, `timeout` shows the
  // request time-out.
  return {cfgmap::Field(",squash", &Config::controller, "ControllerConfig"),
          cfgmap::Field(",squash", &Config::client, "ClientConfig"),
          cfgmap::Field("username", &Config::username).Doc("User name of the management API (HTTP Basic).").Required(),
          cfgmap::Field("password", &Config::password).Doc("Password of the management API user.").Required(),
          cfgmap::Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig")};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  // The copy skips the top-level unmarshaler, which is this very method; without that, decoding
  // into this object would come back here without end.
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
  // Cleared first, so that decoding a second time does not list earlier keys again.
  ignored_keys.clear();
  cfgmap::detail::KeySet known;
  if (!cfgmap::detail::KnownKeys<Config>(known)) return {};
  const std::vector<std::string> taken(known.begin(), known.end());
  for (const auto& [key, unused] : conf.Tree()) {
    if (known.count(key) != 0) continue;
    // If ClosestWord offers username for usernme, the entry reads: usernme (did you mean
    // `username`?).
    const std::string close = ClosestWord(key, taken);
    ignored_keys.push_back(close.empty() ? key : key + " (did you mean `" + close + "`?)");
  }
  return {};
}

Error Config::Validate() const {
  // The checks do not stop at the first failure, so one run reports a missing user, a missing
  // password and a bad endpoint together.
  std::vector<Error> errs;
  if (username.empty()) errs.push_back(Error::New("\"username\" not specified in config"));
  if (password.IsZero()) errs.push_back(Error::New("\"password\" not specified in config"));
  if (Result<parseutils::URL> u = parseutils::ParseURL(client.endpoint); !u.ok()) {
    errs.push_back(Errorf("\"endpoint\" must be in the form of <scheme>://<hostname>:<port>: {}", u.error()));
  }
  return Join(errs);
}

}  // namespace quarnel::rabbitmqreceiver
