// Conversion between the message records of client.h and the wire messages
// compiled from proto/opamp.proto (namespace quarnel::opamp::wire).
//
//   wire::AgentDescription pb;
//   ToWire(description, pb);
//   AgentDescription back = FromWire(pb);
//
// Maps (`std::map` in the records) go out in key order; every text attribute
// is a string AnyValue. Reading an attribute that is not a string gives its
// text form (integers, booleans and doubles as printed, other kinds empty).
#pragma once

#include <string>

#include "internal/opamp/client.h"
#include "internal/opamp/proto/opamp.pb.h"

namespace quarnel::opamp {

// The capability bits of the server that this agent reads, and of the agent
// that change what the client does.
inline constexpr uint64_t kServerToAgentReportFullState = 1;
inline constexpr uint64_t kServerToAgentReportAvailableComponents = 2;
inline constexpr uint64_t kAgentAcceptsRestartCommand = 1024;
inline constexpr uint64_t kAgentReportsHeartbeat = 0x2000;

void ToWire(const AgentDescription& in, wire::AgentDescription& out);
void ToWire(const ComponentHealth& in, wire::ComponentHealth& out);
void ToWire(const EffectiveConfig& in, wire::EffectiveConfig& out);
// With full false only the hash goes out (the components map stays empty).
void ToWire(const AvailableComponents& in, bool full, wire::AvailableComponents& out);
void ToWire(const CustomCapabilities& in, wire::CustomCapabilities& out);
void ToWire(const CustomMessage& in, wire::CustomMessage& out);

AgentDescription FromWire(const wire::AgentDescription& in);
ComponentHealth FromWire(const wire::ComponentHealth& in);
EffectiveConfig FromWire(const wire::EffectiveConfig& in);
AvailableComponents FromWire(const wire::AvailableComponents& in);
CustomCapabilities FromWire(const wire::CustomCapabilities& in);
CustomMessage FromWire(const wire::CustomMessage& in);

// The OpAMP WebSocket framing: a varint header (always 0) before the
// protobuf bytes. Unframe fails with "malformed websocket message: ..." on a
// missing or non-zero header.
std::string Frame(const std::string& data);
Result<std::string> Unframe(std::string_view message);

}  // namespace quarnel::opamp
