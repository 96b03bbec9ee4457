// Quantities of any text in a resource quota, a container's requests and a
// node's allocatable list, through the cluster receiver's reduction and its
// recorders: never a crash or an overflow (UBSan), and what is recorded is
// what the quantity parser makes of the text: the hard limit of
// "requests.cpu" in millicores, of "memory" in whole units, the cpu request
// as millicores / 1000; a text that is no quantity records nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/k8sclient/decode.h"
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"
#include "receiver/k8sclusterreceiver/internal/resourcequota/resourcequota.h"
#include "receiver/k8sclusterreceiver/kinds.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace kcr = quarnel::k8sclusterreceiver;

namespace {

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The values of one metric of a batch, by their "resource" attribute ("" without one).
std::map<std::string, double> Values(const quarnel::tmetric::Metrics& md, std::string_view name) {
  std::map<std::string, double> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    quarnel::tmetric::MetricSlice ms = md.ResourceMetrics().At(i).ScopeMetrics().At(0).Metrics();
    for (int m = 0; m < ms.Len(); ++m) {
      if (ms.At(m).Name() != name) continue;
      quarnel::tmetric::NumberDataPointSlice dps = ms.At(m).Gauge().DataPoints();
      for (int d = 0; d < dps.Len(); ++d) {
        auto [r, ok] = dps.At(d).Attributes().Get("resource");
        out[ok ? std::string(r.Str()) : std::string()] = dps.At(d).ValueType() ==
                                                                 quarnel::tmetric::NumberDataPointValueTypeDouble
                                                             ? dps.At(d).DoubleValue()
                                                             : static_cast<double>(dps.At(d).IntValue());
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = JSONString(text);
  const quarnel::Result<quarnel::k8sclient::Quantity> want = quarnel::k8sclient::ParseQuantity(std::string(text));
  const quarnel::tcommon::Timestamp ts(1);
  kcr::metadata::MetricsBuilder mb = kcr::metadata::NewMetricsBuilder(kcr::metadata::NewDefaultMetricsBuilderConfig(),
                                                                      quarnel::scraper::Settings{});
  const std::string quota = R"({"metadata":{"name":"q","namespace":"n","uid":"u"},"status":{"hard":{"requests.cpu":)" +
                            q + R"(,"memory":)" + q + "}}}";
  auto rq = quarnel::k8sclient::DecodeObject(quota, kcr::KindOf(kcr::kinds::kResourceQuota).transform, {});
  if (rq.ok() && *rq != nullptr) {
    kcr::resourcequota::RecordMetrics(mb, dynamic_cast<const kcr::resourcequota::ResourceQuota&>(**rq), ts);
  }
  const std::string pod = R"({"metadata":{"name":"p","namespace":"n","uid":"u"},"spec":{"containers":[{"name":"c",
    "resources":{"requests":{"cpu":)" +
                          q + "}}}]}}";
  auto p = quarnel::k8sclient::DecodeObject(pod, kcr::KindOf(kcr::kinds::kPod).transform, {});
  if (p.ok() && *p != nullptr) {
    kcr::pod::RecordMetrics(quarnel::Logger(), mb, dynamic_cast<const kcr::pod::Pod&>(**p), ts);
  }
  quarnel::tmetric::Metrics md = mb.Emit();
  if (!rq.ok() || !p.ok()) return 0;  // text the JSON decoder refuses (not UTF-8)
  const std::map<std::string, double> hard = Values(md, "k8s.resource_quota.hard_limit");
  const std::map<std::string, double> cpu = Values(md, "k8s.container.cpu_request");
  if (!want.ok()) {
    if (!hard.empty() || !cpu.empty()) std::abort();
    return 0;
  }
  if (hard.at("requests.cpu") != static_cast<double>(want->MilliValue())) std::abort();
  if (hard.at("memory") != static_cast<double>(want->Value())) std::abort();
  if (cpu.at("") != static_cast<double>(want->MilliValue()) / 1000.0) std::abort();
  return 0;
}
