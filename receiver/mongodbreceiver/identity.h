// The server's own idea of its address (serverStatus "host") turned into
// server.address and server.port, and service.instance.id.
//
// Errors: "host field not found in server status", "failed to parse port:
// %w", "unexpected host format: %s".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "receiver/mongodbreceiver/bson.h"

namespace quarnel::mongodbreceiver {

inline constexpr int64_t kDefaultPort = 27017;

Result<std::pair<std::string, int64_t>> ServerAddressAndPort(const Document& server_status);
// "fe80::1:27018" as host fe80::1 and port 27018: the part before the last
// colon an IP address, the part after it a port 1..65535.
bool SplitUnbracketedIPv6HostPort(std::string_view text, std::string& host, int64_t& port);
// localhost (any case), 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);
// The host's name; empty (with a warning) when it cannot be read.
std::string ResolveCollectorHostName(const Logger& logger);
// The name-based UUID (version 5) of "address:port".
Result<std::string> GenerateInstanceID(std::string_view address, int64_t port);

}  // namespace quarnel::mongodbreceiver
