#include "tdata/internal/arena.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tdata/internal/lists.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/test_support.h"
#include "tdata/internal/text.h"

namespace quarnel::tdata {
namespace {

TEST(ArenaTest, SizeClassesCoverEverySizeTightly) {
  // Every size maps to the smallest class that holds it, and classes only grow.
  size_t prev_size = 0;
  for (size_t cls = 0; Arena::ClassSize(cls) < (size_t{1} << 22); ++cls) {
    EXPECT_GT(Arena::ClassSize(cls), prev_size) << cls;
    EXPECT_EQ(Arena::ClassSize(cls) % Arena::kAlign, 0u) << cls;
    prev_size = Arena::ClassSize(cls);
  }
  for (size_t n = 1; n < (size_t{1} << 18); n += (n < 4096 ? 1 : 97)) {
    const size_t cls = Arena::ClassOf(n);
    ASSERT_GE(Arena::ClassSize(cls), n) << n;
    if (cls > 0) {
      ASSERT_LT(Arena::ClassSize(cls - 1), n) << n;
    }
    ASSERT_EQ(Arena::BlockSize(n), Arena::ClassSize(cls)) << n;
  }
  EXPECT_EQ(Arena::BlockSize(0), Arena::ClassSize(Arena::ClassOf(0)));
  // Waste stays under a quarter above 128 bytes.
  for (size_t n : {129u, 257u, 1000u, 4097u, 100000u}) {
    EXPECT_LE(Arena::ClassSize(Arena::ClassOf(n)), n + n / 4) << n;
  }
}

// A growth observer is told of every chunk before it is made, large blocks
// included; one that throws leaves the arena as it was, still usable.
TEST(ArenaTest, GrowthObserverIsToldBeforeEachChunkAndMayRefuseIt) {
  struct Counting final : ArenaGrowthObserver {
    size_t told = 0;
    size_t allowed = 0;
    void OnGrow(size_t bytes) override {
      if (told + bytes > allowed) throw std::length_error("over");
      told += bytes;
    }
  };
  Counting obs;
  obs.allowed = 64 << 10;
  Arena a;
  a.SetGrowthObserver(&obs);
  for (int i = 0; i < 100; ++i) ASSERT_NE(a.Allocate(24), nullptr);
  ASSERT_NE(a.Allocate(20000), nullptr);  // a chunk of its own
  EXPECT_EQ(obs.told, a.BytesReserved());
  const size_t reserved = a.BytesReserved();
  const size_t in_use = a.BytesInUse();
  EXPECT_THROW(a.Allocate(100000), std::length_error);
  EXPECT_EQ(a.BytesReserved(), reserved);
  EXPECT_EQ(a.BytesInUse(), in_use);
  a.SetGrowthObserver(nullptr);
  ASSERT_NE(a.Allocate(100000), nullptr);
  EXPECT_GT(a.BytesReserved(), reserved);
  EXPECT_EQ(obs.told, reserved);
}

TEST(ArenaTest, ReallocateKeepsTheContent) {
  struct Case {
    size_t from, to;
  };
  for (Case c : {Case{5, 7}, Case{5, 200}, Case{200, 5}, Case{3000, 70000}, Case{70000, 16}}) {
    Arena a;
    auto* p = static_cast<uint8_t*>(a.Allocate(c.from));
    for (size_t i = 0; i < c.from; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
    auto* q = static_cast<uint8_t*>(a.Reallocate(p, c.from, c.to));
    for (size_t i = 0; i < std::min(c.from, c.to); ++i)
      ASSERT_EQ(q[i], static_cast<uint8_t>(i * 7 + 1)) << c.from << "->" << c.to;
    EXPECT_EQ(a.BytesInUse(), Arena::ClassSize(Arena::ClassOf(c.to)));
  }
}

// A long-lived tree whose values are rewritten over and over (a processor
// replacing attributes) stays within a bound fixed by its live data, not by
// the number of changes; and no reused block overlaps a live one.
TEST(ArenaTest, RewritingInPlaceDoesNotGrowWithoutBound) {
  Arena a;
  constexpr size_t kSlots = 32;
  constexpr size_t kMaxLen = 600;
  struct Slot {
    char* p = nullptr;
    size_t n = 0;
    char fill = 0;
  };
  std::vector<Slot> slots(kSlots);
  std::mt19937 rng(7);
  size_t total = 0;
  for (int round = 0; round < 100000; ++round) {
    Slot& s = slots[rng() % kSlots];
    a.Free(s.p, s.n);
    s.n = 1 + rng() % kMaxLen;
    s.p = static_cast<char*>(a.Allocate(s.n));
    s.fill = static_cast<char>('a' + round % 26);
    std::memset(s.p, s.fill, s.n);
    total += s.n;
  }
  for (const Slot& s : slots) {
    for (size_t i = 0; i < s.n; ++i) ASSERT_EQ(s.p[i], s.fill);
  }
  // Worst case: every class up to kMaxLen keeps one block per slot; chunks
  // double in size, so at most half of what they reserve is not yet bumped.
  size_t blocks = 0;
  for (size_t cls = 0; cls <= Arena::ClassOf(kMaxLen); ++cls) blocks += kSlots * Arena::ClassSize(cls);
  const size_t bound = 2 * blocks + Arena::kFirstChunk;
  EXPECT_GT(total, 50 * bound);
  EXPECT_LE(a.BytesReserved(), bound) << "blocks bound " << blocks;
}

TEST(ArenaTest, HeldAndAdoptedChunksOutliveTheirSource) {
  const std::string input = "a received request body";
  Chunk* body = Chunk::CopyOf({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
  std::string_view borrowed(reinterpret_cast<const char*>(body->Data()) + 2, 8);

  Arena dest;
  std::string_view copied;
  {
    Arena src;
    src.Hold(body);
    body->Unref();  // src and, after Adopt, dest keep it alive
    copied = src.CopyText("a text written by the source tree");
    dest.Adopt(src);
  }
  // Read after the source is gone: the sanitizers see a use after free here
  // if Adopt did not take references.
  EXPECT_EQ(borrowed, "received");
  EXPECT_EQ(copied, "a text written by the source tree");
  EXPECT_EQ(dest.BytesReserved(), 0u);  // adopted memory is not counted as its own
}

// A chunk handed to a new arena is bumped from before any chunk is made,
// stays referenced while that arena lives, and sets the size of the chunks
// made after it.
TEST(ArenaTest, StartingInAGivenChunkUsesItFirstAndHoldsIt) {
  ScopedPooling p(false);
  Chunk* kept = Chunk::Make(64 * 1024);
  ASSERT_TRUE(kept->Unique());
  {
    Arena a;
    a.StartIn(kept);
    EXPECT_FALSE(kept->Unique());
    EXPECT_EQ(a.BytesReserved(), kept->Size());
    EXPECT_EQ(a.BytesBumped(), 0u);
    auto* first = static_cast<uint8_t*>(a.Allocate(100));
    EXPECT_EQ(first, kept->Data());
    EXPECT_EQ(a.BytesBumped(), 104u);
    // Filling the chunk makes one of at least its size, not of 4 KiB.
    while (a.BytesReserved() == kept->Size()) a.Allocate(1000);
    EXPECT_GE(a.BytesReserved() - kept->Size(), kept->Size());
    std::string_view text = a.CopyText("written in the made chunk");
    EXPECT_EQ(text, "written in the made chunk");
  }
  // The arena let go of it: the caller's reference is the only one again.
  EXPECT_TRUE(kept->Unique());
  kept->Unref();
}

TEST(ArenaTest, PoolingGateDecidesWhetherChunksAreCached) {
  for (bool pooling : {false, true}) {
    ScopedPooling p(pooling);
    DrainChunkCache();
    {
      Arena a;
      for (int i = 0; i < 6; ++i) a.Allocate(1000);  // two chunks: 4 KiB, then 8 KiB
      EXPECT_EQ(a.BytesReserved(), Arena::kFirstChunk * 3);
    }
    EXPECT_EQ(CachedChunkCount(), pooling ? 2u : 0u) << pooling;
    // A new tree reuses them: its chunk reservation is the same either way.
    Arena b;
    b.Allocate(100);
    EXPECT_EQ(CachedChunkCount(), pooling ? 1u : 0u) << pooling;
    DrainChunkCache();
  }
}

TEST(ArenaTest, ChunkCacheIsBounded) {
  ScopedPooling p(true);
  DrainChunkCache();
  {
    std::vector<Arena> arenas(20);
    for (auto& a : arenas) a.Allocate(64);
  }
  EXPECT_EQ(CachedChunkCount(), 8u);
  DrainChunkCache();
  EXPECT_EQ(CachedChunkCount(), 0u);
}

// Text::Resize keeps the prefix, never writes into borrowed memory, works
// in place while the text's own block is large enough, and at least doubles
// a block it has to move.
TEST(TextTest, ResizeKeepsThePrefixAndCopiesBorrowedBlocksFirst) {
  struct Case {
    const char* name;
    bool borrowed;   // else written first ("own" block)
    bool use_arena;  // the arena given to Resize (and to the first write)
    size_t to;
    bool moves;  // a new block, not the old one
  };
  const std::vector<Case> cases = {
      {"borrowed, same length", true, true, 8, true},    {"borrowed, shorter", true, true, 3, true},
      {"borrowed, onto the heap", true, false, 8, true}, {"arena block, shorter", false, true, 3, false},
      {"arena block, longer", false, true, 9, true},     {"heap block, same length", false, false, 8, false},
      {"heap block, longer", false, false, 20, true},
  };
  const std::string held = "received";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    Arena* a = c.use_arena ? &arena : nullptr;
    Text t;
    if (c.borrowed) {
      t.Borrow(held.data(), held.size());
    } else {
      t.Assign(held, a);
    }
    const char* before = t.data();
    char* p = t.Resize(c.to, a);
    EXPECT_EQ(p == before, !c.moves);
    ASSERT_EQ(t.size(), c.to);
    EXPECT_EQ(t.View().substr(0, 3), "rec");
    std::memset(p, 'z', c.to);  // writable: the borrowed copy stays as received
    EXPECT_EQ(held, "received");
    t.Release(a);
  }
}

TEST(TextTest, GrowingByAppendsMovesLogarithmicallyOften) {
  Arena arena;
  for (Arena* a : {&arena, static_cast<Arena*>(nullptr)}) {
    SCOPED_TRACE(a ? "arena" : "heap");
    Text t;
    std::string want;
    int moves = 0;
    for (size_t n = 1; n <= 4096; ++n) {
      const char* before = t.data();
      t.Resize(n, a)[n - 1] = static_cast<char>('a' + n % 26);
      want.push_back(static_cast<char>('a' + n % 26));
      moves += t.data() != before;
    }
    EXPECT_EQ(t.View(), want);
    EXPECT_LE(moves, 14);  // 4096 = 2^12, and the first block
    t.Release(a);
  }
}

// A list keeps its elements in order whichever memory it moves between: an
// arena block when the growing call is given the arena, the heap otherwise.
// A block it leaves goes back to the arena it is given; grown without one, it
// leaves its arena block to the arena (freed with the arena's chunks).
TEST(ArenaVectorTest, GrowsIntoTheMemoryItIsGivenAndKeepsItsElements) {
  struct Step {
    const char* name;
    size_t grow_to;
    bool with_arena;
    bool want_in_arena;
  };
  const Step steps[] = {
      {"first growth into the arena", 3, true, true},
      {"growth without the arena goes to the heap", 9, false, false},
      {"growth with the arena comes back", 40, true, true},
      {"growth in the arena again", 100, true, true},
  };
  Arena arena;
  InlineList<KeyValue> list;
  size_t left = 0;  // the block left when the list went to the heap
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Arena* a = s.with_arena ? &arena : nullptr;
    if (!s.with_arena) left = Arena::ClassSize(Arena::ClassOf(list.capacity() * sizeof(KeyValue)));
    while (list.size() < s.grow_to) {
      const size_t i = list.size();
      KeyValue& kv = list.emplace_back(a);
      kv.Key.Assign("key-" + std::to_string(i), a);
    }
    EXPECT_EQ(list.InArena(), s.want_in_arena);
    for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i].Key, "key-" + std::to_string(i));
    // In use: the list's block when it is in the arena, and the keys written there.
    size_t keys = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i < steps[0].grow_to || i >= steps[1].grow_to) keys += Arena::ClassSize(Arena::ClassOf(list[i].Key.size()));
    }
    const size_t block = list.InArena() ? Arena::ClassSize(Arena::ClassOf(list.capacity() * sizeof(KeyValue))) : 0;
    EXPECT_EQ(arena.BytesInUse(), keys + block + left);
  }
  for (auto& kv : list) kv.Key.Release(&arena);
  list.Release(&arena);
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_EQ(arena.BytesInUse(), left);
}

TEST(ArenaVectorTest, EditsKeepOrderAndContent) {
  struct Case {
    const char* name;
    std::function<void(ArenaVector<uint64_t>&, Arena*)> ours;
    std::function<void(std::vector<uint64_t>&)> model;
  };
  const std::vector<Case> cases = {
      {"erase a range", [](auto& v, Arena*) { v.erase(v.begin() + 2, v.begin() + 5); },
       [](auto& m) { m.erase(m.begin() + 2, m.begin() + 5); }},
      {"erase the last", [](auto& v, Arena*) { v.erase(v.end() - 1); }, [](auto& m) { m.pop_back(); }},
      {"resize down then up zero-fills",
       [](auto& v, Arena* a) {
         v.resize(3);
         v.resize(6, a);
       },
       [](auto& m) {
         m.resize(3);
         m.resize(6);
       }},
      {"push past the capacity",
       [](auto& v, Arena* a) {
         for (uint64_t i = 0; i < 50; ++i) v.push_back(i * 7, a);
       },
       [](auto& m) {
         for (uint64_t i = 0; i < 50; ++i) m.push_back(i * 7);
       }},
      {"clear keeps the storage", [](auto& v, Arena*) { v.clear(); }, [](auto& m) { m.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    ArenaVector<uint64_t> v;
    std::vector<uint64_t> m;
    for (uint64_t i = 0; i < 10; ++i) {
      v.push_back(100 + i, &arena);
      m.push_back(100 + i);
    }
    const size_t cap = v.capacity();
    c.ours(v, &arena);
    c.model(m);
    EXPECT_EQ(std::vector<uint64_t>(v.begin(), v.end()), m);
    if (m.size() <= 10) {
      EXPECT_EQ(v.capacity(), cap);
    }
  }
}

// A held record in the arena is destroyed in place and its block given back
// on Release; a heap record is deleted.
TEST(BoxTest, RecordsLiveWhereTheyAreMade) {
  Arena arena;
  auto in_arena = Box<KeyValueList>::Make(&arena);
  auto on_heap = Box<KeyValueList>::Make(nullptr);
  EXPECT_TRUE(in_arena.InArena());
  EXPECT_FALSE(on_heap.InArena());
  const size_t record = Arena::ClassSize(Arena::ClassOf(sizeof(KeyValueList)));
  EXPECT_EQ(arena.BytesInUse(), record);
  in_arena->Values.emplace_back(&arena).Key.Assign(std::string(200, 'k'), &arena);
  on_heap->Values.emplace_back(nullptr).Key.Assign(std::string(200, 'k'), nullptr);
  EXPECT_EQ(in_arena->Values[0].Key, on_heap->Values[0].Key);
  ReleaseBlocksKeyValueList(in_arena.get(), &arena);
  in_arena.Release(&arena);
  EXPECT_FALSE(in_arena);
  EXPECT_EQ(arena.BytesInUse(), 0u);
  // The next record of that size takes the same block.
  auto again = Box<KeyValueList>::Make(&arena);
  EXPECT_EQ(arena.BytesInUse(), record);
  on_heap.Release(&arena);  // a heap record: freed, whatever arena is given
  EXPECT_EQ(arena.BytesInUse(), record);
}

// A record of 136 bytes takes a block of its size class (160 bytes): the
// records of a slab must lie that far apart, or a block given back by one
// of them would reach into the next one once reused at its class's size.
struct Odd {
  std::array<uint8_t, 136> bytes{};
};
static_assert(sizeof(Odd) == 136);

}  // namespace

template <>
struct RecordOps<Odd> {
  static Odd* New() { return new Odd(); }
  static void Delete(Odd* r, bool) { delete r; }
};

namespace {

TEST(RecordSlabTest, RecordsComeFromOneBlockAndGoBackOneByOne) {
  Arena arena;
  RecordSlab<Odd> slab;
  slab.Reserve(3, &arena);
  const size_t reserved = arena.BytesInUse();
  Box<Odd> made[3] = {slab.Make(&arena), slab.Make(&arena), slab.Make(&arena)};
  EXPECT_EQ(arena.BytesInUse(), reserved) << "the three records come from the reserved block";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(made[i].InArena());
    for (uint8_t b : made[i]->bytes) EXPECT_EQ(b, 0);  // made as zero records
    made[i]->bytes.fill(static_cast<uint8_t>(i + 1));
  }
  // Given back, the middle record's block serves a block of its class.
  Odd* middle = made[1].get();
  made[1].Release(&arena);
  void* reused = arena.Allocate(Arena::ClassSize(Arena::ClassOf(sizeof(Odd))));
  ASSERT_EQ(reused, middle);
  std::memset(reused, 0xEE, Arena::ClassSize(Arena::ClassOf(sizeof(Odd))));
  for (uint8_t b : made[0]->bytes) ASSERT_EQ(b, 1);
  for (uint8_t b : made[2]->bytes) ASSERT_EQ(b, 3);

  // Past the reserved count, and without an arena, records are made alone.
  Box<Odd> extra = slab.Make(&arena);
  EXPECT_TRUE(extra.InArena());
  EXPECT_GT(arena.BytesInUse(), reserved);
  RecordSlab<Odd> off_arena;
  off_arena.Reserve(3, nullptr);
  EXPECT_FALSE(off_arena.Make(nullptr).InArena());
}

TEST(SmallBlocksTest, ListsStartInBlocksOfOneRunAndGiveThemBackAlone) {
  Arena arena;
  SmallBlocks run;
  run.Reserve(4, &arena);
  const size_t reserved = arena.BytesInUse();
  ArenaVector<int32_t> pair;
  ArenaVector<uint64_t> one;
  ArenaVector<int64_t> grown;
  pair.StartIn8(run.Take(&arena))[0] = 7;
  pair.Grew(1);
  pair.push_back(8, &arena);  // the block holds two
  one.StartIn8(run.Take(&arena))[0] = 9;
  one.Grew(1);
  grown.StartIn8(run.Take(&arena))[0] = 10;
  grown.Grew(1);
  EXPECT_EQ(arena.BytesInUse(), reserved) << "the three blocks come from the run";
  EXPECT_EQ(pair.capacity(), 2u);
  EXPECT_EQ(one.capacity(), 1u);
  // Outgrowing its block, a list gives it back as an 8-byte block; the next
  // one of that size reuses it and the neighbours keep their values.
  const void* first = grown.data();
  grown.push_back(11, &arena);
  void* reused = arena.Allocate(8);
  EXPECT_EQ(reused, first);
  std::memset(reused, 0xEE, 8);
  EXPECT_EQ(pair[0], 7);
  EXPECT_EQ(pair[1], 8);
  EXPECT_EQ(one[0], 9u);
  EXPECT_EQ(grown[0], 10);
  EXPECT_EQ(grown[1], 11);

  // The block not taken goes back with Release and serves the next
  // allocation; past the run a block is allocated alone.
  const size_t before = arena.BytesInUse();
  run.Release(&arena);
  EXPECT_EQ(arena.BytesInUse(), before - 8);
  void* left = arena.Allocate(8);
  EXPECT_EQ(static_cast<uint8_t*>(left), reinterpret_cast<const uint8_t*>(one.data()) + 16);
  const size_t spent = arena.BytesInUse();
  void* extra = run.Take(&arena);
  EXPECT_NE(extra, nullptr);
  EXPECT_EQ(arena.BytesInUse(), spent + 8);

  // A long tail goes back in pieces of the largest 8-byte class and the
  // rest: 39 blocks are 128 + 128 + 56 bytes.
  SmallBlocks wide;
  wide.Reserve(40, &arena);
  auto* start = static_cast<uint8_t*>(wide.Take(&arena));
  const size_t taken = arena.BytesInUse();
  wide.Release(&arena);
  EXPECT_EQ(arena.BytesInUse(), taken - 39 * 8);
  EXPECT_EQ(arena.Allocate(128), start + 8 + 128);
  EXPECT_EQ(arena.Allocate(128), start + 8);
  EXPECT_EQ(arena.Allocate(56), start + 8 + 256);

  // Reserved with the records of a slab, the run follows their blocks in
  // the same allocation.
  RecordSlab<Odd> slab;
  SmallBlocks shared;
  slab.Reserve(3, &arena, &shared, 2);
  const size_t both = arena.BytesInUse();
  Box<Odd> first_record = slab.Make(&arena);
  EXPECT_EQ(shared.Take(&arena), reinterpret_cast<uint8_t*>(first_record.get()) + 3 * Arena::BlockSize(sizeof(Odd)));
  EXPECT_EQ(arena.BytesInUse(), both);

  // Without an arena nothing is reserved and nothing is given back.
  SmallBlocks none;
  none.Reserve(4, nullptr);
  none.Release(nullptr);
}

}  // namespace
}  // namespace quarnel::tdata
