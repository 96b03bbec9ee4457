// Whether a host names this machine's loopback interface, for the checks
// that let credentials or plain HTTP go to the machine itself only:
//
//   if (!tls && !IsLoopbackHost(url.Hostname())) return Error::New("token over plain HTTP refused");
//
// "localhost" in any letter case, with or without the final dot; an IPv4
// address of 127.0.0.0/8 in the four-part dotted form; the IPv6 loopback
// and IPv4-mapped 127.x.y.z, with or without their brackets. A name that
// merely begins with "127." is no address, and not loopback.
#pragma once

#include <string_view>

namespace quarnel {

bool IsLoopbackHost(std::string_view host);

}  // namespace quarnel
