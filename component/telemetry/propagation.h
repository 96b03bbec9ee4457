// Text-map propagators: they write the current span context of a context
// into a carrier of text keys and values (the headers of a request) and
// read it back into a context on the other side.
//
//   // client: the span context of ctx goes into the outgoing headers
//   telemetry::GetTextMapPropagator()->Inject(ctx, carrier);
//   // server: the incoming one becomes the parent of the server span
//   Context ctx = telemetry::GetTextMapPropagator()->Extract(r.ctx, carrier);
//   telemetry::Span span = tracer->Start(ctx, "GET");
//
// W3C Trace Context ("traceparent", "tracestate") and B3 (the single "b3"
// header when injecting; "b3" or the X-B3-* headers when extracting) are
// provided, and a composite that runs several in turn. A header that does
// not parse leaves the context as it was; a "tracestate" that does not parse
// is dropped while its "traceparent" is kept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/telemetry/telemetry.h"

namespace quarnel::telemetry {

// Where propagators read and write: keys are matched without regard to
// case by the carrier.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The (first) value of key, or nothing when it is absent.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  // Every value of key, in order (a header given on several lines); by
  // default the one of Get.
  virtual std::vector<std::string> Values(std::string_view key) const;
  // Replaces every value of key.
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// A carrier over a list of pairs: keys compared without regard to ASCII
// case, Set replacing the first pair of the key (or appending).
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  MapCarrier(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs_(pairs) {}
  std::optional<std::string> Get(std::string_view key) const override;
  std::vector<std::string> Values(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the current span context of ctx, when it has a valid one.
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // ctx with the span context read from the carrier (marked remote), or ctx
  // unchanged when the carrier holds none that parses.
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys it writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// W3C Trace Context: "traceparent" is "version-traceid-parentid-flags" in
// lower-case hex (version "ff" and all-zero IDs refused; version 00 exactly
// 55 characters, later versions at least that, then "-" and more);
// "tracestate" is at most 32 comma-separated key=value members; several
// "tracestate" lines are one list, joined by commas in their order, held to
// the same rules and limits as a single line.
std::shared_ptr<TextMapPropagator> TraceContextPropagator();
// B3 with its default settings: injects the single header "b3"
// ("traceid-spanid-1" or "-0"); extracts "b3" when present, else
// "X-B3-TraceId" (16 or 32 hex digits), "X-B3-SpanId", "X-B3-Sampled"
// ("1", "0", "true", "false") and "X-B3-Flags" ("1": debug, sampled).
std::shared_ptr<TextMapPropagator> B3Propagator();
// Runs each of the propagators in order: every one injects; each extracts
// from the context the previous one returned. Empty: does nothing.
std::shared_ptr<TextMapPropagator> CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> ps);

// The process-wide propagator: the last one set; until then (or after
// setting null) one that injects and extracts nothing.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p);
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

}  // namespace quarnel::telemetry
