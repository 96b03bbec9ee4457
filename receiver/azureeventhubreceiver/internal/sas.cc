/*
 * Percent-encodes the resource before signing, so that the sr field and the signed text hold the
 * same bytes; the base64 signature is encoded again afterwards because it can contain "+", "/" and
 * "=".
 */
#include "receiver/azureeventhubreceiver/internal/sas.h"

#include "internal/base/base64.h"
#include "internal/base/query_escape.h"
#include "internal/hash/digest.h"

namespace quarnel::azureeventhubreceiver {

Error LoadSigning() { return hash::LoadDigests(); }

std::string SasToken(std::string_view resource, std::string_view key_name, std::string_view key, int64_t expiry) {
  const std::string sr = QueryEscape(resource);
  const std::string se = std::to_string(expiry);
  const std::string sig = Base64Encode(hash::HmacSha256(key, sr + "\n" + se));
  return "SharedAccessSignature sr=" + sr + "&sig=" + QueryEscape(sig) + "&se=" + se + "&skn=" + QueryEscape(key_name);
}

}  // namespace quarnel::azureeventhubreceiver
