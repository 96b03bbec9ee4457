// The function tables conditions are parsed with, one per context: the
// standard converters of the function library, then ProfileID, then the
// experimental converters (All, Any, Filter, Find, MapEach, MapKeys, Reduce,
// When), a later entry replacing an earlier one of the same name; the
// context's own functions last. Each call makes a fresh map.
//
//   StandardSpanFuncs()    adds IsRootSpan
//   StandardMetricFuncs()  adds HasAttrOnDatapoint and HasAttrKeyOnDatapoint (conditions.h)
//
// Each table is defined in its context's builder library.
#pragma once

#include "internal/filter/expr/conditions.h"

namespace quarnel::filter::expr {

tsl::FactoryMap<tsl::tslspan::TransformContext> StandardSpanFuncs();
tsl::FactoryMap<tsl::tslspanevent::TransformContext> StandardSpanEventFuncs();
tsl::FactoryMap<tsl::tslmetric::TransformContext> StandardMetricFuncs();
tsl::FactoryMap<tsl::tsldatapoint::TransformContext> StandardDataPointFuncs();
tsl::FactoryMap<tsl::tslexemplar::TransformContext> StandardExemplarFuncs();
tsl::FactoryMap<tsl::tsllog::TransformContext> StandardLogFuncs();
tsl::FactoryMap<tsl::tslprofile::TransformContext> StandardProfileFuncs();
tsl::FactoryMap<tsl::tslresource::TransformContext> StandardResourceFuncs();
tsl::FactoryMap<tsl::tslscope::TransformContext> StandardScopeFuncs();

}  // namespace quarnel::filter::expr
