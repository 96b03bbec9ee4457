/*
 * Moves span contexts between a Context and text headers, in the W3C Trace Context and B3 formats.
 * Inject writes headers only for a valid current span context; Extract parses into a local
 * SpanContext and returns the incoming Context untouched when parsing fails, so half-filled
 * results never get out. A composite runs several propagators in order over the same carrier. One
 * process-wide propagator sits behind a mutex, with an empty composite in its place until one is
 * set.
 */
#include "component/telemetry/propagation.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/base/ascii.h"
#include "internal/base/hex.h"

namespace quarnel::telemetry {
namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The result is a view into the argument's buffer and is valid only as long as that buffer.
  return s;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// ---- W3C Trace Context ----

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
// 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55, which puts the dashes at offsets 2, 35 and 52.
constexpr size_t kTraceParentLen = 55;  // "00-" 32 "-" 16 "-" 2
constexpr size_t kMaxTraceStateMembers = 32;

// May leave sc partly filled when it returns false, so callers must discard it then.
bool ParseTraceParent(std::string_view h, SpanContext& sc) {
  h = TrimOWS(h);
  // This length check comes first because the fixed offsets below index h without further tests.
  if (h.size() < kTraceParentLen) return false;
  std::array<uint8_t, 1> version{}, flags{};
  if (!ParseLowerHex(h.substr(0, 2), version) || version[0] == 0xff) return false;
  // Version 00 must be exactly 55 characters long. A later version may be longer, but only if a
  // dash follows the known part, so extra fields are ignored while a longer flags field is
  // refused.
  if (version[0] == 0 ? h.size() != kTraceParentLen : h.size() > kTraceParentLen && h[kTraceParentLen] != '-') {
    return false;
  }
  if (h[2] != '-' || h[35] != '-' || h[52] != '-') return false;
  if (!ParseLowerHex(h.substr(3, 32), sc.trace_id) || AllZero(sc.trace_id)) return false;
  if (!ParseLowerHex(h.substr(36, 16), sc.span_id) || AllZero(sc.span_id)) return false;
  if (!ParseLowerHex(h.substr(53, 2), flags)) return false;
  // Other bits are masked off: flags of 03 are kept as 01.
  sc.trace_flags = flags[0] & SpanContext::kSampled;  // the only flag this version defines
  return true;
}

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key: a lower-case letter and up to 255 key characters;
// multi-tenant: tenant (a letter or digit and up to 240 more) "@" system (a
// letter and up to 13 more).
bool ValidStateKey(std::string_view k) {
  // The limit max counts the first character too: 256 is one letter plus 255 more.
  auto part = [](std::string_view p, size_t max, bool digit_first) {
    if (p.empty() || p.size() > max) return false;
    const char c = p[0];
    if (!((c >= 'a' && c <= 'z') || (digit_first && c >= '0' && c <= '9'))) return false;
    return std::all_of(p.begin(), p.end(), KeyChar);
  };
  // Splits at the first "@". A second one ends up in the system part and fails there, since
  // KeyChar does not allow it.
  const size_t at = k.find('@');
  if (at == std::string_view::npos) return part(k, 256, false);
  return part(k.substr(0, at), 241, true) && part(k.substr(at + 1), 14, false);
}

// 1 to 256 printable characters other than "," and "=", not ending in a
// blank.
bool ValidStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7e.
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

// The members of a tracestate, rejoined without blanks around them; nothing
// when one member does not parse, a key repeats or there are too many.
std::optional<std::string> ParseTraceState(std::string_view h) {
  std::string out;
  // The views point into the buffer behind h. Moving h forward does not touch that buffer, so they
  // stay valid throughout the loop.
  std::set<std::string_view> keys;
  size_t members = 0;
  while (true) {
    const size_t comma = h.find(',');
    // Without a comma, substr takes the whole rest, which is then the last member.
    const std::string_view m = TrimOWS(h.substr(0, comma));
    // Empty members are skipped and not counted: "a=1,, b=2" becomes "a=1,b=2".
    if (!m.empty()) {
      const size_t eq = m.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view key = m.substr(0, eq), value = m.substr(eq + 1);
      // The split is at the first "=", so in "a=b=c" the value is "b=c" and is refused. The failed
      // insert is what detects a repeated key.
      if (!ValidStateKey(key) || !ValidStateValue(value) || !keys.insert(key).second) return std::nullopt;
      if (++members > kMaxTraceStateMembers) return std::nullopt;
      if (!out.empty()) out += ',';
      out.append(m);
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  return out;
}

class TraceContext final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext* sc = SpanContextFromContext(ctx);
    if (!sc || !sc->IsValid()) return;
    // Only the sampled bit is passed on, matching what ParseTraceParent keeps.
    const uint8_t flags = sc->trace_flags & SpanContext::kSampled;
    carrier.Set(kTraceParent,
                "00-" + LowerHex(sc->trace_id) + "-" + LowerHex(sc->span_id) + (flags != 0 ? "-01" : "-00"));
    if (!sc->trace_state.empty()) carrier.Set(kTraceState, sc->trace_state);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    const std::optional<std::string> parent = carrier.Get(kTraceParent);
    SpanContext sc;
    // Without a valid traceparent the tracestate is not even read.
    if (!parent || !ParseTraceParent(*parent, sc)) return ctx;
    // The list may be spread over several headers; joined with commas in carrier order they parse
    // as one, so the member limit and the check for repeated keys span all of them.
    if (const std::vector<std::string> lines = carrier.Values(kTraceState); !lines.empty()) {
      std::string state;
      for (const std::string& line : lines) {
        // Comparing addresses tells the first line from the rest, even when two lines have equal
        // text.
        if (&line != &lines.front()) state += ',';
        state += line;
      }
      // A bad tracestate costs only itself: the parent's IDs and flags are still used.
      sc.trace_state = ParseTraceState(state).value_or("");
    }
    sc.remote = true;
    return ContextWithSpanContext(ctx, std::move(sc));
  }
  std::vector<std::string> Fields() const override { return {std::string(kTraceParent), std::string(kTraceState)}; }
};

// ---- B3 ----

constexpr std::string_view kB3 = "b3";
constexpr std::string_view kB3TraceID = "X-B3-TraceId";
constexpr std::string_view kB3SpanID = "X-B3-SpanId";
constexpr std::string_view kB3Sampled = "X-B3-Sampled";
constexpr std::string_view kB3Flags = "X-B3-Flags";
constexpr std::string_view kB3ParentSpanID = "X-B3-ParentSpanId";

// 16 hex digits are the lower half of a 128-bit trace ID.
bool ParseB3TraceID(std::string_view s, std::array<uint8_t, 16>& id) {
  if (s.size() == 16) {
    std::array<uint8_t, 8> low{};
    if (!ParseLowerHex(s, low)) return false;
    // Clears the upper eight bytes, which may hold something from an earlier parse, before the
    // lower half is copied in.
    id = {};
    std::copy(low.begin(), low.end(), id.begin() + 8);
  } else if (!ParseLowerHex(s, id)) {
    return false;
  }
  return !AllZero(id);
}

bool ParseB3SpanID(std::string_view s, std::array<uint8_t, 8>& id) { return ParseLowerHex(s, id) && !AllZero(id); }

// "traceid-spanid[-sampling[-parentspanid]]", sampling "0", "1" or "d".
bool ParseB3Single(std::string_view h, SpanContext& sc) {
  // Splitting keeps empty parts, so a trailing dash gives an empty sampling state, which is
  // refused below.
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dash = h.find('-');
    parts.push_back(h.substr(0, dash));
    if (dash == std::string_view::npos) break;
    h.remove_prefix(dash + 1);
  }
  if (parts.size() < 2 || parts.size() > 4) return false;  // a lone sampling state carries no span context
  if (!ParseB3TraceID(parts[0], sc.trace_id) || !ParseB3SpanID(parts[1], sc.span_id)) return false;
  // Without a sampling part the flags stay 0, so the context counts as not sampled.
  sc.trace_flags = 0;  // deferred unless said
  if (parts.size() >= 3) {
    if (parts[2] == "1" || parts[2] == "d") {
      sc.trace_flags = SpanContext::kSampled;
    } else if (parts[2] != "0") {
      return false;
    }
  }
  // The parent span ID is checked and then dropped; a malformed one still fails the whole header.
  std::array<uint8_t, 8> parent{};
  return parts.size() < 4 || ParseB3SpanID(parts[3], parent);
}

bool ParseB3Multiple(const TextMapCarrier& carrier, SpanContext& sc) {
  // A missing header and an empty one are treated alike from here on.
  const std::string trace_id = carrier.Get(kB3TraceID).value_or("");
  const std::string span_id = carrier.Get(kB3SpanID).value_or("");
  const std::string sampled = carrier.Get(kB3Sampled).value_or("");
  const std::string flags = carrier.Get(kB3Flags).value_or("");
  const std::string parent_id = carrier.Get(kB3ParentSpanID).value_or("");
  // Needed when a single header failed first: Extract passes the same sc, which may already have
  // the sampled flag set.
  sc.trace_flags = 0;
  if (flags == "1") {
    sc.trace_flags = SpanContext::kSampled;  // debug
  } else if (!flags.empty() && flags != "0") {
    return false;
  }
  // A "0" here does not clear the flag, so debug wins: flags "1" with sampled "0" still gives a
  // sampled context.
  if (sampled == "1" || sampled == "true") {
    sc.trace_flags = SpanContext::kSampled;
  } else if (!sampled.empty() && sampled != "0" && sampled != "false") {
    return false;
  }
  if (!ParseB3TraceID(trace_id, sc.trace_id) || !ParseB3SpanID(span_id, sc.span_id)) return false;
  std::array<uint8_t, 8> parent{};
  return parent_id.empty() || ParseB3SpanID(parent_id, parent);
}

class B3 final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext* sc = SpanContextFromContext(ctx);
    if (!sc || !sc->IsValid()) return;
    // Written as the single header only. An incoming "d" was reduced to the sampled flag, so it
    // goes out as "1".
    carrier.Set(kB3, LowerHex(sc->trace_id) + "-" + LowerHex(sc->span_id) + (sc->IsSampled() ? "-1" : "-0"));
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    SpanContext sc;
    const std::optional<std::string> single = carrier.Get(kB3);
    // A single header that does not parse leaves the multiple ones to try.
    if (!(single && ParseB3Single(TrimOWS(*single), sc)) && !ParseB3Multiple(carrier, sc)) return ctx;
    sc.remote = true;
    return ContextWithSpanContext(ctx, std::move(sc));
  }
  std::vector<std::string> Fields() const override { return {std::string(kB3)}; }
};

// ---- composite and the process-wide one ----

class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<const TextMapPropagator>> ps) : ps_(std::move(ps)) {}
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : ps_) p->Inject(ctx, carrier);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    Context out = ctx;
    // Each propagator gets the context the one before it returned. One that finds nothing hands it
    // on as it is, so when several find a span context the later one is applied on top.
    for (const auto& p : ps_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& p : ps_) {
      for (std::string& f : p->Fields()) {
        // Keeps the first occurrence of each name, so the order follows that of the propagators.
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
      }
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> ps_;
};

// The mutex guards p; a null p means that no propagator has been set.
struct GlobalSlot {
  std::mutex mu;
  std::shared_ptr<const TextMapPropagator> p;
};
GlobalSlot& Global() {
  static auto* slot = new GlobalSlot();  // never destroyed: usable at exit
  return *slot;
}
const std::shared_ptr<const TextMapPropagator>& Empty() {
  static const auto* p = new std::shared_ptr<const TextMapPropagator>(
      std::make_shared<Composite>(std::vector<std::shared_ptr<const TextMapPropagator>>{}));
  return *p;
}

}  // namespace

// The default for carriers that hold one value per key: either nothing or the single result of
// Get.
std::vector<std::string> TextMapCarrier::Values(std::string_view key) const {
  std::optional<std::string> v = Get(key);
  if (!v) return {};
  return {std::move(*v)};
}

// Returns each matching pair in stored order, so a header given on several lines is not cut down
// to its first one.
std::vector<std::string> MapCarrier::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (AsciiEqualFold(k, key)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (AsciiEqualFold(k, key)) return v;
  }
  return std::nullopt;
}

// Replaces the value of the first pair whose key matches without regard to ASCII case, keeping
// that key's spelling and place; otherwise appends a new pair.
void MapCarrier::Set(std::string_view key, std::string_view value) {
  for (auto& [k, v] : pairs_) {
    if (AsciiEqualFold(k, key)) {
      v = std::string(value);
      return;
    }
  }
  pairs_.emplace_back(std::string(key), std::string(value));
}

std::shared_ptr<TextMapPropagator> TraceContextPropagator() { return std::make_shared<TraceContext>(); }
std::shared_ptr<TextMapPropagator> B3Propagator() { return std::make_shared<B3>(); }
std::shared_ptr<TextMapPropagator> CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> ps) {
  return std::make_shared<Composite>(std::move(ps));
}

// Passing null brings back the empty propagator. Callers that already fetched the old one keep it
// alive through their own pointer.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p) {
  GlobalSlot& slot = Global();
  std::lock_guard lock(slot.mu);
  slot.p = std::move(p);
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  GlobalSlot& slot = Global();
  std::lock_guard lock(slot.mu);
  // The returned pointer is copied while the lock is held, so the caller can use it afterwards
  // without locking, even if another thread sets a new one.
  return slot.p ? slot.p : Empty();
}

}  // namespace quarnel::telemetry
