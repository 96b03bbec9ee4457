// Any text as a kubelet endpoint must give a URL with a scheme: the text
// itself when it has one, else the mode's scheme in front of it; the base
// URL joined with a path has exactly one slash between them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/kubelet/client.h"

namespace kubelet = quarnel::kubelet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool https = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kubelet::ClientOptions opts{.hostname = [] { return quarnel::Result<std::string>(std::string("host")); }};
  quarnel::Result<std::string> ep = kubelet::BuildEndpoint(text, https, quarnel::Logger(), opts);
  if (!ep.ok()) std::abort();
  const bool has_scheme = text.starts_with("http://") || text.starts_with("https://");
  if (has_scheme && *ep != text) std::abort();
  if (!has_scheme && !text.empty() && *ep != std::string(https ? "https://" : "http://") + std::string(text)) {
    std::abort();
  }
  if (text.empty() && *ep != (https ? "https://host:10250" : "http://host:10255")) std::abort();
  const std::string joined = kubelet::JoinURLPath(*ep, "/stats/summary");
  if (!joined.ends_with("/stats/summary") || joined.ends_with("//stats/summary")) std::abort();
  return 0;
}
