// AWS Signature Version 4 over a request's parts: the canonical request,
// the string to sign, the derived signing key and the Authorization header.
//
//   SignedHeaders h = SignV4(req, creds, "us-east-1", "ec2", now);
//   for (auto& [k, v] : h.add) request.header.Set(k, v);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::aws {

struct Credentials;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SignInput {
  std::string method = "GET";
  std::string path = "/";  // not yet percent-encoded
  HeaderList query{};      // decoded names and values
  HeaderList headers{};    // Host among them
  std::string_view payload{};
};

struct Signed {
  // X-Amz-Date (unless given), X-Amz-Security-Token (with a session
  // token, unless given) and Authorization.
  HeaderList add{};
  std::string canonical_request{};
  std::string string_to_sign{};
};

// RFC 3986 percent-encoding: unreserved characters stay, every other byte
// becomes %XX (upper case); "/" stays when keep_slash.
std::string URIEncode(std::string_view s, bool keep_slash);
// The signing key of a day (YYYYMMDD), region and service (raw bytes).
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
Signed SignV4(const SignInput& in, const Credentials& creds, std::string_view region, std::string_view service,
              std::chrono::system_clock::time_point t);
// "20150830T123600Z".
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace quarnel::aws
