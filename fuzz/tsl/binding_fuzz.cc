// Any bytes bind as a statement, a condition and a value expression against
// the log-record test context, or fail with a positioned error; what binds
// runs on an empty record without crashing. Lambda arguments are admitted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "component/component.h"
#include "featuregate/registry.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/internal/metadata/metadata.h"
#include "tsl/parser.h"
#include "tsl/testing/log_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  using namespace quarnel::tsl;
  static const bool lambdas = [] {
    metadata::RegisterGates();
    return !featuregate::GlobalRegistry().Set(metadata::EnableLambdaGate().ID(), true);
  }();
  if (!lambdas) std::abort();
  static const Parser<testing::LogContext> parser = *testing::NewLogParser(component::TelemetrySettings{});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto slice = tlog::NewLogRecordSlice();
  testing::LogContext tctx{slice->AppendEmpty()};
  const Context& ctx = BindingContext();
  if (auto s = parser.ParseStatement(text); s.ok()) {
    (void)(*s)->Execute(ctx, &tctx);
  } else if (s.error().Message().empty()) {
    std::abort();
  }
  if (auto c = parser.ParseCondition(text); c.ok()) {
    (void)(*c)->Eval(ctx, &tctx);
  } else if (c.error().Message().empty()) {
    std::abort();
  }
  if (auto v = parser.ParseValueExpression(text); v.ok()) {
    (void)(*v)->Eval(ctx, &tctx);
  } else if (v.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
