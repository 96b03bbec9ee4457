// Any bytes as a stats, inspect, list or event document, or as a stream of
// them cut into chunks, must decode or fail with an error, never crash or
// hang; the framer hands on only whole objects within its ceiling. A stats
// document decoded into the sample of the inputs before must give what a
// fresh decode gives, and a refused one leave that sample as it was. The
// first byte chooses the form and the chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/docker/decode.h"

namespace docker = quarnel::docker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode % 5) {
    case 0: {
      quarnel::Result<docker::StatsJSON> s = docker::DecodeStats(text);
      if (s.ok() && s->cpu_stats.cpu_usage.percpu_usage.size() > text.size()) std::abort();
      static docker::StatsJSON reused;  // the last accepted input's sample
      const docker::StatsJSON before = reused;
      quarnel::Error err = docker::DecodeStatsInto(text, 0, reused);
      if (s.ok() != !err) std::abort();
      if (s.ok() ? !(reused == *s) : (err.Message() != s.error().Message() || !(reused == before))) std::abort();
      break;
    }
    case 1: {
      quarnel::Result<docker::ContainerJSON> c = docker::DecodeInspect(text);
      if (c.ok()) (void)docker::ContainerEnvToMap(c->config.env);
      break;
    }
    case 2: (void)docker::DecodeContainerList(text); break;
    case 3: (void)docker::DecodeEvent(text); break;
    default: {
      const size_t chunk = 1 + (mode >> 3);
      constexpr size_t kCeiling = 4096;
      docker::ObjectFramer framer(kCeiling);
      for (size_t at = 0; at < text.size(); at += chunk) {
        quarnel::Error err = framer.Feed(text.substr(at, chunk), [&](std::string_view object) {
          if (object.empty() || object.front() != '{' || object.size() > kCeiling) std::abort();
          (void)docker::DecodeStats(object);
        });
        if (err) break;
      }
    }
  }
  return 0;
}
