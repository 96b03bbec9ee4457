// The scope context: statements run on one instrumentation scope of a batch,
// with its resource in reach.
//
//   auto tc = tslscope::NewTransformContext(sl.Scope(), rl.Resource(), SchemaURLItem::Of(sl),
//                                           SchemaURLItem::Of(rl));
//
// Paths: scope (also instrumentation_scope), resource, tessark, cache. No
// enum symbols.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/tcommon/resource.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/instantiate.h"

namespace quarnel::tsl::tslscope {

inline constexpr std::string_view kContextName = "scope";

class TransformContext {
 public:
  static constexpr std::string_view kTypeName = "tslscope.TransformContext";

  tcommon::InstrumentationScope GetInstrumentationScope() const { return scope_; }
  tcommon::Resource GetResource() const { return resource_; }
  const ctxcommon::SchemaURLItem& GetScopeSchemaURLItem() const { return scope_schema_url_item_; }
  const ctxcommon::SchemaURLItem& GetResourceSchemaURLItem() const { return resource_schema_url_item_; }
  tcommon::Map GetCache() const { return cache_.Cache(); }

  // "resource", "scope", "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(tcommon::InstrumentationScope, tcommon::Resource,
                                                                 ctxcommon::SchemaURLItem, ctxcommon::SchemaURLItem,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  tcommon::InstrumentationScope scope_;
  tcommon::Resource resource_;
  ctxcommon::RecordCache cache_;
  ctxcommon::SchemaURLItem scope_schema_url_item_;
  ctxcommon::SchemaURLItem resource_schema_url_item_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tcommon::InstrumentationScope scope, tcommon::Resource resource,
                           ctxcommon::SchemaURLItem scope_schema_url_item,
                           ctxcommon::SchemaURLItem resource_schema_url_item,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// scope, resource, tessark (instrumentation_scope, though mapped, is then
// refused as a prefix).
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// "instrumentation scope context does not provide Enum support"
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tslscope

// The statement language for this context is compiled once, in tslscope.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tslscope::TransformContext);
