/*
 * Defines the settings of the OTLP exporter over HTTP: the keys they are read from, the values
 * that pass and the defaults. Fields ties each key to a member of Config, with its documentation,
 * and EncodingType parses its own text. Validate covers what a single field cannot express, namely
 * that some endpoint is set, and checks the form of each one. NewDefaultConfig builds a Config
 * with the client, queue, retry and encoding settings filled in.
 */
#include "exporter/otlphttpexporter/config.h"

#include <chrono>

#include "internal/base/hint.h"

namespace quarnel::otlphttpexporter {

using namespace std::chrono_literals;

// The match is exact, so "JSON" is refused. The member is written only after the check, which
// leaves the earlier value in place when a text is refused.
Error EncodingType::UnmarshalText(std::string_view text) {
  if (text != "proto" && text != "json") {
    return Errorf("invalid encoding type: {} {}", text, AcceptedValues(text, {"proto", "json"}));
  }
  // Copies the characters, since a string_view does not own them and the caller's buffer may go
  // away.
  text_ = std::string(text);
  return {};
}

// The entries hold pointers to members, not to an object, so the list is not tied to one Config. A
// key renamed here must also be renamed in the table in Validate, which spells the endpoint keys
// again for its messages.
cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  // Squashed: the client's keys stand at the same level as the exporter's own, which is why
  // Validate calls client.endpoint just "endpoint".
  return {Field(",squash", &Config::client, "ClientConfig"),
          Field("sending_queue", &Config::sending_queue)
              .Doc("Queue in front of the sender: its size, consumers, batching and storage. At stop a queue in "
                   "memory goes on sending while the backend takes what it is sent (an export taken, or refused for "
                   "good, within the last second; a refusal worth retrying does not count), for at most 10 s from "
                   "the stop's start; then the exports running are cancelled and what is left is logged in one "
                   "record with its count. With batch, the batch begun is sent as the stop begins rather than at its "
                   "flush_timeout, a retry being sent goes on under the same rule, and a retry waiting out its "
                   "back-off is sent once more at once: what the backend takes in that time is taken, neither kept "
                   "nor sent again. A queue in storage hands out nothing more once "
                   "the exporter stops (after the receivers and processors): the exports running end as a memory "
                   "queue's do, and what it holds is kept for the next start and named in one record (\"N requests "
                   "kept in the persistent queue for the next start\"). With wait_for_result, a caller whose data is "
                   "still queued when the stop begins is told to retry (OTLP/HTTP: 503) and its data is not sent; "
                   "one whose export is running is told how it ended. Without a queue, exports in flight at stop end "
                   "as a queue's do and their callers are told to retry (OTLP/HTTP: 503)."),
          Field("retry_on_failure", &Config::retry_on_failure)
              .Doc("Retries with back-off of sends that fail in a way that may pass."),
          Field("traces_endpoint", &Config::traces_endpoint)
              .Doc("URL for traces; empty takes endpoint with /v1/traces added."),
          Field("metrics_endpoint", &Config::metrics_endpoint)
              .Doc("URL for metrics; empty takes endpoint with /v1/metrics added."),
          Field("logs_endpoint", &Config::logs_endpoint).Doc("URL for logs; empty takes endpoint with /v1/logs added."),
          Field("profiles_endpoint", &Config::profiles_endpoint)
              .Doc("URL for profiles; empty takes endpoint with /v1development/profiles added."),
          Field("encoding", &Config::encoding).Doc("Body encoding: proto or json.").OneOf({"proto", "json"})};
}

Error Config::Validate() const {
  // One endpoint of the five is enough: a configuration with only logs_endpoint passes this check.
  if (client.endpoint.empty() && traces_endpoint.empty() && metrics_endpoint.empty() && logs_endpoint.empty() &&
      profiles_endpoint.empty()) {
    return Error::New("at least one endpoint must be specified");
  }
  // "localhost:4318" reads as a URL of the scheme "localhost", which no
  // request can use: say what to write instead.
  const std::pair<std::string_view, const std::string*> endpoints[] = {{"endpoint", &client.endpoint},
                                                                       {"traces_endpoint", &traces_endpoint},
                                                                       {"metrics_endpoint", &metrics_endpoint},
                                                                       {"logs_endpoint", &logs_endpoint},
                                                                       {"profiles_endpoint", &profiles_endpoint}};
  // Stops at the first bad entry in table order, so a user with two bad endpoints sees the second
  // only after correcting the first.
  for (const auto& [key, value] : endpoints) {
    if (value->empty() || value->find("://") != std::string::npos) continue;
    return Errorf("{} \"{}\" has no scheme: add http:// or https:// (\"http://{}\")", key, *value, *value);
  }
  return {};
}

configoptional::Optional<queuebatch::Config> NewDefaultSendingQueueConfig() {
  // Some makes the optional present, so the queue is on by default.
  return configoptional::Optional<queuebatch::Config>::Some(queuebatch::NewDefaultQueueConfig());
}

Config NewDefaultConfig() {
  Config cfg;
  // Has to come before the three lines below, because it assigns the whole client struct and would
  // overwrite them.
  cfg.client = confighttp::NewDefaultClientConfig();
  cfg.client.timeout = 30s;
  cfg.client.compression = "gzip";
  cfg.client.write_buffer_size = 512 * 1024;
  cfg.sending_queue = NewDefaultSendingQueueConfig();
  // With the usual exponential back-off the waits grow by half each time: 5 s, 7.5 s, 11.25 s,
  // about 16.9 s and 25.3 s, after which the 30 s cap holds. The factor 0.5 spreads each wait by
  // half either way, so the first falls between 2.5 s and 7.5 s. Designated initializers must
  // follow the order in which the struct declares its members.
  cfg.retry_on_failure = configretry::BackOffConfig{.enabled = true,
                                                    .initial_interval = 5s,
                                                    .max_elapsed_time = 300s,
                                                    .max_interval = 30s,
                                                    .multiplier = 1.5,
                                                    .randomization_factor = 0.5};
  // Set here so that leaving out the encoding key means proto.
  cfg.encoding = EncodingType::Proto();
  return cfg;
}

}  // namespace quarnel::otlphttpexporter
