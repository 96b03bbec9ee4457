#include "component/telemetry/logs.h"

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
  std::shared_ptr<Logger> logger_ = std::make_shared<NopLogger>();
};

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

template <size_t N>
bool FromHex(const Plain* v, std::array<uint8_t, N>& out) {
  if (v == nullptr || !v->IsString() || v->AsString().size() != 2 * N) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  const std::string& s = v->AsString();
  for (size_t i = 0; i < N; ++i) {
    const int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Field SpanContextField(const Context& ctx) {
  Plain::Map m;
  if (const SpanContext* sc = SpanContextFromContext(ctx); sc != nullptr && sc->IsValid()) {
    m["trace_id"] = Hex(sc->trace_id);
    m["span_id"] = Hex(sc->span_id);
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
