// Statement texts of the statement statistics view come from other users:
// the span finder, the repair and the explainable test must accept any text,
// the spans must be ordered, disjoint and inside the text, and the repair
// must leave every protected span's text in the result. Version texts come
// from the server: the major version parser takes any text.
//
// Input: the first byte picks the function, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/postgresqlreceiver/client.h"
#include "receiver/postgresqlreceiver/plan.h"

using namespace quarnel::postgresqlreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      size_t last = 0;
      for (const auto& [b, e] : ProtectedSpans(text)) {
        if (b < last || e <= b || e > text.size()) std::abort();
        last = e;
      }
      const std::string repaired = RepairNormalizedQuery(text);
      for (const auto& [b, e] : ProtectedSpans(text)) {
        if (repaired.find(text.substr(b, e - b)) == std::string::npos) std::abort();
      }
      break;
    }
    case 1:
      if (IsExplainableQuery(text) != IsExplainableQuery(" \n" + text + "\t")) std::abort();
      break;
    default: {
      auto major = ParseMajorVersion(text);
      if (major.ok() && text.find('.') == std::string::npos) std::abort();
      break;
    }
  }
  return 0;
}
