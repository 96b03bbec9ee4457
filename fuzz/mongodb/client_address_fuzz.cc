// A running operation's "client" text comes from the server: any text must
// split without crashing; the host is part of the text, and a port other
// than 0 is the number after the text's last colon.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/mongodbreceiver/queries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::mongodbreceiver;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto [host, port] = ClientAddressAndPort(text);
  if (text.find(host) == std::string::npos) std::abort();
  if (port != 0) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) std::abort();
    const std::string tail = text.substr(colon + 1);
    if (tail.empty() || std::strtoll(tail.c_str(), nullptr, 10) != port) std::abort();
  }
  return 0;
}
