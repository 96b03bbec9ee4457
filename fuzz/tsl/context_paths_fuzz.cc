// Arbitrary path texts bound in the resource, scope, log, span, span event,
// metric, data point (number and exponential histogram points), exemplar and
// profile contexts (the first byte chooses; profile identifier texts are
// parsed too): binding fails with a message or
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
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/contexts/tslresource/tslresource.h"
#include "tsl/contexts/tslscope/tslscope.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/ctxprofilecommon.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

namespace {

using namespace quarnel;
using namespace quarnel::tsl;

// Binds the path twice, first as a value expression to read it, then inside a set() statement to
// write it, and runs both on the caller's record. The statement is bound once; what changes
// between writes is the value behind `given`, the cell the parser's harness functions were built
// with, so `given` must be that same cell.
template <class K>
void Run(const Parser<K>& parser, const std::shared_ptr<Val>& given, std::string_view path, K* record) {
  const Context& ctx = BindingContext();
  auto read = parser.ParseValueExpression(path);
  if (!read.ok()) {
    // A path that fails to bind is an expected outcome, but its error has to carry a message.
    if (read.error().Message().empty()) std::abort();
    return;
  }
  (void)(*read)->Eval(ctx, record);
  // The path is pasted in as raw text, so the whole statement is parsed afresh and may fail
  // although the read bound. That ends the run without a check on the message.
  auto write = parser.ParseStatement("set(" + std::string(path) + ", Given())");
  if (!write.ok()) return;
  // The values differ in kind so that a setter meets types it may not take. 4294967297 is 2^32 +
  // 1, which would become 1 if cut to 32 bits. The record is not reset between rounds, so each
  // write lands on whatever the earlier ones left, and the read after it sees that state.
  for (Val v : {Val::Int(4294967297), Val::Str("a=1"), Val(), Val::Float(1.5),
                Val::OfMap({{"k", Val::OfList({Val::Int(1)})}})}) {
    *given = v;
    (void)(*write)->Execute(ctx, record);
    (void)(*read)->Eval(ctx, record);
  }
}

// One small tree per signal, with a handle kept to each level. Members initialise in declaration
// order and each is built from one above it, so a parent has to stay declared before its children.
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
  tmetric::Metrics metrics = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = metrics.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric sum = sm.Metrics().AppendEmpty();
  tmetric::Metric exp = sm.Metrics().AppendEmpty();
  // The metric gets its data type here, before `n` is taken from it; `exp` below is the
  // exponential histogram counterpart.
  tmetric::NumberDataPoint n = sum.SetEmptySum().DataPoints().AppendEmpty();
  tmetric::ExponentialHistogramDataPoint e = exp.SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  tmetric::Exemplar ex = n.Exemplars().AppendEmpty();
  tprofile::Profiles profiles = tprofile::NewProfiles();
  tprofile::ResourceProfiles rp = profiles.ResourceProfiles().AppendEmpty();
  tprofile::ScopeProfiles sp = rp.ScopeProfiles().AppendEmpty();
  tprofile::Profile profile = sp.Profiles().AppendEmpty();
  Batch() {
    span.TraceState().FromRaw("a=1,b=2");
    profiles.Dictionary().StringTable().Append("", "k");
    // One entry makes 0 the only valid position in the attribute table, so the indices 1 and -1
    // below miss it on either side.
    profiles.Dictionary().AttributeTable().AppendEmpty();
    profile.AttributeIndices().Append(1, -1);  // positions beyond the table, as telemetry may hold
    // A map body and a list attribute give paths with keys or indexes something nested to reach.
    lr.Body().SetEmptyMap().PutStr("x", "y");
    lr.Attributes().PutEmptySlice("l").AppendEmpty().SetInt(1);
  }
};

}  // namespace

// The parsers are built once, on the first non-empty input, and reused; the batch is built anew
// for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // Static like the parsers: they keep working with the cell they were built with, so a new cell
  // per call would cut Run's values off from them after the first input.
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
  static const auto metric = *tslmetric::NewParser(ctxtest::HarnessFunctions<tslmetric::TransformContext>(given),
                                                   settings);
  static const auto datapoint = *tsldatapoint::NewParser(
      ctxtest::HarnessFunctions<tsldatapoint::TransformContext>(given), settings);
  static const auto exemplar = *tslexemplar::NewParser(ctxtest::HarnessFunctions<tslexemplar::TransformContext>(given),
                                                       settings);
  static const auto profile = *tslprofile::NewParser(ctxtest::HarnessFunctions<tslprofile::TransformContext>(given),
                                                     settings);
  std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Runs whatever context the first byte selects; only the error message is checked, and a parsed
  // identifier is dropped.
  if (auto id = tsl::ctxprofilecommon::ParseProfileID(path); !id.ok() && id.error().Message().empty()) std::abort();
  // Fresh for each input, so writes made by one path cannot affect the next and a failure repeats
  // from its input alone.
  Batch b;
  // The remainder selects the context: a first byte of 23 gives 3, the span case.
  switch (data[0] % 10) {
    case 0: {
      // The resource and scope cases borrow the log tree. `r` owns the context and Run only
      // borrows it, so `r` has to live until Run returns.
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
    case 4: {
      auto r = tslspanevent::NewTransformContext(b.rs, b.ss, b.span, b.event);
      Run(event, given, path, r.get());
      break;
    }
    case 5: {
      auto r = tslmetric::NewTransformContext(b.rm, b.sm, b.sum);
      Run(metric, given, path, r.get());
      break;
    }
    case 6: {
      auto r = tsldatapoint::NewTransformContext(b.rm, b.sm, b.sum, b.n);
      Run(datapoint, given, path, r.get());
      break;
    }
    // Same parser as the case above, but with an exponential histogram point, so one set of paths
    // meets both point types.
    case 7: {
      auto r = tsldatapoint::NewTransformContext(b.rm, b.sm, b.exp, b.e);
      Run(datapoint, given, path, r.get());
      break;
    }
    case 8: {
      auto r = tslexemplar::NewTransformContext(b.rm, b.sm, b.sum, b.n, b.ex);
      Run(exemplar, given, path, r.get());
      break;
    }
    // Remainder 9. The dictionary goes along because the profile's attribute indices refer to its
    // tables.
    default: {
      auto r = tslprofile::NewTransformContext(b.rp, b.sp, b.profile, b.profiles.Dictionary());
      Run(profile, given, path, r.get());
      break;
    }
  }
  return 0;
}
