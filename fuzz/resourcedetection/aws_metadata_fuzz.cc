// The AWS answers' decoders and splitters on any bytes: the first byte
// picks one, the rest is the input. Each either fails or yields values
// taken from its input, never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/aws/credentials.h"
#include "internal/aws/ec2api.h"
#include "internal/aws/ecsutil/ecsutil.h"
#include "internal/aws/imds.h"
#include "internal/metadataproviders/ec2/metadata.h"
#include "internal/metadataproviders/eks/metadata.h"
#include "processor/resourcedetectionprocessor/internal/ecs/ecs.h"
#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/elasticbeanstalk.h"

namespace {

namespace aws = quarnel::aws;
namespace mp = quarnel::metadataproviders;
namespace rdp = quarnel::resourcedetectionprocessor;

// Looks the part up by content, not by address, so it works for views and for copied strings
// alike. An empty part passes.
void Within(std::string_view part, std::string_view text) {
  if (!part.empty() && text.find(part) == std::string_view::npos) std::abort();
}

void Splitters(std::string_view text) {
  const rdp::ecs::TaskARNParts arn = rdp::ecs::ParseTaskARN(text);
  Within(arn.region, text);
  Within(arn.account, text);
  Within(arn.task_id, text);
  const mp::eks::ZoneRegionInstance id = mp::eks::ParseRegionAndInstanceID(text);
  Within(id.zone, text);
  Within(id.instance_id, text);
  // The region must be the zone without its last byte: zone "us-east-1a" has 10 bytes, so region
  // "us-east-1" with 9 passes. With an empty zone, the prefix test alone forces the region to be
  // empty too.
  if (!id.zone.starts_with(id.region) || (!id.zone.empty() && id.region.size() + 1 != id.zone.size())) std::abort();
  for (const std::string& key : mp::ec2::SplitTagKeys(text)) {
    if (key.empty() || key.find('\n') != std::string::npos) std::abort();
    Within(key, text);
  }
  (void)aws::CheckContainerCredentialsURI(text);
  auto endpoint = aws::ecsutil::ValidateEndpoint(text);
  if (endpoint.ok()) Within(*endpoint, text);
  (void)aws::ParseTimestamp(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The size check has to come first: with no bytes there is no selector to read and size - 1
  // would wrap around. A one-byte input gives an empty text, so the choices below can meet empty
  // input as well.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto doc = aws::imds::DecodeInstanceIdentityDocument(text);
      if (doc.ok() && doc->region.size() > text.size()) std::abort();
      break;
    }
    case 1: {
      auto task = aws::ecsutil::DecodeTaskMetadata(text);
      // Each container takes at least one byte of the answer, so a count above the byte count
      // means invented entries.
      if (task.ok() && task->containers.size() > text.size()) std::abort();
      (void)aws::ecsutil::DecodeContainerMetadata(text);
      break;
    }
    case 2: {
      auto tags = aws::ec2api::DecodeDescribeTags(text);
      if (tags.ok() && tags->size() > text.size()) std::abort();
      break;
    }
    case 3: {
      auto rs = aws::ec2api::DecodeDescribeInstances(text);
      if (rs.ok()) (void)mp::eks::ClusterNameFromTags(*rs);
      break;
    }
    case 4: {
      auto c = aws::DecodeCredentialsJSON(text);
      // Success must carry both halves of the key pair, whereas the second decoder is held only to
      // a non-empty id.
      if (c.ok() && (c->access_key_id.empty() || c->secret_access_key.empty())) std::abort();
      auto x = aws::DecodeAssumeRoleWithWebIdentity(text);
      if (x.ok() && x->access_key_id.empty()) std::abort();
      break;
    }
    case 5: {
      (void)mp::eks::DecodeOIDCIssuer(text);
      (void)mp::eks::DecodeGitVersion(text);
      break;
    }
    case 6: (void)rdp::elasticbeanstalk::DecodeEnvironmentFile(text); break;
    default: Splitters(text); break;
  }
  return 0;
}
