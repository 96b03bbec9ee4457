// Texts that come from the server: wait resources, XML plans and column
// values. The wait-resource parser gives a known type and an id cut from
// the text, or nothing; a rewritten plan is well-formed XML that rewrites
// to itself; the column readers take any text, and an integer text reads
// as itself.
//
// Input: the first byte picks the function, the rest is the text.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "receiver/sqlserverreceiver/scraper.h"
#include "receiver/sqlserverreceiver/topquery.h"

using namespace quarnel;
using namespace quarnel::sqlserverreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const std::set<std::string> kTypes{"KEY", "FILE", "RID", "PAGE", "OBJECT", "DATABASE"};
      auto [type, id] = ParseWaitResource(text);
      if (type.empty() != id.empty()) std::abort();
      if (!type.empty() && (!kTypes.contains(type) || text.find(id) == std::string::npos)) std::abort();
      break;
    }
    case 1: {
      Result<std::string> once = ObfuscateXMLPlan(text, Logger::Nop());
      if (!once.ok()) break;
      Result<std::string> twice = ObfuscateXMLPlan(*once, Logger::Nop());
      if (!twice.ok() || *twice != *once) std::abort();
      break;
    }
    default: {
      Row row{{"v", text}};
      Result<int64_t> i = RetrieveInt(row, "v");
      (void)RetrieveFloat(row, "v");
      int64_t direct = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), direct);
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && (!i.ok() || *i != direct)) {
        std::abort();
      }
      if (text.empty() && i.ok()) std::abort();
      break;
    }
  }
  return 0;
}
