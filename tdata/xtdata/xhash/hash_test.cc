/*
 * Checks the hash at two levels: the exact bytes that the writer functions produce, and the
 * digests made from them. EncodeMap and EncodeValue expose the bytes, while SumOf rebuilds the
 * digest from expected bytes without going through the hash code. Other cases compare hashes with
 * each other, for storage order, for kinds that must differ and for chained options. The last two
 * tests cover the pooled writer: its reuse after an exception, and hashing from many threads at
 * once.
 */
#include "tdata/xtdata/xhash/hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/tlog/logs.h"
#include "tdata/xtdata/xhash/writer.h"

namespace quarnel::xtdata::xhash {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes EncodeMap(const tcommon::Map& m) {
  HashWriter* w = TakeHashWriter();
  WriteMapHash(*w, *m.GetOrig(), m.GetState());
  // Copied out before the writer goes back to the pool, where the next user clears it.
  Bytes out = w->byte_buf;
  // WriteMapHash must leave the entry stack as it found it, which is empty for a top-level map.
  EXPECT_TRUE(w->entries_buf.empty());
  PutHashWriter(w);
  return out;
}

Bytes EncodeValue(const tcommon::Value& v) {
  HashWriter* w = TakeHashWriter();
  WriteValueHash(*w, *v.GetOrig(), v.GetState());
  Bytes out = w->byte_buf;
  PutHashWriter(w);
  return out;
}

// Lays out both digests low byte first, h1 in bytes 0 to 7 and h2 in bytes 8 to 15.
Hash128 FromDigests(uint64_t h1, uint64_t h2) {
  Hash128 out;
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(h1 >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
  }
  return out;
}

// The hash of an encoding: digest without, then with, the 0xF3 suffix.
Hash128 SumOf(Bytes enc) {
  // enc is the function's own copy, so the suffix pushed below does not reach the caller's bytes,
  // which some tests use again.
  uint64_t h1 = XXH64(enc.data(), enc.size(), 0);
  enc.push_back(0xF3);
  return FromDigests(h1, XXH64(enc.data(), enc.size(), 0));
}

TEST(XHash, EmptyInputs) {
  auto m = tcommon::NewMap();
  EXPECT_EQ(MapHash(*m), Hash128{});
  EXPECT_EQ(Hash(std::span<const HashOption>()), Hash128{});
  Hash128 zero{};
  // No options still means that 16 zero bytes are digested, so the expected value is not the
  // digest of an empty buffer.
  EXPECT_EQ(Hash64(std::span<const HashOption>()), XXH64(zero.data(), zero.size(), 0));

  // An empty map given as an option is digested: the empty buffer, then 0xF3.
  Hash128 with_empty = Hash({WithMap(*m)});
  EXPECT_NE(with_empty, Hash128{});
  EXPECT_EQ(with_empty, SumOf({}));

  auto v = tcommon::NewValueEmpty();
  EXPECT_EQ(ValueHash(*v), SumOf({0xF5}));
  EXPECT_EQ(ValueHash(tcommon::Value()), SumOf({0xF5}));
}

TEST(XHash, KnownVector) {
  auto m = tcommon::NewMap();
  m->PutStr("a", "b");
  // Entry marker, key length 1, a, string marker, text length 1, b. There are no map start and end
  // markers at the top level.
  EXPECT_EQ(EncodeMap(*m), (Bytes{0xF4, 0x01, 0x61, 0xF7, 0x01, 0x62}));
  // Fixed bytes, not computed with SumOf, so a change of seed or byte order is caught even if the
  // helper changes along with the code.
  EXPECT_EQ(MapHash(*m),
            (Hash128{0x8B, 0x21, 0x3C, 0x83, 0x31, 0x28, 0xE3, 0x77, 0x7F, 0x81, 0x1E, 0xB1, 0xB3, 0xD3, 0xCD, 0xA8}));
}

// Fills the map with k: Int 1, b: Bool true, x: [Double 1.5, Empty] in the
// given order of keys.
void FillMixed(const tcommon::Map& m, const std::vector<std::string>& order) {
  // Pairs are put in the order given, so the map's storage order follows the argument.
  for (const auto& k : order) {
    if (k == "k") m.PutInt("k", 1);
    if (k == "b") m.PutBool("b", true);
    if (k == "x") {
      auto s = m.PutEmptySlice("x");
      s.AppendEmpty().SetDouble(1.5);
      s.AppendEmpty();
    }
  }
}

TEST(XHash, MixedKindsInAnyOrder) {
  // Written in key order whatever the insertion order. The Double 1.5 has the bits
  // 0x3FF8000000000000 and so ends in F8 3F, low byte first; the slice's second element is the
  // lone F5 before the end marker.
  const Bytes want = {0xF4, 0x01, 0x62, 0xF8,                                                   // b
                      0xF4, 0x01, 0x6B, 0xFA, 0x01, 0, 0, 0, 0, 0, 0, 0,                        // k
                      0xF4, 0x01, 0x78, 0xFE, 0xFB, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0xF5, 0xFF};  // x
  // Must start in ascending order: next_permutation stops after the last ordering, so only a
  // sorted start visits all six.
  std::vector<std::string> order = {"b", "k", "x"};
  do {
    auto m = tcommon::NewMap();
    FillMixed(*m, order);
    SCOPED_TRACE(order[0] + order[1] + order[2]);
    EXPECT_EQ(EncodeMap(*m), want);
    EXPECT_EQ(MapHash(*m), SumOf(want));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(XHash, LengthPrefix) {
  struct Case {
    size_t len;
    Bytes prefix;
  };
  // The lengths sit on both sides of the steps in prefix size: 127 is the last to fit one byte,
  // 128 needs two, and 16384, which is 1 << 14, is the first to need three.
  const Case cases[] = {{0, {0x00}},
                        {5, {0x05}},
                        {127, {0x7F}},
                        {128, {0x80, 0x01}},
                        {200, {0xC8, 0x01}},
                        {300, {0xAC, 0x02}},
                        {16384, {0x80, 0x80, 0x01}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string text(c.len, 'q');
    HashWriter* w = TakeHashWriter();
    WriteLenPrefixed(*w, text);
    Bytes want = c.prefix;
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(w->byte_buf, want);
    PutHashWriter(w);
  }
  // A 200-byte key in a map.
  auto m = tcommon::NewMap();
  m->PutBool(std::string(200, 'k'), false);
  // The length of 200 takes bytes 1 and 2, after the entry marker, and the Bool false is the
  // single last byte.
  Bytes enc = EncodeMap(*m);
  ASSERT_GE(enc.size(), 3u);
  EXPECT_EQ(enc[1], 0xC8);
  EXPECT_EQ(enc[2], 0x01);
  EXPECT_EQ(enc.back(), 0xF9);
}

TEST(XHash, KeysSortAsUnsignedBytes) {
  auto m = tcommon::NewMap();
  m->PutInt("\x80", 3);
  m->PutInt("ab", 2);
  m->PutInt("a", 1);
  Bytes enc = EncodeMap(*m);
  // "a" (a proper prefix) first, then "ab", then the byte 0x80 after every ASCII key.
  ASSERT_EQ(enc.size(), 3u * 12u + 1u);
  // Entries with a one-byte key take 12 bytes: marker, length, key, Int marker and 8 value bytes.
  // The entry for a fills 0 to 11, the one for ab 12 to 24 with its length at 13, and the one for
  // 0x80 starts at 25, which puts its key at 27 and the low byte of its value at 29.
  EXPECT_EQ(enc[2], 'a');
  EXPECT_EQ(enc[3], 0xFA);
  EXPECT_EQ(enc[4], 1);
  EXPECT_EQ(enc[13], 0x02);
  EXPECT_EQ(enc[26], 0x01);
  EXPECT_EQ(enc[27], 0x80);
  EXPECT_EQ(enc[29], 3);
}

// Three levels of maps, each with keys z..a in the given direction, and
// enough keys per level that the shared entry stack has to grow.
void FillNested(const tcommon::Map& m, bool reverse, int depth) {
  // Each level has 26 keys, and m leads one level down until depth 3, where it is a plain string.
  // While the deepest map is written, the entry stack holds 3 * 26 = 78 entries. Values carry
  // their depth, such as a1 and a3, so mixing up levels would change the bytes.
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'z'; ++c) keys.emplace_back(1, c);
  if (reverse) std::reverse(keys.begin(), keys.end());
  for (const auto& k : keys) {
    if (k == "m" && depth < 3) {
      FillNested(m.PutEmptyMap(k), reverse, depth + 1);
    } else {
      m.PutStr(k, k + std::to_string(depth));
    }
  }
}

TEST(XHash, NestedMapsIgnoreOrder) {
  auto in_order = tcommon::NewMap();
  auto reversed = tcommon::NewMap();
  FillNested(*in_order, false, 1);
  FillNested(*reversed, true, 1);
  EXPECT_EQ(EncodeMap(*in_order), EncodeMap(*reversed));
  EXPECT_EQ(MapHash(*in_order), MapHash(*reversed));

  // A change deep down shows.
  auto [inner, ok] = reversed->Get("m");
  ASSERT_TRUE(ok);
  // Follows m twice, to the third level, and replaces a3 there; the two outer levels keep their
  // own pairs.
  inner.Map().Get("m").first.Map().PutStr("a", "changed");
  EXPECT_NE(MapHash(*in_order), MapHash(*reversed));
}

TEST(XHash, KindsNeverShareAnEncoding) {
  // One map holds all the samples; its keys only name the sample in a failure message, since the
  // loop below hashes the values alone.
  auto m = tcommon::NewMap();
  m->PutEmpty("empty");
  m->PutInt("int1", 1);
  m->PutDouble("double1", 1.0);
  m->PutStr("str1", "1");
  m->PutEmptyBytes("bytes1").Append(uint8_t{'1'});
  m->PutBool("true", true);
  m->PutBool("false", false);
  m->PutInt("int0", 0);
  m->PutDouble("double0", 0.0);
  m->PutDouble("negzero", -0.0);
  m->PutStr("strempty", "");
  m->PutEmptyBytes("bytesempty");
  m->PutEmptyMap("mapempty");
  m->PutEmptySlice("sliceempty");
  m->PutEmptyMap("mapwithempty").PutEmpty("a");
  m->PutEmptyMap("mapwithstr").PutStr("a", "");
  auto s12 = m->PutEmptySlice("slice12");
  s12.AppendEmpty().SetInt(1);
  s12.AppendEmpty().SetInt(2);
  auto s21 = m->PutEmptySlice("slice21");
  s21.AppendEmpty().SetInt(2);
  s21.AppendEmpty().SetInt(1);
  // This is [[1], 2], and sliceflat below is [[], 1, 2]. Both hold the same numbers in the same
  // order, so only the position of the inner end marker tells them apart.
  auto sn = m->PutEmptySlice("slicenested");
  sn.AppendEmpty().SetEmptySlice().AppendEmpty().SetInt(1);
  sn.AppendEmpty().SetInt(2);
  auto sf = m->PutEmptySlice("sliceflat");
  sf.AppendEmpty().SetEmptySlice();
  sf.AppendEmpty().SetInt(1);
  sf.AppendEmpty().SetInt(2);

  std::set<Hash128> seen;
  for (auto [k, v] : m->All()) {
    // insert reports false when an equal hash is already in the set, so each value is compared
    // with all those before it.
    EXPECT_TRUE(seen.insert(ValueHash(v)).second) << k;
  }

  // A map held by a value is marked; a top-level map is not.
  auto [inner, ok] = m->Get("mapwithstr");
  ASSERT_TRUE(ok);
  EXPECT_NE(ValueHash(inner), MapHash(inner.Map()));
  Bytes enc = EncodeMap(inner.Map());
  Bytes as_value = EncodeValue(inner);
  // The two extra bytes are the start and end markers; everything between them must equal the
  // top-level encoding.
  ASSERT_EQ(as_value.size(), enc.size() + 2);
  EXPECT_EQ(as_value.front(), 0xFC);
  EXPECT_EQ(as_value.back(), 0xFD);
  EXPECT_TRUE(std::equal(enc.begin(), enc.end(), as_value.begin() + 1));

  // A missing entry differs from an entry holding Empty.
  auto a = tcommon::NewMap();
  auto b = tcommon::NewMap();
  a->PutInt("x", 1);
  b->PutInt("x", 1);
  b->PutEmpty("y");
  EXPECT_NE(MapHash(*a), MapHash(*b));
}

TEST(XHash, DoublesAreNotNormalised) {
  auto m = tcommon::NewMap();
  const double nan1 = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits;
  std::memcpy(&bits, &nan1, 8);
  // Flipping the lowest bit leaves the exponent and the quiet bit alone, so the result is still a
  // NaN.
  bits ^= 1;  // another NaN
  double nan2;
  std::memcpy(&nan2, &bits, 8);
  auto v1 = tcommon::NewValueEmpty();
  auto v2 = tcommon::NewValueEmpty();
  v1->SetDouble(nan1);
  v2->SetDouble(nan2);
  EXPECT_NE(ValueHash(*v1), ValueHash(*v2));
  v2->SetDouble(nan1);
  EXPECT_EQ(ValueHash(*v1), ValueHash(*v2));
  v1->SetDouble(-1.5);
  // The same bytes as for 1.5 except the last, where the sign bit turns 3F into BF.
  EXPECT_EQ(EncodeValue(*v1), (Bytes{0xFB, 0, 0, 0, 0, 0, 0, 0xF8, 0xBF}));
  v1->SetInt(-2);
  // In two's complement -2 is all ones except the lowest bit, so FE comes first and seven FF bytes
  // follow.
  EXPECT_EQ(EncodeValue(*v1), (Bytes{0xFA, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(XHash, OptionsCompose) {
  auto m1 = tcommon::NewMap();
  auto m2 = tcommon::NewMap();
  auto both = tcommon::NewMap();
  m1->PutStr("a", "1");
  m2->PutStr("b", "2");
  // Stored as b before a on purpose: the match below then depends on sorting, not on the order of
  // the Put calls.
  both->PutStr("b", "2");
  both->PutStr("a", "1");
  auto v = tcommon::NewValueStr("s");

  EXPECT_EQ(MapHash(*m1), Hash({WithMap(*m1)}));
  EXPECT_EQ(ValueHash(*v), Hash({WithValue(*v)}));
  // Options are simply concatenated.
  EXPECT_EQ(Hash({WithMap(*m1), WithMap(*m2)}), MapHash(*both));
  // The options are not sorted among themselves: m2 first writes b before a, while the single map
  // always writes a first.
  EXPECT_NE(Hash({WithMap(*m2), WithMap(*m1)}), MapHash(*both));
  EXPECT_NE(Hash({WithMap(*m1), WithValue(*v)}), Hash({WithValue(*v), WithMap(*m1)}));

  std::vector<HashOption> opts = {WithMap(*m1), WithValue(*v)};
  Hash128 h = Hash(opts);
  EXPECT_EQ(Hash64(opts), XXH64(h.data(), h.size(), 0));

  // The map is read when the option runs, not when it is made.
  HashOption later = WithMap(*m1);
  // The option holds a handle on m1, not a copy of its pairs, so this later pair is part of the
  // hash.
  m1->PutStr("b", "2");
  EXPECT_EQ(Hash({later}), MapHash(*both));
}

TEST(XHash, ReadOnlyBatchesHash) {
  auto m = tcommon::NewMap();
  m->PutStr("k", "v");
  Hash128 before = MapHash(*m);
  m->GetState()->MarkReadOnly();
  EXPECT_EQ(MapHash(*m), before);
  EXPECT_EQ(Hash({WithMap(*m)}), before);
}

TEST(XHashWriter, NewWriterAndReuse) {
  std::unique_ptr<HashWriter> fresh(NewHashWriter());
  EXPECT_TRUE(fresh->byte_buf.empty());
  EXPECT_EQ(fresh->byte_buf.capacity(), kInitialByteCapacity);
  EXPECT_TRUE(fresh->entries_buf.empty());
  EXPECT_EQ(fresh->entries_buf.capacity(), kInitialEntryCapacity);

  // A writer that failed mid-way goes back with its entries dropped and
  // keeps the capacity it grew to.
  HashWriter* used = nullptr;
  // The text is long enough to make byte_buf grow, which lets the capacity check at the end show
  // that growth is kept.
  auto big = tcommon::NewValueStr(std::string(5000, 'x'));
  auto failing = [&] {
    WriterLease w;
    // Only the address is kept, to compare with the next writer taken after this lease has ended.
    used = &*w;
    WriteValueHash(*w, *big->GetOrig(), big->GetState());
    // Declared after w and so destroyed before it: the entry pushed below outlives its map until
    // the lease returns the writer and the entries are cleared.
    auto m = tcommon::NewMap();
    m->PutStr("k", "v");
    (*w).entries_buf.push_back(MapEntry{"k", m->Get("k").first});
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(failing(), std::runtime_error);
  ASSERT_NE(used, nullptr);
  HashWriter* again = TakeHashWriter();
  EXPECT_EQ(again, used);  // this thread's cache hands the same writer back
  EXPECT_TRUE(again->byte_buf.empty());
  EXPECT_TRUE(again->entries_buf.empty());
  EXPECT_GE(again->byte_buf.capacity(), 5000u);
  PutHashWriter(again);
}

TEST(XHashWriter, ConcurrentHashingMatchesSerial) {
  tlog::Logs logs = tlog::NewLogs();
  auto rls = logs.ResourceLogs();
  for (int r = 0; r < 8; ++r) {
    auto rl = rls.AppendEmpty();
    auto attrs = rl.Resource().Attributes();
    // 7 and 12 have no common factor, so i * 7 + r runs through all twelve keys once, from a
    // different start for each r. For r = 1 the order begins 1, 8, 3. The values are r * 40
    // characters long, so from r = 4 on their length needs two prefix bytes.
    for (int i = 0; i < 12; ++i) attrs.PutStr("key" + std::to_string((i * 7 + r) % 12), std::string(r * 40, 'v'));
    FillNested(attrs.PutEmptyMap("nested"), r % 2 == 0, 1);
    attrs.PutInt("r", r);
  }
  // Marked once all writing is done; from here on the threads only read the shared tree.
  logs.MarkReadOnly();

  std::vector<Hash128> want;
  std::vector<uint64_t> want64;
  for (int r = 0; r < rls.Len(); ++r) {
    auto attrs = rls.At(r).Resource().Attributes();
    want.push_back(MapHash(attrs));
    want64.push_back(Hash64({WithMap(attrs), WithValue(attrs.Get("nested").first)}));
  }
  // All eight hashes must differ, or a thread that hashed the wrong entry could go unnoticed
  // below.
  EXPECT_EQ(std::set<Hash128>(want.begin(), want.end()).size(), want.size());

  constexpr int kThreads = 8;
  // Each thread writes only its own slot, and the slots are read after the joins, so the counters
  // need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int iter = 0; iter < 200; ++iter) {
        // At the same iteration the eight threads are on eight different entries, and over 200
        // iterations each thread hashes every entry 25 times.
        int r = (iter + t) % rls.Len();
        auto attrs = rls.At(r).Resource().Attributes();
        if (MapHash(attrs) != want[r]) ++mismatches[t];
        if (Hash64({WithMap(attrs), WithValue(attrs.Get("nested").first)}) != want64[r]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarnel::xtdata::xhash
