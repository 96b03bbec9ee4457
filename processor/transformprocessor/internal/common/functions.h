// The function maps of the transform processor, one per context.
//
// Statement maps (a new map, with new factories, at every call): the
// standard editors and converters, ProfileID and the experimental lambda
// converters, then the context's own functions: IsRootSpan for span.
//   ResourceFunctions ScopeFunctions LogFunctions MetricFunctions
//   DataPointFunctions ExemplarFunctions SpanFunctions SpanEventFunctions
//   ProfileFunctions
// Condition maps (what a group's conditions are bound against): the filter
// matching tables of internal/filter/expr (the standard converters, ProfileID
// and the experimental lambda converters; span adds IsRootSpan, metric
// HasAttrOnDatapoint and HasAttrKeyOnDatapoint).
//   StandardResourceFuncs ... StandardProfileFuncs
//
// Each context's maps are built in a file of their own. The function
// library's converters for a context are compiled once, in that context's
// condition table library; the statement maps compile only the editors.
#pragma once

#include "tsl/functions.h"

namespace quarnel::tsl {
namespace tslresource {
class TransformContext;
}
namespace tslscope {
class TransformContext;
}
namespace tsllog {
class TransformContext;
}
namespace tslmetric {
class TransformContext;
}
namespace tsldatapoint {
class TransformContext;
}
namespace tslexemplar {
class TransformContext;
}
namespace tslspan {
class TransformContext;
}
namespace tslspanevent {
class TransformContext;
}
namespace tslprofile {
class TransformContext;
}
}  // namespace quarnel::tsl

namespace quarnel::transformprocessor {

using ResourceK = tsl::tslresource::TransformContext;
using ScopeK = tsl::tslscope::TransformContext;
using LogK = tsl::tsllog::TransformContext;
using MetricK = tsl::tslmetric::TransformContext;
using DataPointK = tsl::tsldatapoint::TransformContext;
using ExemplarK = tsl::tslexemplar::TransformContext;
using SpanK = tsl::tslspan::TransformContext;
using SpanEventK = tsl::tslspanevent::TransformContext;
using ProfileK = tsl::tslprofile::TransformContext;

tsl::FactoryMap<ResourceK> ResourceFunctions();
tsl::FactoryMap<ScopeK> ScopeFunctions();
tsl::FactoryMap<LogK> LogFunctions();
tsl::FactoryMap<MetricK> MetricFunctions();
tsl::FactoryMap<DataPointK> DataPointFunctions();
tsl::FactoryMap<ExemplarK> ExemplarFunctions();
tsl::FactoryMap<SpanK> SpanFunctions();
tsl::FactoryMap<SpanEventK> SpanEventFunctions();
tsl::FactoryMap<ProfileK> ProfileFunctions();

tsl::FactoryMap<ResourceK> StandardResourceFuncs();
tsl::FactoryMap<ScopeK> StandardScopeFuncs();
tsl::FactoryMap<LogK> StandardLogFuncs();
tsl::FactoryMap<MetricK> StandardMetricFuncs();
tsl::FactoryMap<DataPointK> StandardDataPointFuncs();
tsl::FactoryMap<ExemplarK> StandardExemplarFuncs();
tsl::FactoryMap<SpanK> StandardSpanFuncs();
tsl::FactoryMap<SpanEventK> StandardSpanEventFuncs();
tsl::FactoryMap<ProfileK> StandardProfileFuncs();

}  // namespace quarnel::transformprocessor
