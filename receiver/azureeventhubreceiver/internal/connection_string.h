// Event Hubs and storage connection strings: pairs "Key=Value" joined by
// ";", keys in any letter case, a value taking everything after the first
// "=".
//
//   Endpoint=sb://ns1.servicebus.windows.net/;SharedAccessKeyName=listen;SharedAccessKey=...;EntityPath=hub1
//   Endpoint=sb://127.0.0.1:5672;SharedAccessKeyName=k;SharedAccessKey=v;UseDevelopmentEmulator=true
//
// Error texts never hold a key or a signature: the string is a secret.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::azureeventhubreceiver {

struct EventHubConnection {
  std::string host;  // the endpoint's host, the fully qualified namespace
  int port = 0;      // 0: the service's own (5671 with TLS)
  std::string key_name;
  std::string key;        // secret
  std::string signature;  // a ready SharedAccessSignature instead of a key; secret
  std::string entity_path;
  bool emulator = false;  // UseDevelopmentEmulator=true: plain AMQP, no TLS

  // The namespace's first label: the host up to its first ".".
  std::string Namespace() const { return host.substr(0, host.find('.')); }
};

Result<EventHubConnection> ParseEventHubConnection(std::string_view text);

}  // namespace quarnel::azureeventhubreceiver
