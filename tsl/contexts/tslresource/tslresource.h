// The resource context: statements run on one resource of a batch.
//
//   auto p = tslresource::NewParser(functions, settings, tslresource::EnablePathContextNames());
//   auto tc = tslresource::NewTransformContext(rl.Resource(), SchemaURLItem::Of(rl));
//   Error e = seq.Execute(ctx, tc.get());
//   tc.Close();  // or let the handle go
//
// Paths: resource (as in every context: attributes, dropped_attributes_count,
// schema_url), tessark, cache. No enum symbols.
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

namespace quarnel::tsl::tslresource {

inline constexpr std::string_view kContextName = "resource";

class TransformContext {
 public:
  static constexpr std::string_view kTypeName = "tslresource.TransformContext";

  tcommon::Resource GetResource() const { return resource_; }
  const ctxcommon::SchemaURLItem& GetResourceSchemaURLItem() const { return schema_url_item_; }
  // The caller's cache when one was given, else the record's own.
  tcommon::Map GetCache() const { return cache_.Cache(); }

  // The debug rendering: "resource", then "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(tcommon::Resource, ctxcommon::SchemaURLItem,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  tcommon::Resource resource_;
  ctxcommon::RecordCache cache_;
  ctxcommon::SchemaURLItem schema_url_item_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tcommon::Resource resource, ctxcommon::SchemaURLItem schema_url_item,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// The accepted path context names: resource, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// "resource context does not provide Enum support"
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tslresource

// The statement language for this context is compiled once, in tslresource.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tslresource::TransformContext);
