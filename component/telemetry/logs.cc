/*
 * Carries a span context through a log field and back, and supplies the logger provider that drops
 * records. SpanContextField writes the IDs as hex text in a map, and SpanContextOfField reads such
 * a map back, refusing it unless both IDs parse and form a valid context.
 */
#include "component/telemetry/logs.h"

#include "internal/base/hex.h"

namespace quarnel::telemetry {
namespace {

class NopLogger final : public Logger {
 public:
  void Emit(const Context&, LogRecord) override {}
  bool Enabled() const override { return false; }
};

class NopLoggerProvider final : public LoggerProvider {
 public:
  std::shared_ptr<Logger> GetLogger(std::string_view, ScopeOptions) override { return logger_; }

 private:
  // One stateless logger serves every scope, so GetLogger allocates nothing.
  std::shared_ptr<Logger> logger_ = std::make_shared<NopLogger>();
};

template <size_t N>
bool FromHex(const Plain* v, std::array<uint8_t, N>& out) {
  // A null v stands for a key the map lacks, and fails like a value of the wrong type.
  return v != nullptr && v->IsString() && ParseLowerHex(v->AsString(), out);
}

}  // namespace

Field SpanContextField(const Context& ctx) {
  Plain::Map m;
  if (const SpanContext* sc = SpanContextFromContext(ctx); sc != nullptr && sc->IsValid()) {
    m["trace_id"] = LowerHex(sc->trace_id);
    m["span_id"] = LowerHex(sc->span_id);
    // Widened to int so that it is stored as a number; the reader takes it only when IsSigned
    // holds.
    m["trace_flags"] = static_cast<int>(sc->trace_flags);
  }
  return {std::string(kSpanContextFieldKey), Plain(std::move(m))};
}

std::optional<SpanContext> SpanContextOfField(const Plain& value) {
  if (!value.IsMap()) return std::nullopt;
  const Plain::Map& m = value.AsMap();
  auto find = [&m](std::string_view key) -> const Plain* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  SpanContext sc;
  if (!FromHex(find("trace_id"), sc.trace_id) || !FromHex(find("span_id"), sc.span_id) || !sc.IsValid()) {
    return std::nullopt;
  }
  // The flags are optional: when absent or not a signed number, they keep their default. The cast
  // keeps the low eight bits, so 257 would read as 1.
  if (const Plain* f = find("trace_flags"); f != nullptr && f->IsSigned()) {
    sc.trace_flags = static_cast<uint8_t>(f->AsInt());
  }
  return sc;
}

std::shared_ptr<LoggerProvider> NoopLoggerProvider() {
  static const auto p = std::make_shared<NopLoggerProvider>();
  return p;
}

}  // namespace quarnel::telemetry
