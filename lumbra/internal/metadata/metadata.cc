/*
 * Creates this library's feature gates and hands out references to them. Each accessor keeps its
 * gate in a function-local static reference, so the registration runs on the first call and later
 * calls return the same object. RegisterGates calls the accessors just for that effect and drops
 * their results. A gate added here therefore also needs a line in RegisterGates, or it stays out
 * of the registry until some code asks for it.
 */
#include "lumbra/internal/metadata/metadata.h"

namespace quarnel::lumbra::metadata {

namespace {

// Passes the reference from the global registry straight back, and the statics below bind to it.
// The two texts are taken by value so that they can be moved into the registration options.
const featuregate::Gate& Gate(std::string_view id, featuregate::Stage stage, std::string description,
                              std::string from_version) {
  return featuregate::GlobalRegistry().MustRegister(
      id, stage, {.description = std::move(description), .from_version = std::move(from_version)});
}

}  // namespace

const featuregate::Gate& LogsAssignKeysGate() {
  // The language runs this initialiser once even when several threads make the first call
  // together: the others wait until the gate is registered.
  static const featuregate::Gate& gate = Gate("logs.assignKeys", featuregate::Stage::Beta,
                                              "When enabled, allows usage of `assign_keys` transformer.", "v0.93.0");
  return gate;
}

const featuregate::Gate& LogsJsonParserArrayGate() {
  static const featuregate::Gate& gate = Gate("logs.jsonParserArray", featuregate::Stage::Beta,
                                              "When enabled, allows usage of `json_array_parser`.", "v0.93.0");
  return gate;
}

const featuregate::Gate& ParserUriEcsCompliantGate() {
  // The stage sets the starting state: the test expects Alpha gates such as this one to be off and
  // Beta gates to be on.
  static const featuregate::Gate& gate = Gate("parser.uri.ecscompliant", featuregate::Stage::Alpha,
                                              "When enabled resulting map will be in semconv compliant format.",
                                              "v0.103.0");
  return gate;
}

const featuregate::Gate& AddDefaultScopeNameGate() {
  static const featuregate::Gate& gate = Gate(
      "pkg.lumbra.addDefaultScopeName", featuregate::Stage::Beta,
      "When enabled, adds a default scope name and version for lumbra log entries without scope name", "v0.162.0");
  return gate;
}

const featuregate::Gate& SynchronousLogEmitterGate() {
  static const featuregate::Gate& gate = Gate(
      "lumbra.synchronousLogEmitter", featuregate::Stage::Alpha,
      "Prevents possible data loss in Lumbra-based receivers by emitting logs synchronously.", "v0.122.0");
  return gate;
}

const featuregate::Gate& UdpUseStableNetworkAttributesGate() {
  // The description is one string: the compiler joins adjacent literals as they stand, so each
  // piece that continues needs its own trailing space.
  static const featuregate::Gate& gate = Gate(
      "lumbra.udp.useStableNetworkAttributes", featuregate::Stage::Alpha,
      "When enabled, the udp_input operator's `add_attributes` option emits stable network semantic convention "
      "attributes (network.transport, network.local.address, server.port, server.address, network.peer.address, "
      "client.port, client.address) instead of the deprecated ones (net.transport, net.host.ip, net.host.port, "
      "net.host.name, net.peer.ip, net.peer.port, net.peer.name).",
      "v0.158.0");
  return gate;
}

const featuregate::Gate& WindowsEventDrivenScrapingGate() {
  static const featuregate::Gate& gate = Gate(
      "lumbra.windows.eventDrivenScraping", featuregate::Stage::Alpha,
      "When enabled, the Lumbra windows input wakes on API signals instead of polling on a fixed interval.",
      "v0.148.0");
  return gate;
}

// Calling this again registers nothing new, because the static in each accessor is already set.
void RegisterGates() {
  LogsAssignKeysGate();
  LogsJsonParserArrayGate();
  ParserUriEcsCompliantGate();
  AddDefaultScopeNameGate();
  SynchronousLogEmitterGate();
  UdpUseStableNetworkAttributesGate();
  WindowsEventDrivenScrapingGate();
}

}  // namespace quarnel::lumbra::metadata
