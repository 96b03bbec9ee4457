// ParseJSON as a bound call against simdjson into a map directly, on JSON
// lines made of the fields of the tailed log batch (bench/tdata_otlp): each
// record's line split into timestamp, level, thread, logger and message,
// with the record's attributes as a nested object. Both produce a new
// attribute map per record. BM_ParseJSONRatio runs both alternately in every
// iteration (same load on a shared machine) and reports the direct code's
// time over the bound call's ("speed", 1 = as fast as direct); the other
// two report heap allocations per record.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/run_counted.h"
#include "bench/tdata_otlp/requests.h"
#include "component/component.h"
#include "tdata/tlog/marshal.h"
#include "tsl/testing/log_context.h"
#include "tsl/tslfuncs/parsing.h"

namespace quarnel::tsl {
namespace {

using testing::LogContext;

// Turns the tailed log lines into JSON texts once, then has two passes parse the same texts:
// BoundPass evaluates a bound ParseJSON(body) and Direct::Pass fills maps from simdjson's tree.
// Both return the number of top-level keys they made, which lets the ratio benchmark check them
// against each other before timing. The texts are shared by all three benchmarks and built on
// first use, ahead of the timed loops. This helper quotes a string, escaping only quotes and
// backslashes, so its input must hold no raw control characters.
std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// "2024-05-01T12:00:00.000Z INFO  [thread] logger : message" as an object.
std::string JsonLine(std::string_view line, const tcommon::Map& attrs) {
  // Takes the next word off the front of line: leading spaces are skipped, so the two after "INFO"
  // do no harm. With no space left, find gives npos; the word is then the whole rest and line
  // becomes empty.
  auto word = [&]() {
    while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
    size_t end = line.find(' ');
    std::string_view w = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return w;
  };
  // The calls consume line, so their order matters; declarators in one declaration are evaluated
  // from left to right.
  std::string_view ts = word(), level = word(), thread = word(), logger = word();
  word();  // ":"
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  // The thread word loses its brackets: "[thread]" has 8 characters, and substr(1, 6) leaves
  // "thread". The word must not be empty, or substr throws. What remains of line is the message,
  // with its inner spaces kept.
  std::string out = "{\"timestamp\":" + JsonText(ts) + ",\"level\":" + JsonText(level) +
                    ",\"thread\":" + JsonText(thread.substr(1, thread.size() - 2)) + ",\"logger\":" + JsonText(logger) +
                    ",\"message\":" + JsonText(line) + ",\"attributes\":{";
  bool first = true;
  // Values are read and quoted as strings, so the nested object holds nothing but strings. The
  // first flag keeps a comma from leading the list.
  attrs.Range([&](std::string_view k, tcommon::Value v) {
    out += (first ? "" : ",") + JsonText(k) + ":" + JsonText(v.Str());
    first = false;
    return true;
  });
  return out + "}}";
}

struct Lines {
  tdata::Owned<tlog::LogRecordSlice> records = tlog::NewLogRecordSlice();
  int count = 0;
  Lines() {
    const std::string& bytes = otlpbench::TailedLogsBytes();
    std::span<const uint8_t> buf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    tlog::Logs logs = *tlog::ProtoUnmarshaler().UnmarshalLogs(buf);
    // Only the first scope of the first resource is used. The decoded logs go away with the
    // constructor; the records keep the newly built JSON texts.
    tlog::LogRecordSlice src = logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
    for (int i = 0; i < src.Len(); ++i) {
      tlog::LogRecord r = records->AppendEmpty();
      r.Body().SetStr(JsonLine(src.At(i).Body().Str(), src.At(i).Attributes()));
    }
    count = src.Len();
  }
};

const Lines& SharedLines() {
  static const Lines l;
  return l;
}

// The bound call over every line; the count of keys made.
int64_t BoundPass(const ValueExpression<LogContext>& e, const Lines& lines) {
  const Context& ctx = BindingContext();
  int64_t keys = 0;
  for (int i = 0; i < lines.count; ++i) {
    LogContext tctx{lines.records->At(i)};
    Result<Val> v = e.Eval(ctx, &tctx);
    // A failed evaluation adds nothing, so it shows up as a lower total. A line made by JsonLine
    // has six top-level keys, so 1,000 good lines give 6,000.
    if (v.ok()) keys += v->AsPMap().Len();
  }
  return keys;
}

// Direct: one reader reused, each line into a new map with the map's puts.
struct Direct {
  simdjson::dom::parser parser;
  std::string buffer;

  // Copies one JSON element into out, recursing for objects and arrays. The switch has already
  // established the type, which is what makes the unchecked value_unsafe reads valid. The lines
  // built here reach only the OBJECT and STRING cases.
  static void Fill(simdjson::dom::element el, tcommon::Value out) {
    using simdjson::dom::element_type;
    switch (el.type()) {
      case element_type::OBJECT: {
        tcommon::Map m = out.SetEmptyMap();
        simdjson::dom::object obj = el.get_object().value_unsafe();
        for (auto [k, v] : obj) Fill(v, m.PutEmpty(k));
        break;
      }
      case element_type::ARRAY: {
        tcommon::Slice s = out.SetEmptySlice();
        simdjson::dom::array arr = el.get_array().value_unsafe();
        for (simdjson::dom::element item : arr) Fill(item, s.AppendEmpty());
        break;
      }
      case element_type::STRING: out.SetStr(el.get_string().value_unsafe()); break;
      // Every number becomes a double, whichever type simdjson chose, so 1 and 1.0 give the same
      // value. Integers beyond 2^53 may be rounded.
      case element_type::INT64: out.SetDouble(static_cast<double>(el.get_int64().value_unsafe())); break;
      case element_type::UINT64: out.SetDouble(static_cast<double>(el.get_uint64().value_unsafe())); break;
      case element_type::DOUBLE: out.SetDouble(el.get_double().value_unsafe()); break;
      case element_type::BOOL: out.SetBool(el.get_bool().value_unsafe()); break;
      // The slot was created empty by PutEmpty or AppendEmpty, and null leaves it so.
      case element_type::NULL_VALUE: break;
    }
  }

  int64_t Pass(const Lines& lines) {
    int64_t keys = 0;
    for (int i = 0; i < lines.count; ++i) {
      std::string_view text = lines.records->At(i).Body().Str();
      // simdjson may read past the end of the text, so the buffer needs its padding. Reusing the
      // buffer means it stops allocating once it has held the longest line.
      buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
      std::memcpy(buffer.data(), text.data(), text.size());
      simdjson::dom::element root;
      // The false says that the padding is already there, so the parser makes no copy of its own.
      // The element tree lives in the parser and is valid until the next parse, so it is used up
      // within this iteration.
      if (parser.parse(buffer.data(), text.size(), false).get(root)) continue;
      tdata::Owned<tcommon::Map> m = tcommon::NewMap();
      // Unchecked because JsonLine always writes an object. The root is walked here, not in Fill,
      // since its target is a map and not a value.
      simdjson::dom::object obj = root.get_object().value_unsafe();
      for (auto [k, v] : obj) Fill(v, m->PutEmpty(k));
      keys += m->Len();
    }
    return keys;
  }
};

std::shared_ptr<const ValueExpression<LogContext>> Bound(benchmark::State& state) {
  // Static, so it outlives both the local parser and the expression handed back.
  static const component::TelemetrySettings settings;
  FactoryMap<LogContext> fs = testing::LogFunctions();
  fs["ParseJSON"] = tslfuncs::NewParseJSONFactory<LogContext>();
  auto parser = NewParser<LogContext>(std::move(fs), testing::ParseLogPath, settings);
  auto e = parser->ParseValueExpression("ParseJSON(body)");
  if (!e.ok()) {
    state.SkipWithError(e.error().Message().c_str());
    // The error is already recorded in state; callers must return on null before entering the
    // loop.
    return nullptr;
  }
  return *e;
}

void BM_ParseJSONBound(benchmark::State& state) {
  auto e = Bound(state);
  if (!e) return;
  const Lines& lines = SharedLines();
  auto run = [&] { return BoundPass(*e, lines); };
  benchutil::RunCounted(state, run, lines.count, "allocs/record");
}
BENCHMARK(BM_ParseJSONBound)->Unit(benchmark::kMicrosecond);

void BM_ParseJSONDirect(benchmark::State& state) {
  const Lines& lines = SharedLines();
  // Lives outside run, so parser memory and buffer are kept from pass to pass and the count is
  // mainly that of the maps.
  Direct direct;
  auto run = [&] { return direct.Pass(lines); };
  benchutil::RunCounted(state, run, lines.count, "allocs/record");
}
BENCHMARK(BM_ParseJSONDirect)->Unit(benchmark::kMicrosecond);

void BM_ParseJSONRatio(benchmark::State& state) {
  auto e = Bound(state);
  if (!e) return;
  const Lines& lines = SharedLines();
  Direct direct;
  // Compares the total key counts and also warms up both passes, so first-use allocations fall
  // outside the timing. On a mismatch the timed loop is skipped.
  if (BoundPass(*e, lines) != direct.Pass(lines)) state.SkipWithError("the two passes made different maps");
  std::chrono::steady_clock::duration bound{}, plain{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(BoundPass(*e, lines));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(direct.Pass(lines));
    auto t2 = std::chrono::steady_clock::now();
    bound += t1 - t0;
    plain += t2 - t1;
  }
  // Direct over bound: 8 ms against 10 ms gives 0.8. The benchmark's own reported time covers both
  // passes together.
  state.counters["speed"] = static_cast<double>(plain.count()) / static_cast<double>(bound.count());
}
BENCHMARK(BM_ParseJSONRatio)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::tsl
