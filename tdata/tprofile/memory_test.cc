// Tree memory of byte fields and string lists: decoded ones point into the
// received body, writes copy into the tree (never into the body), moves
// between trees keep them readable, and rewriting reuses what was given back.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec_test_support.h"
#include "tdata/tprofile/marshal.h"

namespace quarnel::tprofile {
namespace {

const std::string kLong(100, 'x');  // longer than any inline string buffer

std::vector<uint8_t> PayloadBytes(uint8_t first) {
  std::vector<uint8_t> v(64, 0x5a);
  v[0] = first;
  return v;
}

// One profile with a byte payload, a scope attribute holding bytes, and
// `strings` long texts in the string table.
std::vector<uint8_t> Body(size_t strings) {
  Profiles pd = NewProfiles();
  for (size_t i = 0; i < strings; ++i) pd.Dictionary().StringTable().Append(std::to_string(i) + kLong);
  auto sp = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty();
  sp.Scope().Attributes().PutEmptyBytes("bytes.key").FromRaw(PayloadBytes(1));
  sp.Profiles().AppendEmpty().OriginalPayload().FromRaw(PayloadBytes(2));
  return *ProtoMarshaler().MarshalProfiles(pd);
}

// Decodes from a copy of `body` that is freed at once.
Profiles Decode(const std::vector<uint8_t>& body) {
  auto copy = std::make_unique<std::vector<uint8_t>>(body);
  auto out = ProtoUnmarshaler().UnmarshalProfiles(*copy);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return *out;
}

Profile FirstProfile(const Profiles& pd) { return pd.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0); }
tcommon::Value ScopeBytes(const Profiles& pd) {
  return pd.ResourceProfiles().At(0).ScopeProfiles().At(0).Scope().Attributes().Get("bytes.key").first;
}

// Decoding copies nothing per text or byte field: what it asks of the heap
// is records and lists, far less than the texts it reads.
TEST(ProfilesMemoryTest, DecodingCopiesNoTextOrBytes) {
  const size_t kStrings = 200;
  const std::vector<uint8_t> body = Body(kStrings);
  tdata::otlp::testing::AllocCounter::Reset();
  Profiles pd = Decode(body);
  // Less the test's copy of the body; the tree holds one copy of it.
  const size_t allocated = tdata::otlp::testing::AllocCounter::Bytes() - body.size();
  EXPECT_LT(allocated, body.size() + kStrings * kLong.size() / 2);
  ASSERT_GE(pd.Dictionary().StringTable().Len(), static_cast<int>(kStrings));
  std::vector<std::string> strings = pd.Dictionary().StringTable().AsRaw();
  for (size_t i = 0; i < kStrings; ++i) {
    EXPECT_NE(std::find(strings.begin(), strings.end(), std::to_string(i) + kLong), strings.end()) << i;
  }
  EXPECT_EQ(FirstProfile(pd).OriginalPayload().AsRaw(), PayloadBytes(2));
  EXPECT_EQ(ScopeBytes(pd).Bytes().AsRaw(), PayloadBytes(1));

  // All of them lie in one copy of the body, and none is in the arena's blocks.
  std::vector<std::span<const uint8_t>> spans = {FirstProfile(pd).OriginalPayload().View(),
                                                 ScopeBytes(pd).Bytes().View()};
  for (std::string_view t : *pd.Dictionary().StringTable().GetOrig()) {
    if (!t.empty()) spans.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  const uint8_t* lo = spans[0].data();
  const uint8_t* hi = lo;
  for (auto s : spans) {
    lo = std::min(lo, s.data());
    hi = std::max(hi, s.data() + s.size());
  }
  EXPECT_LE(static_cast<size_t>(hi - lo), body.size());
  // The tree's own blocks (records and their lists) do not grow with the
  // texts: twice the strings take more arena memory only by the longer
  // storage of the string table (a block of its size class).
  Profiles twice = Decode(Body(2 * kStrings));
  auto table_block = [](const Profiles& p) {
    return tdata::Arena::ClassSize(
        tdata::Arena::ClassOf(p.Dictionary().StringTable().GetOrig()->capacity() * sizeof(tdata::Text)));
  };
  EXPECT_EQ(twice.GetState()->GetArena().BytesInUse() - table_block(twice),
            pd.GetState()->GetArena().BytesInUse() - table_block(pd));
}

// Every write to a decoded byte field gives the same bytes as on a plain
// vector, and none of them writes into the received body the field pointed
// into.
TEST(ProfilesMemoryTest, WritesToDecodedBytesCopyOutOfTheBody) {
  struct Case {
    const char* name;
    std::function<void(const tcommon::ByteSlice&)> ours;
    std::function<void(std::vector<uint8_t>&)> model;
  };
  const std::vector<Case> cases = {
      {"SetAt", [](const tcommon::ByteSlice& b) { b.SetAt(3, 7); }, [](std::vector<uint8_t>& m) { m[3] = 7; }},
      {"Append", [](const tcommon::ByteSlice& b) { b.Append(1, 2, 3); },
       [](std::vector<uint8_t>& m) {
         m.insert(m.end(), {1, 2, 3});
       }},
      {"RemoveIf", [](const tcommon::ByteSlice& b) { b.RemoveIf([](uint8_t x) { return x == 0x5a; }); },
       [](std::vector<uint8_t>& m) { std::erase(m, 0x5a); }},
      {"FromRaw shorter", [](const tcommon::ByteSlice& b) { b.FromRaw(std::vector<uint8_t>{9}); },
       [](std::vector<uint8_t>& m) { m = {9}; }},
      {"EnsureCapacity then appends",
       [](const tcommon::ByteSlice& b) {
         b.EnsureCapacity(200);
         for (int i = 0; i < 100; ++i) b.Append(i);
       },
       [](std::vector<uint8_t>& m) {
         for (int i = 0; i < 100; ++i) m.push_back(static_cast<uint8_t>(i));
       }},
      {"FromRaw empty", [](const tcommon::ByteSlice& b) { b.FromRaw({}); }, [](std::vector<uint8_t>& m) { m.clear(); }},
  };
  const std::vector<uint8_t> body = Body(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profiles pd = Decode(body);
    tcommon::ByteSlice b = FirstProfile(pd).OriginalPayload();
    const std::span<const uint8_t> held = b.View();
    const std::vector<uint8_t> held_before(held.begin(), held.end());
    std::vector<uint8_t> model = b.AsRaw();
    c.ours(b);
    c.model(model);
    EXPECT_EQ(b.AsRaw(), model);
    EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), held_before);  // the body copy is unchanged
    EXPECT_EQ(ScopeBytes(pd).Bytes().AsRaw(), PayloadBytes(1));              // and so is its neighbour
    Profiles back = Decode(*ProtoMarshaler().MarshalProfiles(pd));
    EXPECT_EQ(FirstProfile(back).OriginalPayload().AsRaw(), model);
  }
}

// The same for the decoded string table.
TEST(ProfilesMemoryTest, WritesToDecodedStringListsCopyOutOfTheBody) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(const tcommon::StringSlice&)> ours;
    std::function<void(Strings&)> model;
  };
  const std::vector<Case> cases = {
      {"SetAt", [](const tcommon::StringSlice& s) { s.SetAt(1, "set-" + kLong); },
       [](Strings& m) { m[1] = "set-" + kLong; }},
      {"SetAt from another element", [](const tcommon::StringSlice& s) { s.SetAt(0, s.At(2)); },
       [](Strings& m) { m[0] = m[2]; }},
      {"Append", [](const tcommon::StringSlice& s) { s.Append("a", "b" + kLong); },
       [](Strings& m) {
         m.insert(m.end(), {"a", "b" + kLong});
       }},
      {"RemoveIf",
       [](const tcommon::StringSlice& s) { s.RemoveIf([](std::string_view t) { return t.starts_with("1"); }); },
       [](Strings& m) { std::erase_if(m, [](const std::string& t) { return t.starts_with("1"); }); }},
      {"FromRaw", [](const tcommon::StringSlice& s) { s.FromRaw({"only"}); }, [](Strings& m) { m = {"only"}; }},
  };
  const std::vector<uint8_t> body = Body(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profiles pd = Decode(body);
    tcommon::StringSlice s = pd.Dictionary().StringTable();
    std::vector<std::string_view> held;
    for (int i = 0; i < s.Len(); ++i) held.push_back(s.At(i));
    const Strings held_before(held.begin(), held.end());
    Strings model = s.AsRaw();
    c.ours(s);
    c.model(model);
    EXPECT_EQ(s.AsRaw(), model);
    EXPECT_EQ(Strings(held.begin(), held.end()), held_before);
  }
}

// Byte fields and string lists handed from one tree to another stay readable
// once the source tree and the body it was decoded from are gone (ASan
// reports any dangling one).
TEST(ProfilesMemoryTest, MovedBytesAndStringsOutliveTheirSourceTree) {
  struct Case {
    const char* name;
    // Moves or copies from the decoded source into dest; returns what to read.
    std::function<std::string(const Profiles& src, const Profiles& dest)> run;
    std::string want;
  };
  auto text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
  auto add_profile = [](const Profiles& d) {
    return d.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  };
  const std::vector<Case> cases = {
      {"batch MoveTo",
       [&](const Profiles& s, const Profiles& d) {
         s.MoveTo(d);
         return text(FirstProfile(d).OriginalPayload().AsRaw());
       },
       text(PayloadBytes(2))},
      {"resource list MoveAndAppendTo",
       [&](const Profiles& s, const Profiles& d) {
         s.ResourceProfiles().MoveAndAppendTo(d.ResourceProfiles());
         return text(ScopeBytes(d).Bytes().AsRaw());
       },
       text(PayloadBytes(1))},
      {"byte field MoveTo",
       [&](const Profiles& s, const Profiles& d) {
         auto p = add_profile(d);
         FirstProfile(s).OriginalPayload().MoveTo(p.OriginalPayload());
         return text(p.OriginalPayload().AsRaw());
       },
       text(PayloadBytes(2))},
      {"byte field MoveAndAppendTo a non-empty one",
       [&](const Profiles& s, const Profiles& d) {
         auto p = add_profile(d);
         p.OriginalPayload().Append('>');
         FirstProfile(s).OriginalPayload().MoveAndAppendTo(p.OriginalPayload());
         return text(p.OriginalPayload().AsRaw());
       },
       ">" + text(PayloadBytes(2))},
      {"bytes value MoveTo",
       [&](const Profiles& s, const Profiles& d) {
         auto sp = d.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty();
         tcommon::Value v = sp.Scope().Attributes().PutEmpty("moved");
         ScopeBytes(s).MoveTo(v);
         return text(v.Bytes().AsRaw());
       },
       text(PayloadBytes(1))},
      {"string list MoveTo",
       [&](const Profiles& s, const Profiles& d) {
         d.Dictionary().StringTable().Append("dropped");
         s.Dictionary().StringTable().MoveTo(d.Dictionary().StringTable());
         return std::string(d.Dictionary().StringTable().At(0));
       },
       "0" + kLong},
      {"string list MoveAndAppendTo",
       [&](const Profiles& s, const Profiles& d) {
         d.Dictionary().StringTable().EnsureCapacity(8);
         d.Dictionary().StringTable().Append("kept");
         s.Dictionary().StringTable().MoveAndAppendTo(d.Dictionary().StringTable());
         return std::string(d.Dictionary().StringTable().At(1));
       },
       "0" + kLong},
      {"batch CopyTo",
       [&](const Profiles& s, const Profiles& d) {
         s.CopyTo(d);
         return text(FirstProfile(d).OriginalPayload().AsRaw()) + std::string(d.Dictionary().StringTable().At(0));
       },
       text(PayloadBytes(2)) + "0" + kLong},
  };
  const std::vector<uint8_t> body = Body(3);
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling scoped(pooling);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pooling ? " (pooling)" : ""));
      Profiles dest = NewProfiles();
      std::string got;
      {
        Profiles src = Decode(body);
        got = c.run(src, dest);
      }  // the source tree goes, with the body copy it held
      // Later allocations must not land on the memory the moved fields point into.
      for (int i = 0; i < 64; ++i) (void)Decode(body);
      EXPECT_EQ(got, c.want);
      auto again = ProtoMarshaler().MarshalProfiles(dest);
      ASSERT_TRUE(again.ok());
      EXPECT_NE(std::string(again->begin(), again->end()).find(c.want.substr(c.want.size() - 40)), std::string::npos);
    }
  }
}

// Number lists live in the tree's memory too: moved out of a decoded tree,
// they stay readable after it goes and its chunks are used again.
TEST(ProfilesMemoryTest, MovedNumberListsOutliveTheirSourceTree) {
  struct Case {
    const char* name;
    bool append;  // MoveAndAppendTo onto a list holding {1}, else MoveTo
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"MoveTo", false, {7, 8, 9, 10, 11}},
      {"MoveAndAppendTo a non-empty list", true, {1, 7, 8, 9, 10, 11}},
  };
  Profiles with_values = NewProfiles();
  auto sample = with_values.ResourceProfiles()
                    .AppendEmpty()
                    .ScopeProfiles()
                    .AppendEmpty()
                    .Profiles()
                    .AppendEmpty()
                    .Samples()
                    .AppendEmpty();
  sample.Values().FromRaw({7, 8, 9, 10, 11});
  const std::vector<uint8_t> body = *ProtoMarshaler().MarshalProfiles(with_values);
  sample.Values().FromRaw(std::vector<int64_t>(64, -1));
  const std::vector<uint8_t> other = *ProtoMarshaler().MarshalProfiles(with_values);
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling scoped(pooling);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pooling ? " (pooling)" : ""));
      Profiles dest = NewProfiles();
      auto values = dest.ResourceProfiles()
                        .AppendEmpty()
                        .ScopeProfiles()
                        .AppendEmpty()
                        .Profiles()
                        .AppendEmpty()
                        .Samples()
                        .AppendEmpty()
                        .Values();
      if (c.append) values.Append(int64_t{1});
      {
        Profiles src = Decode(body);
        auto from = FirstProfile(src).Samples().At(0).Values();
        if (c.append) {
          from.MoveAndAppendTo(values);
        } else {
          from.MoveTo(values);
        }
        EXPECT_EQ(from.Len(), 0);
      }
      // Later trees, with other numbers, must not land on the moved ones.
      for (int i = 0; i < 64; ++i) (void)Decode(other);
      EXPECT_EQ(values.AsRaw(), c.want);
    }
  }
}

// A long-lived batch whose byte fields and string table are rewritten many
// times reuses the memory it gave back.
TEST(ProfilesMemoryTest, RewritingBytesAndStringsDoesNotGrowWithoutBound) {
  Profiles pd = Decode(Body(3));
  tcommon::ByteSlice payload = FirstProfile(pd).OriginalPayload();
  tcommon::Map attrs = pd.ResourceProfiles().At(0).ScopeProfiles().At(0).Scope().Attributes();
  tcommon::StringSlice table = pd.Dictionary().StringTable();
  auto& arena = pd.GetState()->GetArena();
  const int table_len = table.Len();
  size_t reserved_after_warmup = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string v = std::to_string(i) + kLong.substr(0, static_cast<size_t>(i % 90));
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    payload.FromRaw(raw);
    payload.Append(1, 2);
    attrs.PutEmptyBytes("bytes-" + kLong).FromRaw(raw);
    attrs.PutStr("bytes-" + kLong, v);
    table.SetAt(1, v + v);
    table.Append(v);
    table.RemoveIf([&](std::string_view t) { return t == v; });
    if (i == 100) reserved_after_warmup = arena.BytesReserved();
  }
  EXPECT_GT(reserved_after_warmup, 0u);
  // 20000 rounds of ~500 bytes each would reserve ~10 MB without reuse.
  EXPECT_LE(arena.BytesReserved(), 64u * 1024) << "warm-up reserved " << reserved_after_warmup;
  EXPECT_EQ(table.Len(), table_len);
  EXPECT_EQ(table.At(1), "19999" + kLong.substr(0, 19) + "19999" + kLong.substr(0, 19));
  EXPECT_EQ(payload.Len(), 5 + 19 + 2);  // "19999", 19 x's and the two appended bytes
}

}  // namespace
}  // namespace quarnel::tprofile
