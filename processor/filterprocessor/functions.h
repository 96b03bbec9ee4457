// The function tables the filter processor's conditions are parsed with,
// one per context. The factory fills them with the standard tables and
// hands them to every configuration it makes; validation and every
// processor read them, none changes them.
#pragma once

#include <memory>

#include "internal/filter/expr/conditions.h"

namespace quarnel::filterprocessor {

struct FunctionTables {
  tsl::FactoryMap<tsl::tslresource::TransformContext> resource;
  tsl::FactoryMap<tsl::tsldatapoint::TransformContext> data_point;
  tsl::FactoryMap<tsl::tsllog::TransformContext> log;
  tsl::FactoryMap<tsl::tslmetric::TransformContext> metric;
  tsl::FactoryMap<tsl::tslspanevent::TransformContext> span_event;
  tsl::FactoryMap<tsl::tslspan::TransformContext> span;
  tsl::FactoryMap<tsl::tslprofile::TransformContext> profile;
};

// The standard table of each context (internal/filter/expr/funcs.h).
FunctionTables StandardFunctionTables();

}  // namespace quarnel::filterprocessor
