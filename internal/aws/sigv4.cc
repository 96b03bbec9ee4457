/*
 * Signs a request by Signature Version 4. SignV4 brings headers and query into one canonical form,
 * hashes the resulting request into the string to sign, and signs that with the key from
 * SigningKey. The headers the caller still has to send come back in Signed, next to both
 * intermediate texts. One date text feeds the string to sign, the scope and the key, so the three
 * agree.
 */
#include "internal/aws/sigv4.h"

#include <algorithm>
#include <map>

#include "internal/aws/credentials.h"
#include "internal/base/query_escape.h"
#include "internal/hash/digest.h"

namespace quarnel::aws {

namespace {

std::string Sha256Hex(std::string_view data) { return hash::CryptoDigestHex(hash::CryptoDigest::kSha256, data); }

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Surrounding white space removed, inner runs of spaces made one.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A space is just noted here and written before the next kept byte, so runs at either end
      // vanish: " a \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr ByteSet kUnreservedAndSlash = kUnreservedBytes.With("/");
  return PercentEscape(s, keep_slash ? kUnreservedAndSlash : kUnreservedBytes);
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  // Each HMAC result, as raw bytes and not hex, is the key of the next step, so the order of date,
  // region and service matters.
  std::string k = hash::HmacSha256("AWS4" + std::string(secret), date);
  k = hash::HmacSha256(k, region);
  k = hash::HmacSha256(k, service);
  return hash::HmacSha256(k, "aws4_request");
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the "Z" in the format says, whatever the local time zone.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signed SignV4(const SignInput& in, const Credentials& creds, std::string_view region, std::string_view service,
              std::chrono::system_clock::time_point t) {
  Signed out;
  // The map sorts by lower-cased name, the order both header lists below need. Values of a
  // repeated header gather under one name in input order.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : in.headers) headers[LowerCase(k)].push_back(TrimAll(v));
  std::string amz_date;
  // A date the caller gave wins over t and is not added again.
  if (auto it = headers.find("x-amz-date"); it != headers.end()) {
    amz_date = it->second.front();
  } else {
    amz_date = AmzDate(t);
    headers["x-amz-date"] = {amz_date};
    out.add.emplace_back("X-Amz-Date", amz_date);
  }
  // Entered before the header lists are built, so the token is covered by the signature.
  if (!creds.session_token.empty() && !headers.contains("x-amz-security-token")) {
    headers["x-amz-security-token"] = {creds.session_token};
    out.add.emplace_back("X-Amz-Security-Token", creds.session_token);
  }
  std::vector<std::pair<std::string, std::string>> query;
  // Encoding comes before sorting because the order is that of the encoded bytes; equal names are
  // ordered by value.
  for (const auto& [k, v] : in.query) query.emplace_back(URIEncode(k, false), URIEncode(v, false));
  std::sort(query.begin(), query.end());
  std::string canonical_query, canonical_headers, signed_headers;
  for (const auto& [k, v] : query) canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;
  for (const auto& [k, vs] : headers) {
    std::string joined;
    for (const std::string& v : vs) joined += (joined.empty() ? "" : ",") + v;
    canonical_headers += k + ":" + joined + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + k;
  }
  const std::string path = in.path.empty() ? "/" : URIEncode(in.path, true);
  // Each canonical header already ends in a newline, so the one added after them makes the blank
  // line the format asks for.
  out.canonical_request = in.method + "\n" + path + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                          signed_headers + "\n" + Sha256Hex(in.payload);
  // "20150830T123600Z" gives "20150830".
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(out.canonical_request);
  const std::string signature = hash::LowerHex(
      hash::HmacSha256(SigningKey(creds.secret_access_key, date, region, service), out.string_to_sign));
  out.add.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                                            ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  return out;
}

}  // namespace quarnel::aws
