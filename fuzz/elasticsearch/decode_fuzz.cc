// Any bytes as any of the Elasticsearch answers must decode or fail with
// an "invalid <what> response" error, never crash or hang; decoding the
// same bytes twice gives the same outcome (the parser kept between calls
// holds nothing of the earlier input). The first byte chooses the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/elasticsearchreceiver/internal/model/model.h"

namespace model = quarnel::elasticsearchreceiver::model;

namespace {

template <class T>
void Check(std::string_view text) {
  T first;
  T second;
  const quarnel::Error a = model::Decode(text, first);
  const quarnel::Error b = model::Decode(text, second);
  if (static_cast<bool>(a) != static_cast<bool>(b)) std::abort();
  if (a && (!a.Message().starts_with("invalid ") || a.Message() != b.Message())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: Check<model::NodeStats>(text); break;
    case 1: Check<model::Nodes>(text); break;
    case 2: Check<model::ClusterHealth>(text); break;
    case 3: Check<model::ClusterStats>(text); break;
    case 4: Check<model::IndexStats>(text); break;
    case 5: Check<model::ClusterMetadataResponse>(text); break;
    default: Check<model::MasterNodeResponse>(text); break;
  }
  return 0;
}
