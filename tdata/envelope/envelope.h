// The stored form of one queued export request: the batch of one signal
// together with what its context must keep across a restart (the span
// context, the client metadata and the client address).
//
//   std::vector<uint8_t> bytes = envelope::MarshalLogs(ctx, batch, {.metadata_keys = {"tenant"}});  // never fails
//   Result<envelope::Decoded<tlog::Logs>> back = envelope::UnmarshalLogs(bytes);
//   // back->ctx carries the span context and client information again
//
// Wire form (protobuf, hand-written codec): field 1 fixed32 version (always
// 1 and always first, so a stored envelope begins 0D 01 00 00 00), field 3
// the OTLP data message of the signal, field 2 the request context:
//   RequestContext: 1 SpanContext, 2 KeyValue (one per metadata key),
//                   one of 3 IP, 4 TCP, 5 UDP, 6 Unix;
//   SpanContext:    1 trace ID, 2 span ID, 3 fixed32 flags, 4 trace state,
//                   5 remote (varint);
//   IP {1 ip, 2 zone}; TCP, UDP {1 ip, 2 port (varint), 3 zone};
//   Unix {1 name, 2 net}.
// Messages are written with their fields in the reverse of their numbers
// (address first, then metadata, then span context); readers accept any
// order. Of the client metadata only the keys the writer names are stored
// (Options::metadata_keys); credential headers (authorization,
// proxy-authorization, cookie, set-cookie, in any case) never are, named or
// not. Authentication data, deadlines and other context values are never
// stored. A reader takes every metadata entry it finds, so envelopes written
// with more keys still read back whole.
//
// Anything that does not begin with the five version bytes is refused with
// ErrInvalidFormat(), unwrapped, so that callers can read it as a plain
// OTLP export request instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "tdata/tcommon/ids.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::envelope {

// The span context a request's context carries (the span it was sent
// under), as far as the envelope keeps it.
struct SpanContext {
  tcommon::TraceID trace_id;
  tcommon::SpanID span_id;
  uint8_t trace_flags = 0;
  // W3C `tracestate` text; empty when there are no members.
  std::string trace_state;
  bool remote = false;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// A context whose current span context is sc.
Context ContextWithSpanContext(const Context& ctx, SpanContext sc);
// The current span context of ctx, or nullptr.
const SpanContext* SpanContextFromContext(const Context& ctx);

// The canonical text of a W3C `tracestate` value, or nullopt when it is not
// one (bad key or value, repeated key, more than 32 members).
std::optional<std::string> ParseTraceState(std::string_view text);

// "invalid request payload format": the bytes are not an envelope.
Error ErrInvalidFormat();

template <typename B>
struct Decoded {
  Context ctx;
  B batch;
};

// What a writer keeps of the request's context besides the span context
// and the client address.
struct Options {
  // Client-metadata keys to store (any case; matched case-insensitively),
  // those the exporter's batching is partitioned by. Other keys, and the
  // credential headers even when listed here, are left out.
  std::vector<std::string> metadata_keys{};
};

std::vector<uint8_t> MarshalLogs(const Context& ctx, const tlog::Logs& ld, const Options& opts = {});
std::vector<uint8_t> MarshalMetrics(const Context& ctx, const tmetric::Metrics& md, const Options& opts = {});
std::vector<uint8_t> MarshalTraces(const Context& ctx, const ttrace::Traces& td, const Options& opts = {});
std::vector<uint8_t> MarshalProfiles(const Context& ctx, const tprofile::Profiles& pd, const Options& opts = {});

// A new batch (reference count 1) and a context rebuilt from the stored one.
// Errors: ErrInvalidFormat(); "failed to unmarshal logs request: <reason>"
// (metrics, traces, profiles alike) for a damaged envelope.
Result<Decoded<tlog::Logs>> UnmarshalLogs(std::span<const uint8_t> buf);
Result<Decoded<tmetric::Metrics>> UnmarshalMetrics(std::span<const uint8_t> buf);
Result<Decoded<ttrace::Traces>> UnmarshalTraces(std::span<const uint8_t> buf);
Result<Decoded<tprofile::Profiles>> UnmarshalProfiles(std::span<const uint8_t> buf);

}  // namespace quarnel::envelope
