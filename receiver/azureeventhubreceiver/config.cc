/*
 * Maps the receiver's configuration keys onto its structs and rejects combinations that the
 * receiver cannot run. The field lists tie each key to a struct member. Validate looks only at the
 * decoded values and returns the first broken rule, while CheckReferences asks the service's
 * reference context about the storage extension. Zero poll settings and an empty group are left as
 * they are here; the handler puts in its defaults when it uses them.
 */
#include "receiver/azureeventhubreceiver/config.h"

#include "cfgmap/codec.h"
#include "receiver/azureeventhubreceiver/internal/connection_string.h"

namespace quarnel::azureeventhubreceiver {

using cfgmap::Field;

// The key is `namespace` but the member is namespace_name, as `namespace` is a reserved word in
// C++.
cfgmap::FieldList<EventHubConfig> EventHubConfig::Fields() {
  return {Field("name", &EventHubConfig::name).Doc("The event hub's name; required with auth."),
          Field("namespace", &EventHubConfig::namespace_name)
              .Doc("The event hub's namespace; required with auth, and then the first part of the checkpoint keys.")};
}

cfgmap::FieldList<TimeFormat> TimeFormat::Fields() {
  return {Field("logs", &TimeFormat::logs)
              .Doc("Time layouts (reference-date notation) tried in order on log record times before ISO 8601."),
          Field("metrics", &TimeFormat::metrics).Doc("Time layouts tried on metric record times before ISO 8601."),
          Field("traces", &TimeFormat::traces).Doc("Time layouts tried on request record times before ISO 8601.")};
}

cfgmap::FieldList<BlobCheckpointStoreConfig> BlobCheckpointStoreConfig::Fields() {
  return {Field("connection", &BlobCheckpointStoreConfig::connection)
              .Doc("Storage account connection string (holds the account key); required without auth."),
          Field("storage_account_url", &BlobCheckpointStoreConfig::storage_account_url)
              .Doc("Storage account URL; required with auth."),
          Field("container_name", &BlobCheckpointStoreConfig::container_name)
              .Doc("Blob container holding the partition ownership and checkpoints.")};
}

// The OneOf list on format does not stop a wrong value from decoding: `format: Azure` decodes and
// is then turned down by Validate. A new format therefore has to be added here, in Validate and in
// EventHubReceiver::New.
cfgmap::FieldList<Config> Config::Fields() {
  return {
      Field("connection", &Config::connection)
          .Doc("Event Hubs connection string (holds the access key); required unless auth is set."),
      Field("event_hub", &Config::event_hub).Doc("The event hub's name and namespace, for auth."),
      Field("partition", &Config::partition).Doc("Only this partition is read; empty: every partition."),
      Field("offset", &Config::offset)
          .Doc("With partition: the offset (as the service reports it) after which reading starts without a "
               "checkpoint."),
      Field("storage", &Config::storage).Doc("ID of a storage extension keeping one checkpoint per partition."),
      Field("auth", &Config::auth).Doc("ID of an extension giving the token credential for the hub."),
      Field("encoding", &Config::encoding).Doc("ID of an encoding extension that decodes the event bodies."),
      Field("format", &Config::format)
          .Doc("\"azure\" (or empty): Azure records are translated; \"raw\": one log record per event body.")
          .OneOf({"", "azure", "raw"}),
      Field("group", &Config::group).Doc("Consumer group; empty: $Default."),
      Field("apply_semantic_conventions", &Config::apply_semantic_conventions)
          .Doc("Resource logs get semantic-convention attribute names."),
      Field("time_formats", &Config::time_formats).Doc("Time layouts per signal, tried before ISO 8601."),
      Field("metric_aggregation", &Config::metric_aggregation)
          .Doc("\"average\": one gauge of total/count per metric record; otherwise one gauge per aggregate."),
      Field("blob_checkpoint_store", &Config::blob_checkpoint_store)
          .Doc("Partitions shared with other agents, ownership and checkpoints in a blob container."),
      Field("poll_rate", &Config::poll_rate).Doc("Seconds a receive call waits for events; 0: 5."),
      Field("max_poll_events", &Config::max_poll_events).Doc("Events asked for per receive call; 0: 100."),
      Field("prefetch_count", &Config::prefetch_count).Doc("Events the hub may send ahead of the receive calls."),
  };
}

// Checks storage alone. The auth and encoding IDs are looked up among the host's extensions at
// start, by Handler::CheckAuth and EventHubReceiver::SetEncodingUnmarshaler, so an unknown ID
// there shows up only then.
Error Config::CheckReferences(const cfgmap::ReferenceContext& refs) const {
  if (!storage) return {};
  return extension::CheckReference(refs, "storage", *storage, extension::Offer::Storage);
}

Error Config::Validate() const {
  // With auth, the connection string is neither required nor parsed here.
  if (auth) {
    if (event_hub.name.empty()) return Error::New("event_hub.name is required when using auth");
    if (event_hub.namespace_name.empty()) return Error::New("event_hub.namespace is required when using auth");
  } else {
    if (std::string(connection).empty()) return Error::New("missing connection");
    // The parsed result is dropped: the call only brings a malformed string to light before the
    // start, and the handler parses the string again.
    Result<EventHubConnection> parsed = ParseEventHubConnection(std::string(connection));
    if (!parsed.ok()) return parsed.error();
  }
  // An encoding extension takes the place of the built-in decoders, so a non-empty format next to
  // it is an error, even `azure`, which otherwise means the same as an empty one.
  if (!encoding) {
    if (format != "" && format != kFormatRaw && format != kFormatAzure) {
      return Error::New("invalid format; must be one of [\"\" \"raw\" \"azure\"]");
    }
  } else if (!format.empty()) {
    return Error::New("format and encoding are mutually exclusive");
  }
  // An offset is a position in one partition and means nothing for the others.
  if (!offset.empty() && partition.empty()) return Error::New("cannot use 'offset' without 'partition'");
  // In this mode the partitions are shared out between agents and their checkpoints live in the
  // container, so a fixed partition, a start offset or a second checkpoint store is refused.
  if (blob_checkpoint_store) {
    const BlobCheckpointStoreConfig& b = *blob_checkpoint_store;
    if (b.container_name.empty()) return Error::New("blob_checkpoint_store.container_name is required");
    if (!auth && std::string(b.connection).empty()) {
      return Error::New("blob_checkpoint_store.connection is required when not using auth");
    }
    // With auth the URL is required even when a storage connection string is given too.
    if (auth && b.storage_account_url.empty()) {
      return Error::New("blob_checkpoint_store.storage_account_url is required when using auth");
    }
    if (!partition.empty() || !offset.empty()) {
      return Error::New("blob_checkpoint_store is mutually exclusive with partition and offset");
    }
    if (storage) return Error::New("blob_checkpoint_store is mutually exclusive with storage");
  }
  return {};
}

}  // namespace quarnel::azureeventhubreceiver
