// Arbitrary path texts bound in the resource, scope, log, span and span
// event contexts (the first byte chooses): binding fails with a message or
// yields a get-setter, whose read and whose write of a few values run on a
// small batch without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "component/component.h"
#include "tsl/contexts/internal/ctxtest/functions.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslresource/tslresource.h"
#include "tsl/contexts/tslscope/tslscope.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

namespace {

using namespace quarnel;
using namespace quarnel::tsl;

template <class K>
void Run(const Parser<K>& parser, const std::shared_ptr<Val>& given, std::string_view path, K* record) {
  const Context& ctx = BindingContext();
  auto read = parser.ParseValueExpression(path);
  if (!read.ok()) {
    if (read.error().Message().empty()) std::abort();
    return;
  }
  (void)(*read)->Eval(ctx, record);
  auto write = parser.ParseStatement("set(" + std::string(path) + ", Given())");
  if (!write.ok()) return;
  for (Val v : {Val::Int(4294967297), Val::Str("a=1"), Val(), Val::Float(1.5),
                Val::OfMap({{"k", Val::OfList({Val::Int(1)})}})}) {
    *given = v;
    (void)(*write)->Execute(ctx, record);
    (void)(*read)->Eval(ctx, record);
  }
}

struct Batch {
  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span span = ss.Spans().AppendEmpty();
  ttrace::SpanEvent event = span.Events().AppendEmpty();
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
  Batch() {
    span.TraceState().FromRaw("a=1,b=2");
    lr.Body().SetEmptyMap().PutStr("x", "y");
    lr.Attributes().PutEmptySlice("l").AppendEmpty().SetInt(1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto given = std::make_shared<Val>();
  component::TelemetrySettings settings;
  static const auto resource = *tslresource::NewParser(ctxtest::HarnessFunctions<tslresource::TransformContext>(given),
                                                       settings);
  static const auto scope = *tslscope::NewParser(ctxtest::HarnessFunctions<tslscope::TransformContext>(given),
                                                 settings);
  static const auto log = *tsllog::NewParser(ctxtest::HarnessFunctions<tsllog::TransformContext>(given), settings);
  static const auto span = *tslspan::NewParser(ctxtest::HarnessFunctions<tslspan::TransformContext>(given), settings);
  static const auto event = *tslspanevent::NewParser(ctxtest::HarnessFunctions<tslspanevent::TransformContext>(given),
                                                     settings);
  std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);
  Batch b;
  switch (data[0] % 5) {
    case 0: {
      auto r = tslresource::NewTransformContext(b.rl.Resource(), ctxcommon::SchemaURLItem::Of(b.rl));
      Run(resource, given, path, r.get());
      break;
    }
    case 1: {
      auto r = tslscope::NewTransformContext(b.sl.Scope(), b.rl.Resource(), ctxcommon::SchemaURLItem::Of(b.sl),
                                             ctxcommon::SchemaURLItem::Of(b.rl));
      Run(scope, given, path, r.get());
      break;
    }
    case 2: {
      auto r = tsllog::NewTransformContext(b.rl, b.sl, b.lr);
      Run(log, given, path, r.get());
      break;
    }
    case 3: {
      auto r = tslspan::NewTransformContext(b.rs, b.ss, b.span);
      Run(span, given, path, r.get());
      break;
    }
    default: {
      auto r = tslspanevent::NewTransformContext(b.rs, b.ss, b.span, b.event);
      Run(event, given, path, r.get());
      break;
    }
  }
  return 0;
}
