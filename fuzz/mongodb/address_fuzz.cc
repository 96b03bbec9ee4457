// The server's "host" text comes from the server: any text must give an
// address and port or one of the three errors, never a crash; a success
// through the bracketed or single-colon split gives a host that is part of
// the text, and a bare IPv6 split gives a port from 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/mongodbreceiver/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::mongodbreceiver;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Document d;
  d.ordered = false;
  d.fields.emplace_back("host", Value::Text(text));
  auto r = ServerAddressAndPort(d);
  if (r.ok()) {
    if (text.find(r->first) == std::string::npos) std::abort();
  } else {
    const std::string m = r.error().Message();
    if (m.rfind("failed to parse port: ", 0) != 0 && m.rfind("unexpected host format: ", 0) != 0) std::abort();
  }
  std::string host;
  int64_t port = 0;
  if (SplitUnbracketedIPv6HostPort(text, host, port) && (port < 1 || port > 65535)) std::abort();
  (void)IsLoopbackHost(text);
  return 0;
}
