/*
 * Checks the W3C and B3 propagators, the composite and the process-wide setting through carriers
 * held in memory. The extraction tests are tables: a row pairs headers with the span context
 * expected from them, and Check runs the rows against one propagator, starting each from the
 * background context. Expected contexts are built by Parsed, which reads the hex by itself, apart
 * from the propagators under test. The injection tests go the other way and compare header text.
 * The last test covers the link between a context and its current span.
 */
#include "component/telemetry/propagation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/telemetrytest/recording.h"

namespace quarnel::telemetry {
namespace {

const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kSpan = "00f067aa0ba902b7";

// Builds the context an extraction should give. Two digits make one byte, so a trace starting with
// "4bf9" begins with the bytes 0x4b and 0xf9. The trace must hold 32 hex digits and the span 16; a
// string that ends before a byte's first digit makes substr or stoi throw.
SpanContext Parsed(const std::string& trace, const std::string& span, uint8_t flags, std::string state = "") {
  SpanContext sc;
  for (size_t i = 0; i < sc.trace_id.size(); ++i) sc.trace_id[i] = std::stoi(trace.substr(2 * i, 2), nullptr, 16);
  for (size_t i = 0; i < sc.span_id.size(); ++i) sc.span_id[i] = std::stoi(span.substr(2 * i, 2), nullptr, 16);
  sc.trace_flags = flags;
  sc.trace_state = std::move(state);
  // Equality of span contexts compares this field too, so without it no valid row would match what
  // Extract returns.
  sc.remote = true;
  return sc;
}

struct Case {
  std::string name;
  MapCarrier headers;
  bool valid;
  SpanContext want{};
};

void Check(const TextMapPropagator& p, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Context ctx = p.Extract(Context::Background(), c.headers);
    const SpanContext* sc = SpanContextFromContext(ctx);
    if (!c.valid) {
      EXPECT_EQ(sc, nullptr) << c.name;
      continue;
    }
    // A failure here returns from Check, which keeps the null pointer from being dereferenced
    // below; the remaining rows are then not run.
    ASSERT_NE(sc, nullptr) << c.name;
    EXPECT_EQ(*sc, c.want) << c.name;
  }
}

TEST(TraceContext, ExtractsValidHeadersAndRefusesTheRest) {
  const std::string tp = "00-" + kTrace + "-" + kSpan + "-01";
  const std::string zeros32(32, '0'), zeros16(16, '0');
  std::string upper_trace = kTrace;
  // 'B' is a hex digit, so length and value stay acceptable and only the case can get this ID
  // refused.
  upper_trace[0] = 'B';
  // 32 members over two lines, and one more on a third.
  std::string first16, next16;
  // k0 to k15 go to the first line and k16 to k31 to the second, 16 members each; the row that
  // adds "k32=v" on another line reaches 33.
  for (int i = 0; i < 32; ++i) {
    std::string& line = i < 16 ? first16 : next16;
    line += (line.empty() ? "" : ",") + ("k" + std::to_string(i)) + "=v";
  }
  // Expected states are normalized: blanks around members and empty members are gone and the rest
  // is joined by single commas, while a blank inside a value stays, as in "s=y z". Flags "ff" come
  // back as 1 because just the sampled bit is kept. After version 00 an added "-01" is refused;
  // after version 01 an added "-what-ever" is accepted, but an "x" without a dash is not.
  const std::vector<Case> cases = {
      {"sampled", {{"traceparent", tp}}, true, Parsed(kTrace, kSpan, 1)},
      {"not sampled", {{"traceparent", "00-" + kTrace + "-" + kSpan + "-00"}}, true, Parsed(kTrace, kSpan, 0)},
      {"header name in any case", {{"TraceParent", tp}}, true, Parsed(kTrace, kSpan, 1)},
      {"blanks around the value", {{"traceparent", " \t" + tp + " "}}, true, Parsed(kTrace, kSpan, 1)},
      {"unknown flags are not kept",
       {{"traceparent", "00-" + kTrace + "-" + kSpan + "-ff"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"a later version with more fields",
       {{"traceparent", "01-" + kTrace + "-" + kSpan + "-01-what-ever"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"a later version of the same length",
       {{"traceparent", "cc-" + kTrace + "-" + kSpan + "-00"}},
       true,
       Parsed(kTrace, kSpan, 0)},
      {"with a trace state",
       {{"traceparent", tp}, {"tracestate", "rojo=00f067aa0ba902b7, congo=t61rcWkgMzE"}},
       true,
       Parsed(kTrace, kSpan, 1, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE")},
      {"multi-tenant keys and empty members",
       {{"traceparent", tp}, {"tracestate", "fw529a3039@dt=x,, t/e_n-a*n@s=y z"}},
       true,
       Parsed(kTrace, kSpan, 1, "fw529a3039@dt=x,t/e_n-a*n@s=y z")},
      {"a bad trace state is dropped, the parent kept",
       {{"traceparent", tp}, {"tracestate", "Upper=1"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"a repeated state key is dropped",
       {{"traceparent", tp}, {"tracestate", "a=1,a=2"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"blanks around members are not theirs",
       {{"traceparent", tp}, {"tracestate", "a=1 \t,b=2"}},
       true,
       Parsed(kTrace, kSpan, 1, "a=1,b=2")},
      {"a state value with = is dropped",
       {{"traceparent", tp}, {"tracestate", "a=b=c"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"a state without = is dropped", {{"traceparent", tp}, {"tracestate", "a"}}, true, Parsed(kTrace, kSpan, 1)},
      {"state lines are joined in order",
       {{"tracestate", "a=1"}, {"traceparent", tp}, {"TraceState", " b=2 , c=3"}},
       true,
       Parsed(kTrace, kSpan, 1, "a=1,b=2,c=3")},
      {"an empty state line adds nothing",
       {{"traceparent", tp}, {"tracestate", "a=1"}, {"tracestate", ""}, {"tracestate", "b=2"}},
       true,
       Parsed(kTrace, kSpan, 1, "a=1,b=2")},
      {"a key repeated on another line drops the state",
       {{"traceparent", tp}, {"tracestate", "a=1,b=2"}, {"tracestate", "a=3"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"one bad line drops the whole state",
       {{"traceparent", tp}, {"tracestate", "a=1"}, {"tracestate", "Upper=2"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"32 members over two lines are kept",
       {{"traceparent", tp}, {"tracestate", first16}, {"tracestate", next16}},
       true,
       Parsed(kTrace, kSpan, 1, first16 + "," + next16)},
      {"a 33rd member on a third line drops the state",
       {{"traceparent", tp}, {"tracestate", first16}, {"tracestate", next16}, {"tracestate", "k32=v"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"no header", {}, false},
      {"empty", {{"traceparent", ""}}, false},
      {"version ff", {{"traceparent", "ff-" + kTrace + "-" + kSpan + "-01"}}, false},
      {"version not hex", {{"traceparent", "0g-" + kTrace + "-" + kSpan + "-01"}}, false},
      {"version 00 with more", {{"traceparent", tp + "-01"}}, false},
      {"later version, more without a dash", {{"traceparent", "01-" + kTrace + "-" + kSpan + "-01x"}}, false},
      {"short trace id", {{"traceparent", "00-" + kTrace.substr(1) + "-" + kSpan + "-01"}}, false},
      {"long span id", {{"traceparent", "00-" + kTrace + "-" + kSpan + "0-01"}}, false},
      {"upper-case hex", {{"traceparent", "00-" + upper_trace + "-" + kSpan + "-01"}}, false},
      {"all-zero trace id", {{"traceparent", "00-" + zeros32 + "-" + kSpan + "-01"}}, false},
      {"all-zero span id", {{"traceparent", "00-" + kTrace + "-" + zeros16 + "-01"}}, false},
      {"flags not hex", {{"traceparent", "00-" + kTrace + "-" + kSpan + "-0x"}}, false},
      {"one-digit flags", {{"traceparent", "00-" + kTrace + "-" + kSpan + "-1"}}, false},
      {"wrong separators", {{"traceparent", "00_" + kTrace + "_" + kSpan + "_01"}}, false},
  };
  Check(*TraceContextPropagator(), cases);
}

TEST(TraceContext, StateMemberLimits) {
  std::string state32, state33;
  // The first 32 members collect in state32 and only the last, "k32=v", in state33. Both i == 0
  // and i == 32 start a string, so they get no comma; state32 is put in front of state33 after the
  // loop.
  for (int i = 0; i < 33; ++i) {
    (i < 32 ? state32 : state33) += (i == 0 || i == 32 ? "" : ",") + ("k" + std::to_string(i)) + "=v";
  }
  state33 = state32 + "," + state33;
  const std::string tp = "00-" + kTrace + "-" + kSpan + "-01";
  struct StateCase {
    std::string state;
    bool kept;
  };
  // The sizes sit on both sides of each edge: 256 characters for a simple key and for a value, 241
  // for a tenant and 14 for the system after the '@', which with the '@' makes 256 again. A tenant
  // may start with a digit, a simple key may not. An empty value and non-ASCII bytes are refused
  // as well.
  const std::vector<StateCase> cases = {
      {state32, true},
      {state33, false},
      {std::string(256, 'k') + "=v", true},
      {std::string(257, 'k') + "=v", false},
      {"k=" + std::string(256, 'v'), true},
      {"k=" + std::string(257, 'v'), false},
      {std::string(241, 't') + "@" + std::string(14, 's') + "=v", true},
      {std::string(242, 't') + "@s=v", false},
      {"t@" + std::string(15, 's') + "=v", false},
      {"1tenant@s=v", true},
      {"1simple=v", false},
      {"k=", false},
      {"k=caf\xc3\xa9", false},
  };
  for (const StateCase& c : cases) {
    const Context ctx = TraceContextPropagator()->Extract(Context::Background(),
                                                          MapCarrier{{"traceparent", tp}, {"tracestate", c.state}});
    ASSERT_NE(SpanContextFromContext(ctx), nullptr);
    // The kept states hold no blanks or empty members, so they must come back exactly as given.
    // The message is cut because some states run past 250 characters.
    EXPECT_EQ(SpanContextFromContext(ctx)->trace_state, c.kept ? c.state : "") << c.state.substr(0, 40);
  }
}

TEST(TraceContext, InjectsValidContextsOnly) {
  SpanContext sc = Parsed(kTrace, kSpan, 1, "a=1,b=2");
  MapCarrier out;
  TraceContextPropagator()->Inject(ContextWithSpanContext(Context::Background(), sc), out);
  EXPECT_EQ(out.Get("traceparent"), "00-" + kTrace + "-" + kSpan + "-01");
  EXPECT_EQ(out.Get("tracestate"), "a=1,b=2");

  // The same IDs with flags and state reset: the flags must still be written, as "-00", while an
  // empty state must leave the tracestate key absent, not set to an empty value.
  sc.trace_flags = 0;
  sc.trace_state.clear();
  MapCarrier unsampled;
  TraceContextPropagator()->Inject(ContextWithSpanContext(Context::Background(), sc), unsampled);
  EXPECT_EQ(unsampled.Get("traceparent"), "00-" + kTrace + "-" + kSpan + "-00");
  EXPECT_EQ(unsampled.Get("tracestate"), std::nullopt);

  // One carrier takes both attempts, first without a span context and then with all-zero IDs, so
  // the one check for emptiness covers the two.
  MapCarrier none;
  TraceContextPropagator()->Inject(Context::Background(), none);
  TraceContextPropagator()->Inject(ContextWithSpanContext(Context::Background(), SpanContext{}), none);
  EXPECT_TRUE(none.Pairs().empty());

  // What one side injects the other extracts.
  const Context back = TraceContextPropagator()->Extract(Context::Background(), out);
  ASSERT_NE(SpanContextFromContext(back), nullptr);
  // The headers have no place for the remote mark, so this match also shows that Extract sets it.
  EXPECT_EQ(*SpanContextFromContext(back), Parsed(kTrace, kSpan, 1, "a=1,b=2"));
}

TEST(B3, ExtractsSingleAndMultipleHeaders) {
  // The last 16 digits serve as a 64-bit trace ID. Extraction widens it with zeros on the left, so
  // "a3ce929d0e0e4736" must come back as 16 zeros followed by those digits.
  const std::string short_trace = kTrace.substr(16);
  const std::string padded = std::string(16, '0') + short_trace;
  // A missing sampling state gives flags 0, like "-0", and debug gives the sampled bit, like "-1".
  // SpanContext has no field for the parent ID, so a good one leaves no mark in want, yet a bad
  // one refuses the whole context. A "b3" that does not parse is passed over when the X-B3-*
  // headers hold a context, and gives nothing when it stands alone.
  const std::vector<Case> cases = {
      {"single, sampled", {{"b3", kTrace + "-" + kSpan + "-1"}}, true, Parsed(kTrace, kSpan, 1)},
      {"single, not sampled", {{"b3", kTrace + "-" + kSpan + "-0"}}, true, Parsed(kTrace, kSpan, 0)},
      {"single, debug", {{"B3", kTrace + "-" + kSpan + "-d"}}, true, Parsed(kTrace, kSpan, 1)},
      {"single, deferred", {{"b3", kTrace + "-" + kSpan}}, true, Parsed(kTrace, kSpan, 0)},
      {"single, with parent", {{"b3", kTrace + "-" + kSpan + "-1-" + kSpan}}, true, Parsed(kTrace, kSpan, 1)},
      {"single, 64-bit trace id", {{"b3", short_trace + "-" + kSpan + "-1"}}, true, Parsed(padded, kSpan, 1)},
      {"multiple",
       {{"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-Sampled", "1"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"multiple, sampled false",
       {{"x-b3-traceid", kTrace}, {"x-b3-spanid", kSpan}, {"x-b3-sampled", "false"}},
       true,
       Parsed(kTrace, kSpan, 0)},
      {"multiple, debug flag",
       {{"X-B3-TraceId", short_trace}, {"X-B3-SpanId", kSpan}, {"X-B3-Flags", "1"}},
       true,
       Parsed(padded, kSpan, 1)},
      {"a bad single header falls back to the multiple ones",
       {{"b3", "garbage"}, {"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-Sampled", "true"}},
       true,
       Parsed(kTrace, kSpan, 1)},
      {"nothing", {}, false},
      {"a lone sampling state", {{"b3", "1"}}, false},
      {"single, bad sampling state", {{"b3", kTrace + "-" + kSpan + "-2"}}, false},
      {"single, 24-digit trace id", {{"b3", kTrace.substr(8) + "-" + kSpan + "-1"}}, false},
      {"single, upper case", {{"b3", "4BF92F3577B34DA6A3CE929D0E0E4736-" + kSpan + "-1"}}, false},
      {"single, all-zero span", {{"b3", kTrace + "-" + std::string(16, '0') + "-1"}}, false},
      {"single, bad parent", {{"b3", kTrace + "-" + kSpan + "-1-abc"}}, false},
      {"single, too many parts", {{"b3", kTrace + "-" + kSpan + "-1-" + kSpan + "-x"}}, false},
      {"multiple, no span id", {{"X-B3-TraceId", kTrace}}, false},
      {"multiple, all-zero trace", {{"X-B3-TraceId", std::string(32, '0')}, {"X-B3-SpanId", kSpan}}, false},
      {"multiple, bad sampled", {{"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-Sampled", "yes"}}, false},
      {"multiple, bad flags", {{"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-Flags", "2"}}, false},
      {"multiple, bad parent", {{"X-B3-TraceId", kTrace}, {"X-B3-SpanId", kSpan}, {"X-B3-ParentSpanId", "zz"}}, false},
  };
  Check(*B3Propagator(), cases);
}

TEST(B3, InjectsTheSingleHeader) {
  MapCarrier out;
  B3Propagator()->Inject(ContextWithSpanContext(Context::Background(), Parsed(kTrace, kSpan, 1)), out);
  // Exactly one pair means that no X-B3-* header is written next to "b3".
  ASSERT_EQ(out.Pairs().size(), 1u);
  EXPECT_EQ(out.Get("b3"), kTrace + "-" + kSpan + "-1");
  MapCarrier unsampled;
  B3Propagator()->Inject(ContextWithSpanContext(Context::Background(), Parsed(kTrace, kSpan, 0)), unsampled);
  EXPECT_EQ(unsampled.Get("b3"), kTrace + "-" + kSpan + "-0");
  MapCarrier none;
  B3Propagator()->Inject(Context::Background(), none);
  EXPECT_TRUE(none.Pairs().empty());
}

TEST(Composite, InjectsWithEachAndExtractsInTurn) {
  const std::string other = "0af7651916cd43dd8448eb211c80319c";
  auto both = CompositePropagator({TraceContextPropagator(), B3Propagator()});
  EXPECT_EQ(both->Fields(), (std::vector<std::string>{"traceparent", "tracestate", "b3"}));

  MapCarrier out;
  both->Inject(ContextWithSpanContext(Context::Background(), Parsed(kTrace, kSpan, 1)), out);
  EXPECT_EQ(out.Get("traceparent"), "00-" + kTrace + "-" + kSpan + "-01");
  EXPECT_EQ(out.Get("b3"), kTrace + "-" + kSpan + "-1");

  // Each extracts from what the previous returned: the last that finds one wins.
  struct ExtractCase {
    std::string name;
    MapCarrier headers;
    std::string want_trace;  // empty: none
  };
  // In the row with a bad "b3", the B3 propagator returns the context it was given, and that one
  // already holds the traceparent result.
  const std::vector<ExtractCase> cases = {
      {"only traceparent", {{"traceparent", "00-" + kTrace + "-" + kSpan + "-01"}}, kTrace},
      {"only b3", {{"b3", other + "-" + kSpan + "-1"}}, other},
      {"both: b3 runs last",
       {{"traceparent", "00-" + kTrace + "-" + kSpan + "-01"}, {"b3", other + "-" + kSpan}},
       other},
      {"a bad b3 keeps traceparent's", {{"traceparent", "00-" + kTrace + "-" + kSpan + "-01"}, {"b3", "x"}}, kTrace},
      {"neither", {{"b3", "x"}}, ""},
  };
  for (const ExtractCase& c : cases) {
    const Context got = both->Extract(Context::Background(), c.headers);  // sc points into it
    const SpanContext* sc = SpanContextFromContext(got);
    if (c.want_trace.empty()) {
      EXPECT_EQ(sc, nullptr) << c.name;
    } else {
      ASSERT_NE(sc, nullptr) << c.name;
      // The found flags are used as the expected ones, which leaves them out of the comparison:
      // the row with both headers has no sampling state and gives 0, the other rows with a trace
      // give 1.
      EXPECT_EQ(*sc, Parsed(c.want_trace, kSpan, sc->trace_flags)) << c.name;
    }
  }

  MapCarrier untouched;
  CompositePropagator({})->Inject(ContextWithSpanContext(Context::Background(), Parsed(kTrace, kSpan, 1)), untouched);
  EXPECT_TRUE(untouched.Pairs().empty());
  // This "b3" header would parse, so a null result comes from the empty list and not from a bad
  // header.
  EXPECT_EQ(SpanContextFromContext(
                CompositePropagator({})->Extract(Context::Background(), MapCarrier{{"b3", kTrace + "-" + kSpan}})),
            nullptr);
}

TEST(Propagator, TheProcessWideOneIsTheLastSet) {
  const MapCarrier in{{"traceparent", "00-" + kTrace + "-" + kSpan + "-01"}};
  SetTextMapPropagator(nullptr);
  // The getter's result is dereferenced right after null was set, so it must be a propagator that
  // does nothing and not a null pointer.
  EXPECT_EQ(SpanContextFromContext(GetTextMapPropagator()->Extract(Context::Background(), in)), nullptr);
  SetTextMapPropagator(TraceContextPropagator());
  EXPECT_NE(SpanContextFromContext(GetTextMapPropagator()->Extract(Context::Background(), in)), nullptr);
  SetTextMapPropagator(B3Propagator());
  // The carrier holds just a traceparent, which B3 does not read; finding nothing shows that the
  // second setting replaced the first.
  EXPECT_EQ(SpanContextFromContext(GetTextMapPropagator()->Extract(Context::Background(), in)), nullptr);
  // Puts the do-nothing propagator back, because the setting outlives this test.
  SetTextMapPropagator(nullptr);
}

// The span made current is found again; a span context set later (one
// that came with a request, say) replaces it, and a context without one
// gives a span that does not record.
TEST(Propagator, SpanFromContextIsTheCurrentSpanOnly) {
  RecordingTracerProvider tp;
  Span s = tp.GetTracer("t")->Start(Context::Background(), "op");
  Context with = ContextWithSpan(Context::Background(), s);
  EXPECT_TRUE(SpanFromContext(with).IsRecording());
  EXPECT_EQ(SpanFromContext(with).Identity(), s.Identity());
  SpanContext other = s.Identity();
  // Flipping all the bits of one byte gives an ID that differs from the span's, whatever that was.
  other.span_id[7] ^= 0xff;
  EXPECT_FALSE(SpanFromContext(ContextWithSpanContext(with, other)).IsRecording());
  EXPECT_FALSE(SpanFromContext(Context::Background()).IsRecording());
  // A default span neither records nor has an identity, so ContextWithSpan hands the background
  // context back as it was.
  EXPECT_FALSE(SpanFromContext(ContextWithSpan(Context::Background(), Span())).IsRecording());
  s.End();
}

}  // namespace
}  // namespace quarnel::telemetry
