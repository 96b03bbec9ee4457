// The Event Hubs client over AMQP 1.0: one connection per hub client, opened
// on first use (TLS verifying the namespace's certificate and name; plain
// AMQP only for a connection string of the development emulator, with
// UseDevelopmentEmulator=true), SASL ANONYMOUS, then a shared access token
// put on the `$cbs` node for "sb://<host>/<hub>" and renewed before it
// expires. Hub and partition properties come from the `$management` node;
// each partition client is a receiver link on
// "<hub>/ConsumerGroups/<group>/Partitions/<id>" whose source carries the
// selector filter of its start position, with the prefetch count as its
// credit.
//
// A link the service detaches with "amqp:link:stolen" (another receiver took
// the partition) reports ErrOwnershipLost for good; any other detach, or a
// lost connection, is reported once, and the next receive attaches again
// (reconnecting when needed) just after the last event handed out. Tokens
// and keys appear in no error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "receiver/azureeventhubreceiver/handler.h"
#include "receiver/azureeventhubreceiver/internal/connection_string.h"
#include "receiver/azureeventhubreceiver/internal/hub.h"

namespace quarnel::azureeventhubreceiver {

struct AmqpOptions {
  // How long a token is valid, and how long before its expiry the next one
  // is put.
  std::chrono::milliseconds token_lifetime{std::chrono::hours(1)};
  std::chrono::milliseconds renew_before{std::chrono::minutes(5)};
  // The longest wait for the connection, a reply or an attach.
  std::chrono::milliseconds operation_timeout{std::chrono::seconds(60)};
  // Trusted CAs for TLS (a PEM file); empty: the system's.
  std::string ca_file{};
  // The credit of a partition link when prefetch_count is 0; a negative
  // prefetch_count gives credit only for what each receive asks.
  int default_prefetch = 300;
  // Where a transfer that is no event (no AMQP message, or one without a
  // sequence number) is reported as it is dropped.
  Logger logger{};
};

Result<std::unique_ptr<HubClient>> NewAmqpHubClient(const EventHubConnection& conn, const std::string& consumer_group,
                                                    int prefetch, AmqpOptions opts = {});

// Hub clients for the receiver's configurations: the hub the connection
// string names, the configured consumer group and prefetch count.
HubClientFactory AmqpHubClients(AmqpOptions opts = {});

// A reply of a management node: "status-code", "status-description" and the
// body.
struct ManagementReply {
  int64_t status = 0;
  std::string description;
  Plain body;
};

// The parts of the replies and events the client reads, from encoded AMQP
// messages; an error when the bytes are no message (or the library is
// missing).
Result<ManagementReply> DecodeManagementReply(std::string_view message);
// An event also needs its sequence number (a message without one is no event).
Result<Event> DecodeEvent(std::string_view message);
// The hub's partitions, and the hub's name as a partition's properties give
// it, from a reply of status 200; an error naming the hub when the body is
// not of that form.
Result<HubProperties> HubPropertiesOf(const ManagementReply& r, const std::string& entity);
Result<std::string> PartitionHubNameOf(const ManagementReply& r, const std::string& entity,
                                       const std::string& partition);

// The selector-filter expression of a start position.
std::string StartFilter(const StartPosition& start);

}  // namespace quarnel::azureeventhubreceiver
