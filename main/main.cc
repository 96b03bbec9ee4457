// quarnel-agent: the program entry. Fixes the build description and the
// configuration providers and hands the collector settings to the command
// line; ends with status 1 after any failure (the command line has already
// reported it).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/httpprovider.h"
#include "cfgmap/provider/yamlprovider.h"
#include "components/components.h"
#include "config/configgrpc/compressor.h"
#include "tessark/command.h"

namespace quarnel {
namespace {

constexpr std::string_view kProviderVersion = "v1.69.0";

tessark::CollectorSettings Settings() {
  struct Provider {
    cfgmap::ProviderFactory factory;
    std::string module;
  };
  const std::vector<Provider> providers = {
      {cfgmap::envprovider::NewFactory(), "quarnel-agent/cfgmap/provider/envprovider"},
      {cfgmap::fileprovider::NewFactory(), "quarnel-agent/cfgmap/provider/fileprovider"},
      {cfgmap::httpprovider::NewFactory(), "quarnel-agent/cfgmap/provider/httpprovider"},
      {cfgmap::httpsprovider::NewFactory(), "quarnel-agent/cfgmap/provider/httpsprovider"},
      {cfgmap::yamlprovider::NewFactory(), "quarnel-agent/cfgmap/provider/yamlprovider"},
  };
  tessark::CollectorSettings set;
  set.factories = components::Distribution;
  set.build_info = {
      .command = "quarnel-agent", .description = "Quarnel Agent (Tessark distribution)", .version = "0.2.6"};
  for (const Provider& p : providers) {
    std::string scheme = p.factory.Create(cfgmap::ProviderSettings{})->Scheme();
    set.provider_modules[scheme] = p.module + " " + std::string(kProviderVersion);
    set.config_provider_settings.resolver_settings.provider_factories.push_back(p.factory);
  }
  return set;
}

}  // namespace
}  // namespace quarnel

int main(int argc, char** argv) {
  // A write to a connection its peer has closed must fail with EPIPE, not end
  // the agent: OpenSSL writes to its sockets with write(2), which cannot ask
  // for MSG_NOSIGNAL (the Redis client's and the TCP log input's TLS).
  // Programs the agent starts get the default back
  // (lumbra/operator/input/journald/journald.cc).
  std::signal(SIGPIPE, SIG_IGN);
  // Every gate of what the program links is known before the command line
  // reads --feature-gates.
  quarnel::components::RegisterGates();
  // Every gRPC server accepts "zstd" and "snappy" messages besides "gzip":
  // the compressors are registered before any server is built.
  quarnel::configgrpc::RegisterDefaultCompressors();
  std::vector<std::string> args(argv, argv + argc);
  int status = quarnel::tessark::RunCommand(quarnel::Settings(), args, {.out = &std::cout, .err = &std::cerr});
  return status == 0 ? 0 : 1;
}
