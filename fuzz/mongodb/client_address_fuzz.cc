// A running operation's "client" text comes from the server: any text must
// split without crashing; the host is part of the text, and a port other
// than 0 is written at its end.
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
    const std::string digits = std::to_string(port);
    if (text.size() < digits.size() || text.compare(text.size() - digits.size(), digits.size(), digits) != 0) {
      std::abort();
    }
  }
  return 0;
}
