/*
 * Holds the parts of the span accessors that do not depend on the record type: the symbol table
 * for kinds and status codes, the kind name conversions, the status copy and the trace-state
 * edits. A span keeps its trace state as raw text, so a member read or write parses that text
 * afresh into a TraceState, and an accepted write renders the list back.
 */
#include "tsl/contexts/internal/ctxspan/ctxspan.h"

#include "tsl/contexts/internal/ctxspan/tracestate.h"

namespace quarnel::tsl::ctxspan {

const ctxcommon::EnumTable& Symbols() {
  static const ctxcommon::EnumTable table{
      {"SPAN_KIND_UNSPECIFIED", 0}, {"SPAN_KIND_INTERNAL", 1}, {"SPAN_KIND_SERVER", 2},
      {"SPAN_KIND_CLIENT", 3},      {"SPAN_KIND_PRODUCER", 4}, {"SPAN_KIND_CONSUMER", 5},
      {"STATUS_CODE_UNSET", 0},     {"STATUS_CODE_OK", 1},     {"STATUS_CODE_ERROR", 2},
  };
  return table;
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxcommon::LookupEnum(Symbols(), symbol); }

namespace internal {

namespace {
// Indexed by the kind's number, so the order must match the SPAN_KIND values in Symbols().
constexpr std::string_view kKindNames[] = {"Unspecified", "Internal", "Server", "Client", "Producer", "Consumer"};
constexpr std::string_view kDeprecatedKindNames[] = {"SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL",
                                                     "SPAN_KIND_SERVER",      "SPAN_KIND_CLIENT",
                                                     "SPAN_KIND_PRODUCER",    "SPAN_KIND_CONSUMER"};
}  // namespace

bool TraceStateParses(std::string_view stored) { return TraceState::Parse(stored).ok(); }

Val TraceStateMember(std::string_view stored, std::string_view key) {
  Result<TraceState> ts = TraceState::Parse(stored);
  if (!ts.ok()) return Val();
  return Val::Str(ts->Get(key));
}

void SetTraceStateMember(ttrace::Span span, std::string_view key, std::string_view value) {
  Result<TraceState> ts = TraceState::Parse(span.TraceState().AsRaw());
  if (!ts.ok()) return;
  // Insert returns an Error that tests true when it refuses the key or value; the raw text then
  // stays as it was.
  if (ts->Insert(key, value)) return;
  span.TraceState().FromRaw(ts->String());
}

std::string_view KindString(int32_t kind, bool deprecated) {
  if (kind < 0 || kind > 5) return "";
  return deprecated ? kDeprecatedKindNames[kind] : kKindNames[kind];
}

Error KindFromString(std::string_view text, bool deprecated, int32_t* out) {
  for (int32_t k = 0; k <= 5; ++k) {
    if (text == KindString(k, deprecated)) {
      *out = k;
      return {};
    }
  }
  if (deprecated) return Errorf("unknown span kind deprecated string, {}", text);
  return Errorf("unknown span kind string, {}", text);
}

Error CopyStatus(ttrace::Status dest, const Val& v) {
  Result<ttrace::Status> src = ctxutil::ExpectRecordView<ttrace::Status>(v, kStatusType);
  if (!src.ok()) return src.error();
  // v may refer to the very status being written, as when a status is assigned to itself, so the
  // message is copied before dest changes.
  std::string message(src->Message());
  dest.SetCode(src->Code());
  dest.SetMessage(message);
  return {};
}

}  // namespace internal

}  // namespace quarnel::tsl::ctxspan
