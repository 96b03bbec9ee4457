/*
 * Builds the expression that decides which log records are skipped. Each configured side, include
 * or exclude, becomes one matcher holding optional filters and the shared property rules, and the
 * two are then combined. With the bridge gate on, the whole configuration goes to the bridge
 * instead and no matcher is built here.
 */
#include "internal/filter/filterlog/filterlog.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/filter/filtermatcher/filtermatcher.h"
#include "internal/filter/filtermatcher/gates.h"
#include "internal/filter/filtertsl/filtertsl.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::filterlog {

namespace {

using K = tsl::tsllog::TransformContext;
using filter::expr::BoolExprPtr;

// A null filter or an unset severity means that the check was not configured and is passed over.
// NewMatcher fills the fields before handing the object out; Eval only reads them.
class PropertiesMatcher final : public filter::expr::BoolExpr<K> {
 public:
  Result<bool> Eval(const Context&, K* tctx) const override {
    tlog::LogRecord lr = tctx->GetLogRecord();
    if (body_filters) {
      tcommon::Value body = lr.Body();
      // A string body is matched in place; other kinds by their text form.
      bool hit = body.Type() == tcommon::ValueType::Str ? body_filters->Matches(body.Str())
                                                        : body_filters->Matches(body.AsString());
      if (!hit) return false;
    }
    if (severity_text_filters && !severity_text_filters->Matches(lr.SeverityText())) return false;
    if (severity) {
      const int32_t n = static_cast<int32_t>(lr.SeverityNumber());
      // Zero is the unspecified severity and is never compared with min. With min 9, 8 fails and 9
      // passes, while 0 depends on match_undefined alone.
      if (n == 0 ? !severity->match_undefined : n < severity->min) return false;
    }
    return properties.Match(lr.Attributes(), tctx->GetResource(), tctx->GetInstrumentationScope());
  }

  filtermatcher::PropertiesMatcher properties;
  std::shared_ptr<const filterset::FilterSet> body_filters;
  std::shared_ptr<const filterset::FilterSet> severity_text_filters;
  std::optional<filterconfig::LogSeverityNumberMatchProperties> severity;
};

Result<BoolExprPtr<K>> NewMatcher(const std::optional<filterconfig::MatchProperties>& mp) {
  // An absent side gives a null pointer, not an error; NewSkipExpr passes it on to SkipOf.
  if (!mp) return BoolExprPtr<K>();
  if (Error err = mp->ValidateForLogs()) return err;
  auto m = std::make_shared<PropertiesMatcher>();
  Result<filtermatcher::PropertiesMatcher> pm = filtermatcher::NewMatcher(*mp);
  if (!pm.ok()) return pm.error();
  m->properties = std::move(pm).value();
  // An empty list must leave the filter null, which Eval reads as no restriction.
  if (!mp->log_bodies.empty()) {
    auto fs = filterset::CreateFilterSet(mp->log_bodies, mp->config);
    if (!fs.ok()) return Errorf("error creating log record body filters: {}", fs.error());
    m->body_filters = std::move(fs).value();
  }
  if (!mp->log_severity_texts.empty()) {
    auto fs = filterset::CreateFilterSet(mp->log_severity_texts, mp->config);
    if (!fs.ok()) return Errorf("error creating log record severity text filters: {}", fs.error());
    m->severity_text_filters = std::move(fs).value();
  }
  m->severity = mp->log_severity_number;
  return BoolExprPtr<K>(std::move(m));
}

}  // namespace

Result<BoolExprPtr<K>> NewSkipExpr(const filterconfig::MatchConfig& mc) {
  // The gate is read on each call, so changing it later does not affect expressions already built.
  if (filtermatcher::LogBridgeGate().IsEnabled()) return filtertsl::NewLogSkipExprBridge(mc);
  Result<BoolExprPtr<K>> include = NewMatcher(mc.include);
  // Returning here means that when both sides are invalid, the error of include is the one
  // reported.
  if (!include.ok()) return include.error();
  Result<BoolExprPtr<K>> exclude = NewMatcher(mc.exclude);
  if (!exclude.ok()) return exclude.error();
  return filter::expr::SkipOf<K>(std::move(include).value(), std::move(exclude).value());
}

}  // namespace quarnel::filterlog
