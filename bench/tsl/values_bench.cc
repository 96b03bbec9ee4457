// Comparisons and typed-getter coercions of common kinds, as a condition or
// a function argument evaluates them per item. Each benchmark reports
// allocs_per_call, the heap allocations of one call (none for scalars,
// borrowed texts and texts short enough to be held inline).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/tdata_otlp/alloc_count.h"
#include "internal/base/context.h"
#include "tsl/compare.h"
#include "tsl/typed_getter.h"

namespace {

using namespace quarnel;
using namespace quarnel::tsl;
using otlpbench::AllocationCount;

// Times one evaluation step at a time: a getter reads an attribute from a small fixed map, and the
// value then goes through a comparison or a coercing getter. Fixture owns the map and Item is the
// context handed to the getters, so the fixture must outlive the values they return. Run does the
// timing and the allocation count for all the benchmarks, which prepare their getters and literals
// before calling it.
struct Item {
  tcommon::Map attributes;
};

// The getter a path binds to: the attribute under one key, as a view.
class AttributeGetter final : public Getter<Item> {
 public:
  explicit AttributeGetter(std::string key) : key_(std::move(key)) {}
  // A missing key is not an error but a nil Val, and no path here returns an error. That is why
  // the comparison benchmarks dereference the result without checking it.
  Result<Val> Get(const Context&, Item* item) const override {
    auto [v, found] = item->attributes.Get(key_);
    return found ? Val::OfValue(v) : Val();
  }

 private:
  std::string key_;
};

// The keys must match those the benchmarks ask for: a misspelt one would quietly time the nil
// path. "absent" must stay out of the map, as one benchmark needs it missing.
struct Fixture {
  tdata::Owned<tcommon::Map> owned = tcommon::NewMap();
  // Initialised from owned, so it has to be declared after it; members are built in declaration
  // order.
  Item item{*owned};
  Fixture() {
    item.attributes.PutStr("name", "checkout-service");
    item.attributes.PutStr("count", "12345");
    item.attributes.PutInt("status", 200);
    item.attributes.PutDouble("ratio", 0.25);
    item.attributes.PutBool("ok", true);
  }
};

template <class F>
void Run(benchmark::State& state, F&& f) {
  // Read after the caller's setup, so building getters and fixtures is not counted. The difference
  // is averaged over all iterations: a single allocation in the first of 1,000 calls would show as
  // 0.001.
  const uint64_t before = AllocationCount();
  for (auto _ : state) f();
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(AllocationCount() - before) /
                                                         static_cast<double>(state.iterations()));
}

void BM_CompareAttributeTextWithLiteral(benchmark::State& state) {
  Fixture fx;
  AttributeGetter path("name");
  // Equal to the stored text, so the comparison cannot stop early at a differing length or byte.
  const Val literal = Val::Str("checkout-service");
  const ValueComparator& cmp = DefaultValueComparator();
  Run(state, [&] {
    Result<Val> v = path.Get(BindingContext(), &fx.item);
    benchmark::DoNotOptimize(cmp.Compare(*v, literal, CompareOp::Eq));
  });
}
BENCHMARK(BM_CompareAttributeTextWithLiteral);

void BM_CompareAttributeIntWithFloat(benchmark::State& state) {
  Fixture fx;
  AttributeGetter path("status");
  // Mixed kinds: the integer 200 is compared with 199.5, so the cost of handling an int against a
  // float is included.
  const Val literal = Val::Float(199.5);
  Run(state, [&] {
    Result<Val> v = path.Get(BindingContext(), &fx.item);
    benchmark::DoNotOptimize(Compare(*v, literal, CompareOp::Gt));
  });
}
BENCHMARK(BM_CompareAttributeIntWithFloat);

void BM_CompareMissingAttributeWithNil(benchmark::State& state) {
  Fixture fx;
  AttributeGetter path("absent");
  // A default Val is nil, the same value the getter gives for the missing key, so both sides are
  // nil.
  const Val nil;
  Run(state, [&] {
    Result<Val> v = path.Get(BindingContext(), &fx.item);
    benchmark::DoNotOptimize(Compare(*v, nil, CompareOp::Ne));
  });
}
BENCHMARK(BM_CompareMissingAttributeWithNil);

void BM_CompareInts(benchmark::State& state) {
  const Val a = Val::Int(41), b = Val::Int(42);
  Run(state, [&] { benchmark::DoNotOptimize(Compare(a, b, CompareOp::Lt)); });
}
BENCHMARK(BM_CompareInts);

// G is a pointer-like handle to a getter. The whole result is kept as a local in the loop, so
// destroying it is part of the measured call.
template <class G>
void RunGetter(benchmark::State& state, const G& getter, Item* item) {
  Run(state, [&] {
    auto r = getter->Get(BindingContext(), item);
    benchmark::DoNotOptimize(r);
  });
}

void BM_StringGetterOverAttribute(benchmark::State& state) {
  Fixture fx;
  auto g = *NewStandardStringGetter<Item>(std::make_shared<AttributeGetter>("name"));
  RunGetter(state, g, &fx.item);
}
BENCHMARK(BM_StringGetterOverAttribute);

void BM_IntGetterOverAttribute(benchmark::State& state) {
  Fixture fx;
  auto g = *NewStandardIntGetter<Item>(std::make_shared<AttributeGetter>("status"));
  RunGetter(state, g, &fx.item);
}
BENCHMARK(BM_IntGetterOverAttribute);

void BM_IntLikeGetterParsingText(benchmark::State& state) {
  Fixture fx;
  // The attribute holds the text "12345", so each call has to turn text into an integer.
  auto g = *NewStandardIntLikeGetter<Item>(std::make_shared<AttributeGetter>("count"));
  RunGetter(state, g, &fx.item);
}
BENCHMARK(BM_IntLikeGetterParsingText);

void BM_FloatLikeGetterOverInt(benchmark::State& state) {
  Fixture fx;
  auto g = *NewStandardFloatLikeGetter<Item>(std::make_shared<AttributeGetter>("status"));
  RunGetter(state, g, &fx.item);
}
BENCHMARK(BM_FloatLikeGetterOverInt);

void BM_BoolLikeGetterOverBool(benchmark::State& state) {
  Fixture fx;
  auto g = *NewStandardBoolLikeGetter<Item>(std::make_shared<AttributeGetter>("ok"));
  RunGetter(state, g, &fx.item);
}
BENCHMARK(BM_BoolLikeGetterOverBool);

void BM_StringLikeGetterOverInt(benchmark::State& state) {
  Fixture fx;
  // Formats the integer 200 as text on each call; the benchmark after it does the same for the
  // double 0.25.
  auto g = *NewStandardStringLikeGetter<Item>(std::make_shared<AttributeGetter>("status"));
  RunGetter(state, g, &fx.item);
}
BENCHMARK(BM_StringLikeGetterOverInt);

void BM_StringLikeGetterOverDouble(benchmark::State& state) {
  Fixture fx;
  auto g = *NewStandardStringLikeGetter<Item>(std::make_shared<AttributeGetter>("ratio"));
  RunGetter(state, g, &fx.item);
}
BENCHMARK(BM_StringLikeGetterOverDouble);

void BM_FoldedLiteralGetter(benchmark::State& state) {
  auto g = *NewStandardIntLikeGetter<Item>(NewLiteral<Item>(Val::Str("42")));
  // The source is a literal that needs no item, so null is passed and no map lookup is in the
  // time.
  RunGetter(state, g, nullptr);
}
BENCHMARK(BM_FoldedLiteralGetter);

}  // namespace
