// Any YAML given as a transform processor section must decode (plain
// statement lists and groups, mixed or not) and validate, or fail with an
// error, without crashing; a log section that validates must build its
// processor and run it over a small batch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "component/component.h"
#include "processor/transformprocessor/config.h"
#include "processor/transformprocessor/internal/logs/processor.h"

namespace {

using namespace quarnel;

const transformprocessor::FunctionMaps& Maps() {
  static const transformprocessor::FunctionMaps maps = transformprocessor::DefaultFunctionMaps();
  return maps;
}

void RunLogs(const transformprocessor::Config& c) {
  tsl::ErrorMode mode;
  mode.value = c.error_mode.value;
  auto p = transformprocessor::logs::NewProcessor(c.log_statements, mode, c.flatten_data, *c.functions.log,
                                                  component::TelemetrySettings{});
  if (!p.ok()) return;
  tlog::Logs ld = tlog::NewLogs();
  for (int r = 0; r < 2; ++r) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("service.name", r == 0 ? "a" : "b");
    auto sl = rl.ScopeLogs().AppendEmpty();
    sl.Scope().SetName("lib");
    for (int i = 0; i < 2; ++i) {
      auto lr = sl.LogRecords().AppendEmpty();
      lr.Body().SetStr(i == 0 ? "{\"a\": 1}" : "text");
      lr.Attributes().PutInt("n", i);
    }
  }
  (void)(*p)->ProcessLogs(Context::Background(), ld);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Result<cfgmap::Value> v = cfgmap::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok() || !v->IsMap()) return 0;
  transformprocessor::Config c;
  c.functions = Maps();
  if (cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) return 0;
  if (c.Validate()) return 0;
  RunLogs(c);
  return 0;
}
