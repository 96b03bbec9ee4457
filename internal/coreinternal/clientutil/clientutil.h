// The address of the client that sent a request, as text for attributes.
#pragma once

#include <string>

#include "client/client.h"

namespace quarnel::clientutil {

// The client's IP address, first match wins: no connection address gives
// ""; a TCP, UDP or IP address gives its IP alone (no port, no zone; IPv6
// compressed); another kind gives the part before its last ":" when that is
// an IP address (dotted IPv4 or bare IPv6), else its text unchanged.
std::string Address(const client::Info& info);

}  // namespace quarnel::clientutil
