// Shared access signatures: the tokens an Event Hubs namespace accepts on
// its claims-based-security node, signed with a key of the namespace or of
// the hub.
//
//   SharedAccessSignature sr=<resource>&sig=<signature>&se=<expiry>&skn=<key name>
//
// resource and signature are percent-encoded; the signature is the base64
// HMAC-SHA256, under the key, of the encoded resource, "\n" and the expiry
// (seconds since 1970). A token is a secret: never print it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::azureeventhubreceiver {

// Empty when the signing digest can be computed (libcrypto loaded).
Error LoadSigning();

std::string SasToken(std::string_view resource, std::string_view key_name, std::string_view key, int64_t expiry);

}  // namespace quarnel::azureeventhubreceiver
