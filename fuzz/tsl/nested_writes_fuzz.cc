// Random key chains written into and read from an attribute map: texts from
// a small alphabet and integers (negative, past the end, past the bound on
// created lists), literal or computed, in any order. Writes fail or succeed
// without crashing, and the map never holds more values than the chains
// allow: each key creates at most one list of 1,024 elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tsl/contexts/internal/ctxutil/ctxutil.h"
#include "tsl/testing/values.h"

namespace {

using namespace quarnel;
using namespace quarnel::tsl;
using K = testing::TestContext;

int64_t CountValues(tcommon::Value v) {
  int64_t n = 1;
  if (v.Type() == tcommon::ValueType::Map) {
    for (auto [k, e] : v.Map().All()) n += CountValues(e);
  } else if (v.Type() == tcommon::ValueType::Slice) {
    for (int i = 0; i < v.Slice().Len(); ++i) n += CountValues(v.Slice().At(i));
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owned = tcommon::NewMap();
  tcommon::Map m = *owned;
  K tctx{m};
  const Context& ctx = BindingContext();
  size_t at = 0;
  int64_t bound = 1;
  // Chains end at a 0xff byte; each key takes two bytes.
  while (at < size) {
    std::vector<KeyPtr<K>> keys;
    while (at + 1 < size && data[at] != 0xff && keys.size() < 100) {
      auto k = std::make_shared<BaseKey<K>>();
      uint8_t sel = data[at];
      uint8_t arg = data[at + 1];
      if (sel % 4 == 0) {
        k->s = std::string(1, static_cast<char>('a' + arg % 4));
      } else if (sel % 4 == 1) {
        k->i = static_cast<int64_t>(arg % 8) - 2;
      } else if (sel % 4 == 2) {
        k->i = ctxutil::kMaxCreatedListLength - 2 + arg % 4;
      } else {
        k->g = NewLiteral<K>(arg % 2 ? Val::Int(arg % 5) : Val::Str(std::string(1, static_cast<char>('a' + arg % 3))));
      }
      keys.push_back(std::move(k));
      at += 2;
    }
    ++at;
    if (keys.empty()) continue;
    bound += static_cast<int64_t>(keys.size()) * (ctxutil::kMaxCreatedListLength + 1) + 2;
    Val v = keys.size() % 2 ? Val::Int(1) : Val::OfMap({{"k", Val::Int(2)}});
    (void)ctxutil::SetMapValue<K>(ctx, &tctx, m, keys, v);
    (void)ctxutil::GetMapValue<K>(ctx, &tctx, m, keys);
  }
  auto whole = tcommon::NewValueEmpty();
  m.CopyTo(whole->SetEmptyMap());
  if (CountValues(*whole) > bound) std::abort();
  return 0;
}
