/*
 * Builds the predicate that decides for a span whether it is skipped. NewSkipExpr reads the bridge
 * gate once, while building: gate on, the whole configuration goes to filtertsl; gate off,
 * NewMatcher turns each side into a PropertiesMatcher and SkipOf joins the two. Bad configuration
 * surfaces during that build, so evaluation only reads filters that are already complete.
 */
#include "internal/filter/filterspan/filterspan.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/filter/filtermatcher/filtermatcher.h"
#include "internal/filter/filtermatcher/gates.h"
#include "internal/filter/filtertsl/filtertsl.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace quarnel::filterspan {

namespace {

using K = tsl::tslspan::TransformContext;
using filter::expr::BoolExprPtr;

// Indexed by the numeric span kind, so the order of the entries matters: kind 2 must find
// SPAN_KIND_SERVER.
constexpr std::array<std::string_view, 6> kKindNames = {"SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL",
                                                        "SPAN_KIND_SERVER",      "SPAN_KIND_CLIENT",
                                                        "SPAN_KIND_PRODUCER",    "SPAN_KIND_CONSUMER"};

// The range is checked on the signed value before the cast, so -1 or 9 yields an empty view
// instead of an out-of-bounds read.
std::string_view KindName(int64_t kind) {
  return kind >= 0 && kind < static_cast<int64_t>(kKindNames.size()) ? kKindNames[static_cast<size_t>(kind)]
                                                                     : std::string_view();
}

// Holds one side's criteria, and-ed together. A null filter pointer means that the criterion was
// not configured and is passed over.
class PropertiesMatcher final : public filter::expr::BoolExpr<K> {
 public:
  Result<bool> Eval(const Context&, K* tctx) const override {
    ttrace::Span span = tctx->GetSpan();
    tcommon::Resource resource = tctx->GetResource();
    if (service_filters) {
      auto [v, found] = resource.Attributes().Get("service.name");
      // The found flag is tested before v is read. The placeholder lets a filter select resources
      // that lack service.name.
      bool hit = !found                                ? service_filters->Matches("<nil-service-name>")
                 : v.Type() == tcommon::ValueType::Str ? service_filters->Matches(v.Str())
                                                       : service_filters->Matches(v.AsString());
      if (!hit) return false;
    }
    if (name_filters && !name_filters->Matches(span.Name())) return false;
    // An unknown kind is still put to the filter as empty text, so the regexp ^$ selects it.
    if (kind_filters && !kind_filters->Matches(KindName(static_cast<int64_t>(span.Kind())))) return false;
    return properties.Match(span.Attributes(), resource, tctx->GetInstrumentationScope());
  }

  filtermatcher::PropertiesMatcher properties;
  std::shared_ptr<const filterset::FilterSet> service_filters;
  std::shared_ptr<const filterset::FilterSet> name_filters;
  std::shared_ptr<const filterset::FilterSet> kind_filters;
};

Error Filters(const std::vector<std::string>& texts, const filterset::Config& cfg, std::string_view what,
              std::shared_ptr<const filterset::FilterSet>* out) {
  // Leaves *out null for an empty list, which Eval takes as "no restriction".
  if (texts.empty()) return {};
  auto fs = filterset::CreateFilterSet(texts, cfg);
  if (!fs.ok()) return Errorf("error creating {} filters: {}", what, fs.error());
  *out = std::move(fs).value();
  return {};
}

Result<BoolExprPtr<K>> NewMatcher(const std::optional<filterconfig::MatchProperties>& mp) {
  // A missing side is a successful null expression, not an error.
  if (!mp) return BoolExprPtr<K>();
  if (Error err = mp->ValidateForSpans()) return err;
  auto m = std::make_shared<PropertiesMatcher>();
  Result<filtermatcher::PropertiesMatcher> pm = filtermatcher::NewMatcher(*mp);
  if (!pm.ok()) return pm.error();
  m->properties = std::move(pm).value();
  // The first failure wins, so the order of these calls decides which error is reported when
  // several lists are bad.
  if (Error err = Filters(mp->services, mp->config, "service name", &m->service_filters)) return err;
  if (Error err = Filters(mp->span_names, mp->config, "span name", &m->name_filters)) return err;
  if (Error err = Filters(mp->span_kinds, mp->config, "span kind", &m->kind_filters)) return err;
  return BoolExprPtr<K>(std::move(m));
}

}  // namespace

Result<BoolExprPtr<K>> NewSkipExpr(const filterconfig::MatchConfig& mc) {
  if (filtermatcher::SpanBridgeGate().IsEnabled()) {
    return filtertsl::NewSpanSkipExprBridge(mc);
  }
  Result<BoolExprPtr<K>> include = NewMatcher(mc.include);
  if (!include.ok()) return include.error();
  Result<BoolExprPtr<K>> exclude = NewMatcher(mc.exclude);
  if (!exclude.ok()) return exclude.error();
  // Either side may be null here. With include services [svc] and exclude span_names [db query], a
  // "db query" span of svc passes include but is still skipped.
  return filter::expr::SkipOf<K>(std::move(include).value(), std::move(exclude).value());
}

}  // namespace quarnel::filterspan
