// AWS MSK IAM authentication tokens, the OAUTHBEARER token of
// AWS_MSK_IAM_OAUTHBEARER: the region's MSK endpoint
// (https://kafka.<region>.amazonaws.com/) with Action=kafka-cluster:Connect,
// presigned with Signature Version 4 for the service "kafka-cluster" (valid
// 900 s), the query parameter User-Agent appended, then base64url without
// padding.
//
//   std::string token = MSKAuthToken("eu-west-1", creds, now, "quarnel-agent");
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quarnel::aws {

struct Credentials;

// The presigned URL before encoding.
std::string MSKPresignedURL(std::string_view region, const Credentials& creds, std::chrono::system_clock::time_point t,
                            std::string_view user_agent);
std::string MSKAuthToken(std::string_view region, const Credentials& creds, std::chrono::system_clock::time_point t,
                         std::string_view user_agent);

}  // namespace quarnel::aws
