// The Event Hub receiver's parsers on any text: the first byte picks the
// connection string or the stored checkpoint. A connection string parses or
// fails without a fault, and one that parses has a host and credentials; a
// checkpoint that parses is written and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/azureeventhubreceiver/internal/checkpoint.h"
#include "receiver/azureeventhubreceiver/internal/connection_string.h"

using namespace quarnel::azureeventhubreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    quarnel::Result<EventHubConnection> c = ParseEventHubConnection(text);
    if (c.ok() && (c->host.empty() || (c->signature.empty() && (c->key.empty() || c->key_name.empty())))) std::abort();
    if (c.ok() && (c->port < 0 || c->port > 65535)) std::abort();
    return 0;
  }
  quarnel::Result<Checkpoint> c = ParseCheckpoint(text);
  if (!c.ok()) return 0;
  quarnel::Result<Checkpoint> again = ParseCheckpoint(FormatCheckpoint(*c));
  if (!again.ok() || again->offset != c->offset || again->sequence_number != c->sequence_number) std::abort();
  return 0;
}
