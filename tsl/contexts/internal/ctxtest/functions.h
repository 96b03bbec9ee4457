// What the path tests and fuzz targets bind statements with: set(Target,
// Value), and Given(), which yields the value the caller put in its slot.
#pragma once

#include <memory>
#include <vector>

#include "component/component.h"
#include "tsl/functions.h"
#include "tsl/parser.h"

namespace quarnel::tsl::ctxtest {

inline component::TelemetrySettings Settings() {
  component::TelemetrySettings s;
  s.logger = Logger();
  return s;
}

// set(Target, Value) and Given(), which yields *given.
template <class K>
FactoryMap<K> HarnessFunctions(std::shared_ptr<Val> given) {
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
  fs.push_back(NewFactory<K>("Given", std::vector<ParamSpec>{}, [given](const FunctionContext&, Arguments*) {
    return Result<F>(F([given](const Context&, K*) -> Result<Val> { return *given; }));
  }));
  return CreateFactoryMap<K>(std::move(fs));
}

}  // namespace quarnel::tsl::ctxtest
