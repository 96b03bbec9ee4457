/*
 * Declares how configuration keys map onto the record's fields and turns a raw section into a
 * Config. Unmarshal first rewrites the older refresh key into its newer place, then hands over to
 * the generic decoder. The squashed entries put the nested records' keys at the same level as the
 * receiver's own.
 */
#include "receiver/kafkametricsreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::kafkametricsreceiver {

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field(",squash", &Config::controller, "ControllerConfig"),
          Field(",squash", &Config::client, "ClientConfig"),
          Field("cluster_alias", &Config::cluster_alias)
              .Doc("Alias of the cluster; when set, every resource carries it as kafka.cluster.alias."),
          Field("topic_match", &Config::topic_match)
              .Doc("RE2 expression selecting topics by name (matched anywhere in it)."),
          Field("group_match", &Config::group_match)
              .Doc("RE2 expression selecting consumer groups by name (matched anywhere in it)."),
          Field("refresh_frequency", &Config::refresh_frequency)
              .Doc("Older key of metadata::refresh_interval, used when that is not set."),
          Field("scrapers", &Config::scrapers)
              .Doc("Scrapers to run, in order: brokers, topics, consumers.")
              .OneOf({"brokers", "topics", "consumers"}),
          Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig")};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  cfgmap::Conf own = conf;
  // With refresh_frequency at 5m and no metadata::refresh_interval, the merge adds
  // metadata::refresh_interval = 5m; when both are set, nothing is merged and the newer key
  // stands.
  if (own.IsSet("refresh_frequency")) {
    Result<cfgmap::Conf> md = own.Sub("metadata");
    if (!md.ok()) return md.error();
    if (!md->IsSet("refresh_interval")) {
      cfgmap::Conf over = cfgmap::Conf::NewFromStringMap(
          cfgmap::Value::Map{{"metadata", cfgmap::Value::Map{{"refresh_interval", own.Get("refresh_frequency")}}}});
      if (Error err = own.Merge(over)) return err;
    }
  }
  // Without this the decoder would come back to this method and recurse.
  own.SetSkipTopLevelUnmarshaler(true);
  return own.Unmarshal(this);
}

}  // namespace quarnel::kafkametricsreceiver
