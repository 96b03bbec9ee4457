// The order in which a listener tries the addresses its host resolves to:
// IPv4 first, each family in the resolver's order.
//
//   for (const addrinfo* ai : ListenOrder(res)) { if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) ...; }
//
// A host name listens on one address, its first IPv4 one when it has one:
// "localhost:4318" then takes the clients of 127.0.0.1 on a machine whose
// hosts file lists ::1 first (Debian's does), as every client of
// "localhost" expects. An IPv6-only name keeps its own addresses.
#pragma once

#include <netdb.h>

#include <vector>

namespace quarnel {

std::vector<const addrinfo*> ListenOrder(const addrinfo* list);

}  // namespace quarnel
