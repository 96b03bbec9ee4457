// The decoders of the cloud metadata services' answers on any bytes: the
// first byte picks the decoder, the rest is the answer. A decoder either
// fails or yields a record, never crashes, and keeps nothing it was not
// given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/docker/decode.h"
#include "internal/metadataproviders/akamai/metadata.h"
#include "internal/metadataproviders/azure/metadata.h"
#include "internal/metadataproviders/digitalocean/metadata.h"
#include "internal/metadataproviders/docker/metadata.h"
#include "internal/metadataproviders/gcp/credentials.h"
#include "internal/metadataproviders/gcp/metadata.h"
#include "internal/metadataproviders/nova/metadata.h"
#include "internal/metadataproviders/oraclecloud/metadata.h"
#include "internal/metadataproviders/scaleway/metadata.h"
#include "internal/metadataproviders/upcloud/metadata.h"
#include "processor/resourcedetectionprocessor/internal/azure/aks/aks.h"
#include "processor/resourcedetectionprocessor/internal/gcp/platform.h"
#include "processor/resourcedetectionprocessor/internal/sdkplatforms/sdkplatforms.h"

namespace {

namespace mp = quarnel::metadataproviders;

void Azure(std::string_view text) {
  auto md = mp::azure::DecodeComputeMetadata(text);
  // The result can be an error, or a success that holds no value. Both must be ruled out before
  // the double dereference below.
  if (!md.ok() || !md->has_value()) return;
  const mp::azure::ComputeMetadata& m = **md;
  // The tag list is held to the byte count because each listed tag needs at least one byte of the
  // answer.
  if (m.tags_list.size() > text.size() || m.location.size() > text.size() || m.name.size() > text.size()) std::abort();
}

void GCP(std::string_view text) {
  namespace gcp = quarnel::resourcedetectionprocessor::gcp;
  auto inst = mp::gcp::DecodeInstance(text);
  if (inst.ok() && inst->labels.size() > text.size()) std::abort();
  auto token = mp::gcp::DecodeToken(text);
  // An empty token must be reported as a failure, so success means at least one byte.
  if (token.ok() && (token->empty() || token->size() > text.size())) std::abort();
  auto key = mp::gcp::DecodeCredentialsFile(text);
  // A key file lacking any of these three fields must be refused, not returned half filled.
  if (key.ok() && (key->client_email.empty() || key->private_key.empty() || key->token_uri.empty())) std::abort();
  auto zone = gcp::SplitZone(text);
  // The zone must be the whole input and the region a prefix of it, as "us-central1" is of
  // "us-central1-a". Where the cut falls is not checked.
  if (zone.ok() && (zone->zone != text || !text.starts_with(zone->region))) std::abort();
  auto loc = gcp::ParseClusterLocation(text);
  if (loc.ok() && loc->location != text) std::abort();
  auto group = gcp::ParseCreatedBy(text);
  // An empty name is refused, but an empty location passes, because searching for an empty string
  // returns 0.
  if (group && (group->name.empty() || text.find(group->location) == std::string_view::npos)) std::abort();
  // The segment must be a suffix of the text; the whole text and an empty suffix both pass.
  if (!text.ends_with(gcp::LastSegment(text))) std::abort();
}

void Others(std::string_view text) {
  auto inst = mp::akamai::DecodeInstance(text);
  // The sizes are added because the two labels come from separate places in the answer: labels of
  // 6 and 5 bytes need an answer of at least 11.
  if (inst.ok() && inst->label.size() + inst->image.label.size() > text.size()) std::abort();
  auto token = mp::akamai::DecodeToken(text);
  if (token.ok() && (token->empty() || token->size() > text.size())) std::abort();
  auto droplet = mp::digitalocean::DecodeMetadata(text);
  if (droplet.ok() && droplet->has_value() && (*droplet)->hostname.size() > text.size()) std::abort();
  auto server = mp::scaleway::DecodeMetadata(text);
  if (server.ok() && server->has_value() && (*server)->zone_id.size() + (*server)->image.name.size() > text.size()) {
    std::abort();
  }
}

void More(std::string_view text) {
  namespace rd = quarnel::resourcedetectionprocessor;
  auto oci = mp::oraclecloud::DecodeComputeMetadata(text);
  if (oci.ok() && oci->has_value() && (*oci)->host_id.size() + (*oci)->metadata.realm.size() > text.size()) {
    std::abort();
  }
  auto nova = mp::nova::DecodeDocument(text);
  if (nova.ok() && (nova->meta.size() > text.size() || nova->uuid.size() > text.size())) std::abort();
  auto up = mp::upcloud::DecodeMetadata(text);
  if (up.ok() && up->cloud_name.size() + up->hostname.size() > text.size()) std::abort();
  auto info = quarnel::docker::DecodeInfo(text);
  if (info.ok() && info->name.size() + info->os_type.size() > text.size()) std::abort();
  // The attribute need not be a copy of the type, so it may grow, but by three bytes at most: a
  // 7-byte type allows up to 10.
  if (info.ok() && mp::docker::OSTypeAttribute(info->os_type).size() > info->os_type.size() + 3) std::abort();
  auto vultr = rd::sdkplatforms::DecodeVultrDocument(text);
  if (vultr.ok() && vultr->id.size() + vultr->region.size() > text.size()) std::abort();
  auto vpc = rd::sdkplatforms::DecodeVPCInstance(text);
  if (vpc.ok() && vpc->crn.size() + vpc->zone.size() + vpc->image_name.size() > text.size()) std::abort();
  auto token = rd::sdkplatforms::DecodeVPCToken(text);
  // A lifetime of zero or less must be refused, just like an empty token.
  if (token.ok() && (token->access_token.empty() || token->expires_in <= 0)) std::abort();
  // The splitters keep a part of their input.
  if (text.find(rd::sdkplatforms::RegionOfZone(text)) != 0) std::abort();
  // Finding no account is an accepted outcome; only an account that is returned has to occur in
  // the text.
  if (auto account = rd::sdkplatforms::AccountOfCRN(text); account && text.find(*account) == std::string_view::npos) {
    std::abort();
  }
  // The name may sit anywhere in the text, and an empty name passes.
  if (text.find(rd::aks::ParseClusterName(text)) == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Remainders 0 to 2 have their own case and 3 falls to the default, so every first byte reaches
  // a group of decoders. Reordering the cases changes what a saved input exercises.
  switch (data[0] % 4) {
    case 0: Azure(text); break;
    case 1: GCP(text); break;
    case 2: More(text); break;
    default: Others(text);
  }
  return 0;
}
