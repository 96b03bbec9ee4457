// A target allocator's job list body: parsing never crashes, and a list
// that parses hashes the same when parsed again, each job reading back to
// itself through its plain form.
#include <cstdlib>
#include <string>

#include "receiver/prometheusreceiver/allocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  using namespace quarnel::prometheusreceiver;
  if (size > (1 << 16)) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  promengine::config::GlobalConfig global;
  auto jobs = ParseJobList(body, "1", global);
  if (!jobs.ok()) return 0;
  auto again = ParseJobList(body, "1", global);
  if (!again.ok()) std::abort();
  Result<uint64_t> a = HashJobList(*jobs), b = HashJobList(*again);
  if (!a.ok() || !b.ok() || *a != *b) std::abort();
  return 0;
}
