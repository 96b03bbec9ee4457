// The protocol_version reader on any text: no crash, and an accepted
// release reads back as itself from its fallback text, with request
// versions for it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/misuse.h"
#include "internal/kafka/client.h"
#include "pkg/kafka/configkafka/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<quarnel::configkafka::KafkaRelease> r = quarnel::configkafka::ParseKafkaVersion(text);
  if (!r) return 0;
  std::optional<quarnel::configkafka::KafkaRelease> again = quarnel::configkafka::ParseKafkaVersion(r->Text());
  if (!again || again->Text() != r->Text()) quarnel::Misuse("a release does not read back from its text");
  if (quarnel::kafka::KeyVersions(*r).empty()) quarnel::Misuse("a known release has no request versions");
  return 0;
}
