#include "receiver/azureeventhubreceiver/internal/sas.h"

#include "internal/base/base64.h"
#include "internal/base/query_escape.h"
#include "internal/hash/digest.h"

namespace quarnel::azureeventhubreceiver {

Error LoadSigning() { return hash::LoadDigests(); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::string k = key.size() > kBlock ? hash::CryptoDigestBytes(hash::CryptoDigest::kSha256, key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(data);
  outer += hash::CryptoDigestBytes(hash::CryptoDigest::kSha256, inner);
  return hash::CryptoDigestBytes(hash::CryptoDigest::kSha256, outer);
}

std::string SasToken(std::string_view resource, std::string_view key_name, std::string_view key, int64_t expiry) {
  const std::string sr = QueryEscape(resource);
  const std::string se = std::to_string(expiry);
  const std::string sig = Base64Encode(HmacSha256(key, sr + "\n" + se));
  return "SharedAccessSignature sr=" + sr + "&sig=" + QueryEscape(sig) + "&se=" + se + "&skn=" + QueryEscape(key_name);
}

}  // namespace quarnel::azureeventhubreceiver
