// Clouds whose metadata the SDK-kind detectors read (Hetzner Cloud, IBM
// Cloud VPC, Vultr), and the detector that runs one through the SDK bridge
// and keeps the attributes its section switches on.
//
//   Result<std::unique_ptr<sdkbridge::SdkDetector>> vpc = NewIBMCloudVPCResourceDetector({.scheme = "https"});
//
// Hetzner: items of <base>/hetzner/v1/metadata, 5 s each; a /hostname that
// fails or is blank means another cloud; other items that fail are left
// out ("instance ID: response status was 404", a partial resource).
// Vultr: <base>/v1.json within 2 s; no answer or 4xx means another cloud;
// "metadata request returned status %d" otherwise. IBM Cloud VPC: an
// identity token (PUT /identity/v1/token, kept until 30 s before it
// expires) and the instance document; every failure means another cloud.
// All three state kSDKSchemaURL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "processor/resourcedetectionprocessor/internal/sdkbridge/sdkbridge.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::resourcedetectionprocessor::sdkplatforms {

inline constexpr std::string_view kSDKSchemaURL = "https://opentelemetry.io/schemas/1.43.0";
inline constexpr std::string_view kIBMCloudVPCHost = "api.metadata.cloud.ibm.com";
inline constexpr std::string_view kIBMCloudVPCVersion = "2026-01-30";

struct Source {
  std::shared_ptr<confighttp::Client> client;   // without a time-out of its own
  std::string base = "http://169.254.169.254";  // Hetzner, Vultr: scheme and host
  std::string scheme = "http";                  // IBM Cloud VPC
  std::string host = std::string(kIBMCloudVPCHost);
  std::function<std::chrono::steady_clock::time_point()> now{};  // token expiry; steady_clock when unset
};

Result<std::unique_ptr<sdkbridge::SdkDetector>> NewHetznerResourceDetector(const Source& src);
Result<std::unique_ptr<sdkbridge::SdkDetector>> NewVultrResourceDetector(const Source& src);
// "invalid protocol %q: must be \"http\" or \"https\"".
Result<std::unique_ptr<sdkbridge::SdkDetector>> NewIBMCloudVPCResourceDetector(const Source& src);

// The documents the detectors read. Vultr's id is instance-v2-id, or
// instanceid when that is empty; a null document is an error.
struct VultrDocument {
  std::string id, hostname, region;
};
Result<VultrDocument> DecodeVultrDocument(std::string_view json);
struct VPCInstance {
  std::string id, name, crn, zone, image_id, image_name, profile;
};
Result<VPCInstance> DecodeVPCInstance(std::string_view json);
struct VPCToken {
  std::string access_token;
  int64_t expires_in = 0;
};
// Fails on an empty token, one unfit for a header, or a lifetime <= 0.
Result<VPCToken> DecodeVPCToken(std::string_view json);

// ibmcloud_vpc's splitters: the region of a zone ("us-south-1" → "us-south";
// a name without a dash after its first character is its own region) and
// the account of a CRN (the seventh field without "a/"; none with fewer).
std::string RegionOfZone(std::string_view zone);
std::optional<std::string> AccountOfCRN(std::string_view crn);

// What a wrapper does with a bridge error: return it always, only under
// fail_on_missing_metadata, or wrapped in wrap_prefix under the flag.
enum class OnError { kAlways, kUnderFlag };

struct Wrapper {
  std::string error_log, absence_log, absence_error;
  OnError on_error = OnError::kUnderFlag;
  std::string wrap_prefix{};  // "ibmcloud vpc metadata unavailable: "
};

using RemoveDisabled = std::function<void(tcommon::Resource)>;
std::shared_ptr<internal::Detector> NewWrappedDetector(Logger logger, std::unique_ptr<sdkbridge::SdkDetector> sdk,
                                                       RemoveDisabled remove, bool fail_on_missing_metadata, Wrapper w);

}  // namespace quarnel::resourcedetectionprocessor::sdkplatforms
