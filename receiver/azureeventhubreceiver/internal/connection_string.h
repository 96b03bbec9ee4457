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
#include <vector>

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

// A storage account's connection string, for its blob service:
//
//   DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=<base64>;EndpointSuffix=core.windows.net
//   BlobEndpoint=http://127.0.0.1:10000/acct;AccountName=acct;AccountKey=<base64>
//   BlobEndpoint=https://acct.blob.core.windows.net;SharedAccessSignature=sv=...&sig=...
//
// The blob endpoint is BlobEndpoint when given (without a trailing "/"),
// else "<protocol>://<account>.blob.<suffix>" (https, core.windows.net).
struct StorageConnection {
  std::string account_name;
  std::string account_key;  // decoded bytes; secret
  std::string sas;          // a shared access signature's query, without "?"; secret
  std::string blob_endpoint;
};

Result<StorageConnection> ParseStorageConnection(std::string_view text);

// text with every secret of at least 4 bytes replaced by "[REDACTED]".
std::string ClearSecrets(std::string text, const std::vector<std::string>& secrets);
// Adds the "sig=" value of a token or signature query to secrets, as it
// stands and percent-decoded.
void AddSignatureOf(std::string_view token, std::vector<std::string>& secrets);

}  // namespace quarnel::azureeventhubreceiver
