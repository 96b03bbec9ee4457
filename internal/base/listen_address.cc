#include "internal/base/listen_address.h"

#include <sys/socket.h>

namespace quarnel {

std::vector<const addrinfo*> ListenOrder(const addrinfo* list) {
  std::vector<const addrinfo*> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) out.push_back(ai);
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) out.push_back(ai);
  }
  return out;
}

}  // namespace quarnel
