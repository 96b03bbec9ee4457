// Entries and expressions on the path of every tailed log line.
//
// Reference: nlohmann::json, a common dynamic value whose objects are
// std::map nodes, doing the same work in the same run. Ratios (ours over
// reference) are what to compare between machines.
//
//   build:    an entry for one ~100-byte line: body text, three attributes,
//             then a parse result (a body map of five members) set at a path.
//   getset:   read body.req.status, write attributes.level.
//   copy:     a deep copy of the built entry.
//   cond:     `body.req.status >= 500 and attributes["log.file.name"] endsWith
//             ".log"`, against a hand-written C++ check of the same.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "lumbra/entry/entry.h"
#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/expr.h"

namespace quarnel::entry {
namespace {

const std::string kLine =
    "127.0.0.1 - - [18/Dec/2026:03:00:00 +0000] \"GET /index.html HTTP/1.1\" 503 1024 \"-\" \"curl\"";

void Fill(Entry& e) {
  e.body = kLine;
  e.AddAttribute("log.file.name", "access.log");
  e.AddAttribute("log.file.path", "/var/log/nginx/access.log");
  e.AddAttribute("host", "web-1");
  Map req{{"method", "GET"},
          {"path", "/index.html"},
          {"status", int64_t{503}},
          {"bytes", int64_t{1024}},
          {"agent", "curl"}};
  (void)BodyField({"req"}).Set(e, std::move(req));  // never fails
}

void FillJson(nlohmann::json& j) {
  j = nlohmann::json::object();
  j["body"] = kLine;
  j["attributes"]["log.file.name"] = "access.log";
  j["attributes"]["log.file.path"] = "/var/log/nginx/access.log";
  j["attributes"]["host"] = "web-1";
  j["body"] = nlohmann::json::object();
  j["body"]["req"] = {{"method", "GET"}, {"path", "/index.html"}, {"status", 503}, {"bytes", 1024}, {"agent", "curl"}};
}

void BM_Build_Entry(benchmark::State& state) {
  for (auto _ : state) {
    EntryPtr e = New();
    Fill(*e);
    benchmark::DoNotOptimize(e.get());
    Put(std::move(e));
  }
}
BENCHMARK(BM_Build_Entry);

void BM_Build_Json(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j;
    FillJson(j);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_Build_Json);

void BM_GetSet_Entry(benchmark::State& state) {
  EntryPtr e = New();
  Fill(*e);
  Field status = NewField("body.req.status").value();
  Field level = NewField("attributes.level").value();
  for (auto _ : state) {
    Value* v = status.Get(*e);
    benchmark::DoNotOptimize(v);
    (void)level.Set(*e, "warn");
  }
  Put(std::move(e));
}
BENCHMARK(BM_GetSet_Entry);

void BM_GetSet_Json(benchmark::State& state) {
  nlohmann::json j;
  FillJson(j);
  for (auto _ : state) {
    auto& v = j["body"]["req"]["status"];
    benchmark::DoNotOptimize(v);
    j["attributes"]["level"] = "warn";
  }
}
BENCHMARK(BM_GetSet_Json);

void BM_Copy_Entry(benchmark::State& state) {
  EntryPtr e = New();
  Fill(*e);
  for (auto _ : state) {
    EntryPtr c = e->Copy();
    benchmark::DoNotOptimize(c.get());
    Put(std::move(c));
  }
  Put(std::move(e));
}
BENCHMARK(BM_Copy_Entry);

void BM_Copy_Json(benchmark::State& state) {
  nlohmann::json j;
  FillJson(j);
  for (auto _ : state) {
    nlohmann::json c = j;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Copy_Json);

void BM_Cond_Expr(benchmark::State& state) {
  EntryPtr e = New();
  Fill(*e);
  auto prog = helper::ExprCompileBool(R"(body.req.status >= 500 and attributes["log.file.name"] endsWith ".log")");
  for (auto _ : state) {
    auto r = helper::EvalBool(prog.value(), *e);
    benchmark::DoNotOptimize(r.value());
  }
  Put(std::move(e));
}
BENCHMARK(BM_Cond_Expr);

void BM_Cond_Native(benchmark::State& state) {
  EntryPtr e = New();
  Fill(*e);
  for (auto _ : state) {
    bool r = false;
    const Map* body = e->body.AsMap();
    const Value* req = body != nullptr ? body->Find("req") : nullptr;
    const Value* status = req != nullptr && req->AsMap() != nullptr ? req->AsMap()->Find("status") : nullptr;
    if (status != nullptr && status->If<int64_t>() != nullptr && *status->If<int64_t>() >= 500) {
      const Value* name = e->Attributes() != nullptr ? e->Attributes()->Find("log.file.name") : nullptr;
      r = name != nullptr && name->AsString() != nullptr && name->AsString()->ends_with(".log");
    }
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  Put(std::move(e));
}
BENCHMARK(BM_Cond_Native);

}  // namespace
}  // namespace quarnel::entry
