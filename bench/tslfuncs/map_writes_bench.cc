// Writes of many keys into one attribute map: merge_maps (upsert of a map of
// n keys into one holding 8 of them, as `merge_maps(attributes,
// ParseJSON(body), "upsert")` on a large body), flatten of n leaves (n/10
// maps of 10 keys each), and a plain map of n keys set into an attribute map
// (a converter's map result written by `set`). Each iteration writes into a
// fresh target; n = 1,000, 100,000 and 700,000.
#include <benchmark/benchmark.h>

#include <string>

#include "tsl/tslfuncs/map_editors.h"
#include "tsl/tslfuncs/reshape_editors.h"
#include "tsl/val.h"

namespace quarnel::tsl::tslfuncs {
namespace {

std::string KeyOf(int64_t i) { return "key." + std::to_string(i); }

tdata::Owned<tcommon::Map> SourceOf(int64_t n) {
  tdata::Owned<tcommon::Map> m = tcommon::NewMap();
  m->EnsureCapacity(static_cast<int>(n));
  for (int64_t i = 0; i < n; ++i) m->GetOrig()->emplace_back(&m->GetState()->GetArena());
  for (int64_t i = 0; i < n; ++i) {
    auto& kv = (*m->GetOrig())[i];
    kv.Key.Assign(KeyOf(i), &m->GetState()->GetArena());
    kv.Value.Value.emplace<tdata::AnyValue::kIntValue>(i);
  }
  return m;
}

void BM_MergeMapsUpsert(benchmark::State& state) {
  const int64_t n = state.range(0);
  tdata::Owned<tcommon::Map> source = SourceOf(n);
  for (auto _ : state) {
    tdata::Owned<tcommon::Map> target = tcommon::NewMap();
    for (int64_t i = 0; i < 8; ++i) target->PutStr(KeyOf(i * (n / 8)), "old");
    MergeMaps(*target, *source, MergeStrategy::Upsert);
    if (target->Len() != n) state.SkipWithError("wrong length");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MergeMapsUpsert)->Arg(1000)->Arg(100000)->Arg(700000)->Unit(benchmark::kMillisecond);

void BM_Flatten(benchmark::State& state) {
  const int64_t n = state.range(0);
  tdata::Owned<tcommon::Map> nested = tcommon::NewMap();
  for (int64_t i = 0; i < n / 10; ++i) {
    tcommon::Map inner = nested->PutEmptyMap(KeyOf(i));
    for (int j = 0; j < 10; ++j) inner.PutInt(std::string(1, static_cast<char>('a' + j)), j);
  }
  for (auto _ : state) {
    Result<tdata::Owned<tcommon::Map>> flat = Flatten(*nested, FlattenOptions{});
    if (!flat.ok() || (*flat)->Len() != n) state.SkipWithError("wrong length");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Flatten)->Arg(1000)->Arg(100000)->Arg(700000)->Unit(benchmark::kMillisecond);

void BM_SetPlainMap(benchmark::State& state) {
  const int64_t n = state.range(0);
  ValMap raw;
  for (int64_t i = 0; i < n; ++i) raw.emplace(KeyOf(i), Val::Int(i));
  for (auto _ : state) {
    tdata::Owned<tcommon::Map> target = tcommon::NewMap();
    if (Error err = FromRaw(*target, raw); err || target->Len() != n) state.SkipWithError("wrong length");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SetPlainMap)->Arg(1000)->Arg(100000)->Arg(700000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
