#include "internal/aws/msktoken.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/aws/credentials.h"
#include "internal/aws/sigv4.h"
#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/hash/digest.h"

namespace quarnel::aws {

namespace {

constexpr std::string_view kService = "kafka-cluster";

std::string MSKQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) q += (q.empty() ? "" : "&") + URIEncode(k, false) + "=" + URIEncode(v, false);
  return q;
}

}  // namespace

std::string MSKPresignedURL(std::string_view region, const Credentials& creds, std::chrono::system_clock::time_point t,
                            std::string_view user_agent) {
  const std::string host = "kafka." + std::string(region) + ".amazonaws.com";
  const std::string amz_date = AmzDate(t);
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(kService) + "/aws4_request";
  // The operation's parameter first, then the signature's, as the URL lists them.
  std::vector<std::pair<std::string, std::string>> params = {
      {"Action", "kafka-cluster:Connect"},
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", creds.access_key_id + "/" + scope},
      {"X-Amz-Date", amz_date},
      {"X-Amz-Expires", "900"},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (!creds.session_token.empty()) params.emplace_back("X-Amz-Security-Token", creds.session_token);
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [k, v] : params) sorted.emplace_back(URIEncode(k, false), URIEncode(v, false));
  std::sort(sorted.begin(), sorted.end());
  std::string canonical_query;
  for (const auto& [k, v] : sorted) canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;
  const std::string canonical_request = "GET\n/\n" + canonical_query + "\nhost:" + host + "\n\nhost\n" +
                                        hash::CryptoDigestHex(hash::CryptoDigest::kSha256, "");
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                                     hash::CryptoDigestHex(hash::CryptoDigest::kSha256, canonical_request);
  const std::string signature = hash::LowerHex(
      hash::HmacSha256(SigningKey(creds.secret_access_key, date, region, kService), string_to_sign));
  params.emplace_back("X-Amz-Signature", signature);
  params.emplace_back("User-Agent", std::string(user_agent));
  return "https://" + host + "/?" + MSKQuery(params);
}

std::string MSKAuthToken(std::string_view region, const Credentials& creds, std::chrono::system_clock::time_point t,
                         std::string_view user_agent) {
  std::string b64 = Base64Encode(MSKPresignedURL(region, creds, t, user_agent));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

}  // namespace quarnel::aws
