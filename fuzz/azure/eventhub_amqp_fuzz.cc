// The Event Hubs client's readers of AMQP messages on any bytes: the first
// byte picks a management reply (then read as the hub's or a partition's
// properties) or a received event. Each decodes or fails without a fault; a
// hub's properties that read have only partition ids of text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/azureeventhubreceiver/internal/amqp_hub.h"

using namespace quarnel::azureeventhubreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    quarnel::Result<ManagementReply> r = DecodeManagementReply(bytes);
    if (!r.ok()) return 0;
    quarnel::Result<HubProperties> p = HubPropertiesOf(*r, "hub");
    if (p.ok() && r->body.kind() != quarnel::Plain::Kind::Map) std::abort();
    (void)PartitionHubNameOf(*r, "hub", "0");
    return 0;
  }
  quarnel::Result<Event> e = DecodeEvent(bytes);
  (void)e;
  return 0;
}
