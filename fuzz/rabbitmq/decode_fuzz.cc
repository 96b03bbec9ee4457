// Any bytes as an answer of the management API (queues, nodes, exchanges,
// cluster name; the first byte chooses) must decode or fail with an error,
// never crash or hang. A refused list holds no records; a decoded answer
// decodes alike again and, when it is valid JSON (values under keys the
// records ignore are skipped unchecked), alike with bytes appended after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <simdjson.h>

#include "receiver/rabbitmqreceiver/internal/models/models.h"

namespace models = quarnel::rabbitmqreceiver::models;

namespace {

template <class R>
void List(quarnel::Error (*decode)(std::string&, std::vector<R>&), const std::string& input) {
  std::string body = input;
  std::vector<R> out;
  quarnel::Error err = decode(body, out);
  if (err) {
    if (!out.empty() || err.Message().empty()) std::abort();
    return;
  }
  std::string again = input;
  std::vector<R> second;
  if (decode(again, second) || second.size() != out.size()) std::abort();
  simdjson::dom::parser strict;
  if (strict.parse(input).error() == simdjson::SUCCESS) {
    std::string longer = input + "]{\"x\": [1,";
    std::vector<R> third;
    if (decode(longer, third) || third.size() != out.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: List(&models::DecodeQueues, input); break;
    case 1: List(&models::DecodeNodes, input); break;
    case 2: List(&models::DecodeExchanges, input); break;
    default: {
      std::string body = input;
      models::ClusterName name;
      (void)models::DecodeClusterName(body, name);
      break;
    }
  }
  return 0;
}
