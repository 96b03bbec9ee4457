// The agent's command over the test-only components, for the subprocess
// tests of signals and reloads.
#include <iostream>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/yamlprovider.h"
#include "service/internal/metadata/metadata.h"
#include "tessark/command.h"
#include "tessark/testdata/test_components.h"

// Fills in the collector's settings and hands over to RunCommand, whose result becomes the exit
// status. The results of the two gate calls are discarded, so only the act of calling them counts.
int main(int argc, char** argv) {
  using namespace quarnel;
  (void)service::metadata::PartialReloadGate();
  (void)service::metadata::PartialReloadReceiversGate();
  tessark::CollectorSettings set;
  set.factories = tessark::testing::TestFactories;
  set.build_info = {.command = "test-agent", .description = "test agent", .version = "0.0.1"};
  set.config_provider_settings.resolver_settings.provider_factories = {
      cfgmap::envprovider::NewFactory(), cfgmap::fileprovider::NewFactory(), cfgmap::yamlprovider::NewFactory()};
  // The copy keeps argv[0], so RunCommand receives the program name as the first element.
  std::vector<std::string> args(argv, argv + argc);
  return tessark::RunCommand(set, args, {.out = &std::cout, .err = &std::cerr});
}
