// Tree memory under arbitrary sequences of allocate, free, reallocate, copy
// and adopt. Every live block is filled with its own byte; a block handed out
// twice, or freed memory handed out while live, shows as a changed byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tdata/internal/arena.h"

namespace {

using quarnel::tdata::Arena;

struct Block {
  uint8_t* p;
  size_t n;
  uint8_t fill;
};

void CheckBlock(const Block& b) {
  for (size_t i = 0; i < b.n; ++i) {
    if (b.p[i] != b.fill) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Arena a;
  std::vector<Block> live;
  // Texts of finished arenas that `a` adopted: prefixes of the input.
  std::vector<std::string_view> adopted;
  uint8_t fill = 1;
  for (size_t i = 0; i + 2 < size; i += 3) {
    const uint8_t op = data[i] % 5;
    const size_t n = (static_cast<size_t>(data[i + 1]) << 4 | data[i + 2]) + 1;  // 1..4096
    switch (op) {
      case 0:
      case 1: {
        auto* p = static_cast<uint8_t*>(a.Allocate(n));
        std::memset(p, fill, n);
        live.push_back({p, n, fill++});
        break;
      }
      case 2:
        if (!live.empty()) {
          Block b = live[n % live.size()];
          CheckBlock(b);
          a.Free(b.p, b.n);
          live[n % live.size()] = live.back();
          live.pop_back();
        }
        break;
      case 3:
        if (!live.empty()) {
          Block& b = live[n % live.size()];
          CheckBlock(b);
          b.p = static_cast<uint8_t*>(a.Reallocate(b.p, b.n, n));
          if (n > b.n) std::memset(b.p + b.n, b.fill, n - b.n);
          b.n = n;
        }
        break;
      case 4: {
        Arena other;
        std::string_view t = other.CopyText(std::string_view(reinterpret_cast<const char*>(data), i + 1));
        a.Adopt(other);
        adopted.push_back(t);
        break;
      }
    }
  }
  for (const Block& b : live) CheckBlock(b);
  for (std::string_view t : adopted) {
    if (std::memcmp(t.data(), data, t.size()) != 0) std::abort();
  }
  size_t in_use = 0;
  for (const Block& b : live) in_use += Arena::ClassSize(Arena::ClassOf(b.n));
  if (in_use != a.BytesInUse()) std::abort();
  return 0;
}
