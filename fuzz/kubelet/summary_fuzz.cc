// Any bytes as a kubelet summary must decode or fail with the summary's
// error, never crash; a decoded summary goes through the accumulator (two
// scrapes, so that CPU usage is computed) and decoding it again into the
// summary it filled gives the same batch shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/kubeletstatsreceiver/internal/kubelet/accumulator.h"
#include "scraper/scraper.h"

namespace ksr = quarnel::kubeletstatsreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static ksr::kubelet::SummaryDecoder decoder;
  ksr::kubelet::Summary summary;
  if (quarnel::Error err = decoder.DecodeInto(body, summary)) {
    if (!err.Message().starts_with("invalid summary: ")) std::abort();
    return 0;
  }
  auto mbc = ksr::metadata::NewDefaultMetricsBuilderConfig();
  mbc.metrics.k8s_pod_volume_usage.enabled = true;
  mbc.metrics.k8s_container_ephemeral_storage_usage.enabled = true;
  const quarnel::scraper::Settings set;
  ksr::kubelet::MetricsBuilders mbs{ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set),
                                    ksr::metadata::MetricsBuilder(mbc, set), ksr::metadata::MetricsBuilder(mbc, set)};
  ksr::kubelet::CPUUsageCalculator calc;
  const ksr::kubelet::Metadata meta({}, std::nullopt, {.cpu = 2, .memory = 1e9}, {});
  int entries[2] = {0, 0};
  for (int& n : entries) {
    quarnel::tmetric::Metrics out = quarnel::tmetric::NewMetrics();
    ksr::kubelet::MetricsData(quarnel::Logger(), summary, meta, {.volume = true}, mbs, calc, out);
    n = out.ResourceMetrics().Len();
    if (quarnel::Error err = decoder.DecodeInto(body, summary)) std::abort();
  }
  if (entries[0] != entries[1]) std::abort();
  return 0;
}
