// Any kubeconfig text must give connection settings or an error, never a
// crash; settings that were given hold a server address, and a client
// certificate always comes with its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/k8sclient/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A context name may follow the text after a NUL byte.
  std::string_view context;
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    context = text.substr(nul + 1);
    text = text.substr(0, nul);
  }
  quarnel::Result<quarnel::k8sclient::RestConfig> rc = quarnel::k8sclient::ParseKubeconfig(text, context, "/base");
  if (rc.ok()) {
    if (rc->host.empty()) std::abort();
    bool cert = !rc->cert_file.empty() || !rc->cert_data.empty();
    bool key = !rc->key_file.empty() || !rc->key_data.empty();
    if (cert != key) std::abort();
  }
  return 0;
}
