// Arbitrary path texts bound in the metric, data point, exemplar and profile
// contexts: the first byte picks the context, the data point's kind and a
// value; the rest is the path. What binds is read, and written with
// set(<path>, V()), on a small batch; profile identifier texts are parsed.
// Nothing may crash, and every failure carries a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/ctxprofilecommon.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

namespace {

using namespace quarnel;
using namespace quarnel::tsl;

// The values V() yields, by the selector's low bits.
Val Given(uint8_t sel) {
  switch (sel % 8) {
    case 0: return Val();
    case 1: return Val::Int(-1);
    case 2: return Val::Float(2.5);
    case 3: return Val::Str("0102030405060708090a0b0c0d0e0f10");
    case 4: return Val::Bool(true);
    case 5: return Val::OfList({Val::Int(3), Val::Int(1 << 20)});
    case 6: return Val::OfMap({{"a", Val::Int(1)}});
    default: return Val::OfTime(Time::FromUnixNano(5));
  }
}

template <class K>
FactoryMap<K> Functions(std::shared_ptr<Val> given) {
  using F = ExprFunc<K>;
  std::vector<FactoryPtr<K>> fs;
  fs.push_back(NewFactory<K>("set", std::vector<ParamSpec>{{"Target", "Setter"}, {"Value", "Getter"}},
                             [](const FunctionContext&, Arguments* a) -> Result<F> {
                               auto target = a->Get<GetSetterPtr<K>>(0);
                               auto value = a->Get<GetterPtr<K>>(1);
                               return F([target, value](const Context& c, K* t) -> Result<Val> {
                                 Result<Val> v = value->Get(c, t);
                                 if (!v.ok()) return v.error();
                                 if (Error e = target->Set(c, t, *v)) return e;
                                 return Val();
                               });
                             }));
  fs.push_back(NewFactory<K>("V", std::vector<ParamSpec>{}, [given](const FunctionContext&, Arguments*) {
    return Result<F>(F([given](const Context&, K*) -> Result<Val> { return *given; }));
  }));
  return CreateFactoryMap<K>(std::move(fs));
}

void Check(const Error& e) {
  if (e && e.Message().empty()) std::abort();
}

template <class K>
void Run(const Parser<K>& parser, std::string_view path, K* record) {
  const Context& ctx = Context::Background();
  auto read = parser.ParseValueExpression(path);
  if (!read.ok()) {
    Check(read.error());
    return;
  }
  Result<Val> v = (*read)->Eval(ctx, record);
  if (!v.ok()) Check(v.error());
  auto write = parser.ParseStatement("set(" + std::string(path) + ", V())");
  if (!write.ok()) return;
  Check((*write)->Execute(ctx, record).error);
  v = (*read)->Eval(ctx, record);
  if (!v.ok()) Check(v.error());
}

struct Metrics {
  tmetric::Metrics batch = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric sum = sm.Metrics().AppendEmpty();
  tmetric::Metric exp = sm.Metrics().AppendEmpty();
  tmetric::NumberDataPoint n = sum.SetEmptySum().DataPoints().AppendEmpty();
  tmetric::ExponentialHistogramDataPoint e = exp.SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  tmetric::Exemplar ex = n.Exemplars().AppendEmpty();
};

struct Profiles {
  tprofile::Profiles batch = tprofile::NewProfiles();
  tprofile::ResourceProfiles rp = batch.ResourceProfiles().AppendEmpty();
  tprofile::ScopeProfiles sp = rp.ScopeProfiles().AppendEmpty();
  tprofile::Profile p = sp.Profiles().AppendEmpty();
  Profiles() {
    batch.Dictionary().StringTable().Append("", "k");
    batch.Dictionary().AttributeTable().AppendEmpty();
    p.AttributeIndices().Append(1, -1);  // indices beyond the table, as telemetry may hold
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto given = std::make_shared<Val>();
  static const auto metric = *tslmetric::NewParser(Functions<tslmetric::TransformContext>(given),
                                                   component::TelemetrySettings{});
  static const auto datapoint = *tsldatapoint::NewParser(Functions<tsldatapoint::TransformContext>(given),
                                                         component::TelemetrySettings{});
  static const auto exemplar = *tslexemplar::NewParser(Functions<tslexemplar::TransformContext>(given),
                                                       component::TelemetrySettings{});
  static const auto profile = *tslprofile::NewParser(Functions<tslprofile::TransformContext>(given),
                                                     component::TelemetrySettings{});
  uint8_t sel = data[0];
  std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  *given = Given(sel >> 3);
  Result<tprofile::ProfileID> id = ctxprofilecommon::ParseProfileID(path);
  if (!id.ok()) Check(id.error());
  switch (sel % 5) {
    case 0: {
      Metrics m;
      auto r = tslmetric::NewTransformContext(m.rm, m.sm, m.sum);
      Run(metric, path, r.get());
      break;
    }
    case 1:
    case 2: {
      Metrics m;
      auto r = sel % 5 == 1 ? tsldatapoint::NewTransformContext(m.rm, m.sm, m.sum, m.n)
                            : tsldatapoint::NewTransformContext(m.rm, m.sm, m.exp, m.e);
      Run(datapoint, path, r.get());
      break;
    }
    case 3: {
      Metrics m;
      auto r = tslexemplar::NewTransformContext(m.rm, m.sm, m.sum, m.n, m.ex);
      Run(exemplar, path, r.get());
      break;
    }
    default: {
      Profiles p;
      auto r = tslprofile::NewTransformContext(p.rp, p.sp, p.p, p.batch.Dictionary());
      Run(profile, path, r.get());
      break;
    }
  }
  return 0;
}
