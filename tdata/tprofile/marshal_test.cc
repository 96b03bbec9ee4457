// Batch encoders of tprofile, against libprotobuf.

#include "tdata/tprofile/marshal.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/codec_test_support.h"

namespace quarnel::tprofile {
namespace {

namespace pbprof = opentelemetry::proto::collector::profiles::v1development;
namespace pbcommon = opentelemetry::proto::common::v1;
namespace otlp = tdata::otlp;
using google::protobuf::RepeatedPtrField;
using google::protobuf::util::MessageDifferencer;
using tdata::kSharedAccess;
using Attrs = RepeatedPtrField<pbcommon::KeyValue>;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// A view into s, which must outlive it. A temporary argument lasts until the end of the full
// expression, which is enough for a direct call to a decoder.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::vector<std::string> Strings(const Profiles& pd) { return pd.Dictionary().StringTable().AsRaw(); }
// The record as it is now, encoded without any conversion.
std::vector<uint8_t> Raw(const Profiles& pd) { return otlp::MarshalProto(*pd.GetOrig()); }

// ------------------------------------------------------------------ libprotobuf side

template <class F>
void ForEachAttrList(pbprof::ExportProfilesServiceRequest& m, F f) {
  // Visits just the resource and scope attributes, the lists whose form the encoders convert.
  for (auto& rp : *m.mutable_resource_profiles()) {
    // The check matters because mutable_resource() would create a missing resource and so change
    // the message. The scope below is the same.
    if (rp.has_resource()) f(rp.mutable_resource()->mutable_attributes());
    for (auto& sp : *rp.mutable_scope_profiles()) {
      if (sp.has_scope()) f(sp.mutable_scope()->mutable_attributes());
    }
  }
}

// Plain keys and strings only, as a batch holds them in memory, drawn from a
// few texts that the string table also holds (duplicates and a non-empty
// position 0 included), so that look-ups both hit and miss.
const char* const kTexts[] = {"", "a", "b", "service.name", "\xc3\xa9"};
std::string Text(std::mt19937_64& rng) { return kTexts[rng() % std::size(kTexts)]; }

// Declared ahead because values and attribute lists nest in each other: a value may hold a list of
// pairs, and each pair holds a value.
void InlineValue(pbcommon::AnyValue* v, std::mt19937_64& rng);
void Inline(Attrs* attrs, std::mt19937_64& rng) {
  for (auto& kv : *attrs) {
    // A pair with both a key and a key position is refused by the decoders, so the position is
    // cleared before the text is set.
    kv.set_key_strindex(0);
    kv.set_key(Text(rng));
    InlineValue(kv.mutable_value(), rng);
  }
}
void InlineValue(pbcommon::AnyValue* v, std::mt19937_64& rng) {
  // Both are alternatives of one oneof, so setting the text also removes a reference. Values of
  // other kinds keep their content.
  if (v->has_string_value_strindex() || v->has_string_value()) v->set_string_value(Text(rng));
  if (v->has_kvlist_value()) Inline(v->mutable_kvlist_value()->mutable_values(), rng);
  if (v->has_array_value()) {
    for (auto& e : *v->mutable_array_value()->mutable_values()) InlineValue(&e, rng);
  }
}

// The first position of text that a conversion may hand out, or -1.
int FirstPos(const RepeatedPtrField<std::string>& table, const std::string& text) {
  for (int i = 0; i < table.size(); ++i) {
    // Key position 0 reads as no key, so a non-empty text there cannot be handed out and the
    // search goes on. With {"a", "b", "a"} the position for "a" is 2.
    if (i == 0 && !table[0].empty()) continue;
    if (table[i] == text) return i;
  }
  return -1;
}

// Resolves converted attributes back to text, checking on the way that each
// was converted, and to the first position of its text.
void ResolveValue(pbcommon::AnyValue* v, const RepeatedPtrField<std::string>& table);
void Resolve(Attrs* attrs, const RepeatedPtrField<std::string>& table) {
  for (auto& kv : *attrs) {
    EXPECT_TRUE(kv.key().empty()) << "key left inline: " << kv.key();
    // Position 0 means an empty key, and the key field is empty already, so nothing has to be
    // resolved.
    if (kv.key_strindex() != 0) {
      // Stops this call before the table is indexed out of range; the caller carries on, but the
      // test is marked as failed.
      ASSERT_LT(kv.key_strindex(), table.size());
      // Looks the text up again: a reference to a later duplicate would resolve to the right text
      // and yet fail here.
      EXPECT_EQ(FirstPos(table, table[kv.key_strindex()]), kv.key_strindex());
      kv.set_key(table[kv.key_strindex()]);
      kv.set_key_strindex(0);
    }
    if (kv.has_value()) ResolveValue(kv.mutable_value(), table);
  }
}
void ResolveValue(pbcommon::AnyValue* v, const RepeatedPtrField<std::string>& table) {
  // A oneof member keeps its presence even when empty, so an empty string value is expected as a
  // reference as well.
  EXPECT_FALSE(v->has_string_value()) << "string value left inline: " << v->string_value();
  if (v->has_string_value_strindex()) {
    int32_t p = v->string_value_strindex();
    // Unlike a key position, 0 counts here as a real reference, because the oneof tells whether it
    // is set. FirstPos then demands that entry 0 is the empty string.
    ASSERT_TRUE(p >= 0 && p < table.size());
    EXPECT_EQ(FirstPos(table, table[p]), p);
    v->set_string_value(table[p]);
  }
  if (v->has_kvlist_value()) Resolve(v->mutable_kvlist_value()->mutable_values(), table);
  if (v->has_array_value()) {
    for (auto& e : *v->mutable_array_value()->mutable_values()) ResolveValue(&e, table);
  }
}

// ------------------------------------------------------------------ random batches

// A random request in a batch's in-memory form, through libprotobuf, against
// our encoders: the protobuf output is the input with its resource and scope
// attributes in the reference form (every text at its first position, new
// texts appended once), and both decoders read our outputs back to batches
// that encode to the same bytes.
void CheckRandom(uint64_t seed, bool with_ids) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (with_ids ? " with ids" : " without ids"));
  // Seeded with the case number alone, so a failing case gives the same batch when it runs again.
  std::mt19937_64 rng(seed);
  pbprof::ExportProfilesServiceRequest msg;
  otlp::testing::FillRandom(&msg, rng);
  // Replaces references by text, since the batch has to start in its plain form for the conversion
  // to have work to do.
  ForEachAttrList(msg, [&](Attrs* a) { Inline(a, rng); });
  auto* strings = msg.mutable_dictionary()->mutable_string_table();
  strings->Clear();
  // Zero to five entries from the same few texts, so the table may be empty, hold duplicates or
  // lack a text that an attribute uses.
  for (size_t n = rng() % 6; n > 0; --n) strings->Add(Text(rng));
  if (!with_ids) otlp::testing::ClearIds(&msg);
  otlp::testing::DropEmptyEmbedded(&msg);
  // Taken after the last change to msg, because the sizes below are compared with this encoding.
  const std::string canonical = msg.SerializeAsString();

  Result<Profiles> decoded = ProtoUnmarshaler().UnmarshalProfiles(Bytes(canonical));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  Profiles pd = *decoded;
  ProtoMarshaler m;
  // The sizes must be compared before MarshalProfiles runs: it converts pd in place, after which
  // pd no longer has the length of canonical.
  ASSERT_EQ(m.ProfilesSize(pd), static_cast<int64_t>(canonical.size()));
  for (int i = 0; i < msg.resource_profiles_size(); ++i) {
    const auto& prp = msg.resource_profiles(i);
    ResourceProfiles rp = pd.ResourceProfiles().At(i);
    // ByteSizeLong gives the length of the message alone, without the tag and length prefix it has
    // inside its parent, and so does our method.
    EXPECT_EQ(m.ResourceProfilesSize(rp), static_cast<int64_t>(prp.ByteSizeLong()));
    for (int j = 0; j < prp.scope_profiles_size(); ++j) {
      ScopeProfiles sp = rp.ScopeProfiles().At(j);
      EXPECT_EQ(m.ScopeProfilesSize(sp), static_cast<int64_t>(prp.scope_profiles(j).ByteSizeLong()));
      for (int k = 0; k < prp.scope_profiles(j).profiles_size(); ++k) {
        EXPECT_EQ(m.ProfileSize(sp.Profiles().At(k)),
                  static_cast<int64_t>(prp.scope_profiles(j).profiles(k).ByteSizeLong()));
      }
    }
  }

  // pd is mutable, so from here on it holds the reference form.
  Result<std::vector<uint8_t>> out = m.MarshalProfiles(pd);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(m.ProfilesSize(pd), static_cast<int64_t>(out->size()));  // converted now
  pbprof::ExportProfilesServiceRequest got;
  ASSERT_TRUE(got.ParseFromArray(out->data(), static_cast<int>(out->size())));

  // The table keeps its entries (the empty string first when it was empty)
  // and gains each missing text once.
  pbprof::ExportProfilesServiceRequest want = msg;
  auto* want_table = want.mutable_dictionary()->mutable_string_table();
  if (want_table->empty()) want_table->Add("");
  const auto& table = got.dictionary().string_table();
  // Guards the loop below, which indexes the encoded table by the length of the expected one.
  ASSERT_GE(table.size(), want_table->size());
  for (int i = 0; i < want_table->size(); ++i) EXPECT_EQ(table[i], (*want_table)[i]);
  // FirstPos gives i only if no earlier usable entry has the text, so this catches a text that was
  // appended twice or was there before.
  for (int i = want_table->size(); i < table.size(); ++i) EXPECT_EQ(FirstPos(table, table[i]), i) << table[i];
  // Resolves a copy, because got itself is compared with the JSON output further down.
  pbprof::ExportProfilesServiceRequest resolved = got;
  const RepeatedPtrField<std::string> full_table = table;
  ForEachAttrList(resolved, [&](Attrs* a) { Resolve(a, full_table); });
  auto* resolved_table = resolved.mutable_dictionary()->mutable_string_table();
  // Cuts off the texts that the conversion appended, which want does not have. The attributes hold
  // plain text again, so nothing compared here depends on them.
  resolved_table->DeleteSubrange(want_table->size(), resolved_table->size() - want_table->size());
  MessageDifferencer diff;
  std::string report;
  diff.ReportDifferencesToString(&report);
  EXPECT_TRUE(diff.Compare(resolved, want)) << report;

  // Encoding the converted batch again, and its JSON, give the same bytes.
  EXPECT_EQ(*m.MarshalProfiles(pd), *out);
  Result<std::vector<uint8_t>> js = JSONMarshaler().MarshalProfiles(pd);
  ASSERT_TRUE(js.ok());
  // Each decoder returns plain attributes, and encoding converts them again. The table came along
  // with all its texts, so the search finds the same positions and the bytes must match.
  for (auto back : {ProtoUnmarshaler().UnmarshalProfiles(*out), JSONUnmarshaler().UnmarshalProfiles(*js)}) {
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->SampleCount(), pd.SampleCount());
    EXPECT_EQ(*m.MarshalProfiles(*back), *out);
  }
  if (!with_ids) {
    // Without identifiers (hex in OTLP/JSON, base64 in the plain mapping)
    // libprotobuf reads our JSON as the same message as our protobuf.
    pbprof::ExportProfilesServiceRequest from_json;
    auto st = google::protobuf::util::JsonStringToMessage(Str(*js), &from_json);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_TRUE(MessageDifferencer::Equals(from_json, got));
  }
}

class ProfilesMarshal : public ::testing::TestWithParam<bool> {
 protected:
  // Lives around the whole test body, so the batches it makes and destroys fall under one pooling
  // setting.
  tdata::ScopedPooling pooling_{GetParam()};
};

TEST_P(ProfilesMarshal, RandomRequestsAgainstLibprotobuf) {
  // Fixed seeds, each run with and without identifiers; the trace in CheckRandom names the seed of
  // a failure.
  for (uint64_t seed = 1; seed <= 80; ++seed) {
    CheckRandom(seed, true);
    CheckRandom(seed, false);
  }
}

// ------------------------------------------------------------------ conversion

TEST_P(ProfilesMarshal, NewBatch) {
  Profiles pd = NewProfiles();
  ProtoMarshaler m;
  // The tag and a zero length of the dictionary, one byte each.
  EXPECT_EQ(m.ProfilesSize(pd), 2);
  Result<std::vector<uint8_t>> out = m.MarshalProfiles(pd);
  ASSERT_TRUE(out.ok());
  // 0x12 is field 2 with a length, here 2 bytes; inside, 0x2a is field 5 with length 0. The
  // explicit 4 is needed because the text ends in a zero byte, which a plain literal would drop.
  EXPECT_EQ(Str(*out), std::string("\x12\x02\x2a\x00", 4));  // dictionary { string_table: "" }
  EXPECT_EQ(Strings(pd), std::vector<std::string>{""});
  // Encoding has put the empty string into the table of pd itself, which adds the two bytes.
  EXPECT_EQ(m.ProfilesSize(pd), 4);

  // No bytes at all are a valid protobuf message with nothing set, so this succeeds with an empty
  // batch.
  Result<Profiles> back = ProtoUnmarshaler().UnmarshalProfiles({});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ResourceProfiles().Len(), 0);
  EXPECT_FALSE(back->IsReadOnly());
  EXPECT_TRUE(back->GetState()->Unref());  // one reference
  EXPECT_EQ(Str(*JSONMarshaler().MarshalProfiles(NewProfiles())), R"({"dictionary":{"stringTable":[""]}})");
}

// One resource attribute with a one-letter key and value, into an empty table.
TEST_P(ProfilesMarshal, OneLetterAttribute) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "protobuf");
    Profiles pd = NewProfiles();
    pd.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("k", "v");
    Result<std::vector<uint8_t>> out = json ? JSONMarshaler().MarshalProfiles(pd)
                                            : ProtoMarshaler().MarshalProfiles(pd);
    ASSERT_TRUE(out.ok());
    // The empty string goes in first, which keeps "k" off position 0, where it would read as no
    // key.
    EXPECT_EQ(Strings(pd), (std::vector<std::string>{"", "k", "v"}));
    tcommon::Map attrs = pd.ResourceProfiles().At(0).Resource().Attributes();
    EXPECT_FALSE(attrs.Get("k").second);  // the key is now a position

    Result<Profiles> back = json ? JSONUnmarshaler().UnmarshalProfiles(*out)
                                 : ProtoUnmarshaler().UnmarshalProfiles(*out);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    auto [v, found] = back->ResourceProfiles().At(0).Resource().Attributes().Get("k");
    ASSERT_TRUE(found);
    EXPECT_EQ(v.Str(), "v");
    // Decoding resolves the attributes but leaves the texts they used in the string table.
    EXPECT_EQ(Strings(*back), (std::vector<std::string>{"", "k", "v"}));

    // pd is still in the reference form, and converting it again must neither change the
    // attributes nor add texts.
    Result<std::vector<uint8_t>> again = json ? JSONMarshaler().MarshalProfiles(pd)
                                              : ProtoMarshaler().MarshalProfiles(pd);
    EXPECT_EQ(*again, *out);
  }
}

TEST_P(ProfilesMarshal, ReadOnlyBatchIsEncodedThroughACopy) {
  Profiles pd = NewProfiles();
  ResourceProfiles rp = pd.ResourceProfiles().AppendEmpty();
  rp.Resource().Attributes().PutStr("host", "a");
  ScopeProfiles sp = rp.ScopeProfiles().AppendEmpty();
  sp.Scope().Attributes().PutInt("n", 3);
  Profile p = sp.Profiles().AppendEmpty();
  p.Samples().AppendEmpty().Values().Append(7);
  // The table starts with two entries, so the first text the conversion has to add goes to
  // position 2.
  pd.Dictionary().StringTable().Append("", "cpu");
  p.SampleType().SetTypeStrindex(1);
  pd.MarkReadOnly();
  // Raw does no conversion, so even a change of form that keeps the meaning would alter these
  // bytes.
  const std::vector<uint8_t> before = Raw(pd);

  Result<std::vector<uint8_t>> pb = ProtoMarshaler().MarshalProfiles(pd);
  Result<std::vector<uint8_t>> js = JSONMarshaler().MarshalProfiles(pd);
  ASSERT_TRUE(pb.ok());
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(Raw(pd), before);
  EXPECT_EQ(Strings(pd), (std::vector<std::string>{"", "cpu"}));
  EXPECT_EQ(pd.ResourceProfiles().At(0).Resource().Attributes().Get("host").first.Str(), "a");
  EXPECT_EQ(ProtoMarshaler().ProfilesSize(pd), static_cast<int64_t>(before.size()));
  EXPECT_EQ(pd.SampleCount(), 1);
  // Encoding must not lift the read-only mark.
  EXPECT_MISUSE(p.SetTime(tcommon::Timestamp(1)), kSharedAccess);

  // The same bytes as encoding a mutable copy.
  Profiles copy = NewProfiles();
  pd.CopyTo(copy);
  // This call converts copy in place, so the JSON call below starts from references and must still
  // give the same output as js.
  EXPECT_EQ(*ProtoMarshaler().MarshalProfiles(copy), *pb);
  EXPECT_EQ(*JSONMarshaler().MarshalProfiles(copy), *js);
  pbprof::ExportProfilesServiceRequest msg;
  ASSERT_TRUE(msg.ParseFromArray(pb->data(), static_cast<int>(pb->size())));
  EXPECT_EQ(msg.dictionary().string_table(2), "host");
  // "host" follows "" and "cpu", and the key refers to it there.
  EXPECT_EQ(msg.resource_profiles(0).resource().attributes(0).key_strindex(), 2);
}

TEST_P(ProfilesMarshal, ConversionFailureReturnsNoBytes) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "mutable");
    Profiles pd = NewProfiles();
    ResourceProfiles rp = pd.ResourceProfiles().AppendEmpty();
    rp.Resource().Attributes().PutStr("a", "b");
    rp.Resource().Attributes().PutStr("c", "d");
    // A pair carrying both a key and a key position cannot be converted.
    pd.GetOrig()->ResourceProfiles[0]->Resource.Attributes[1].KeyStrindex = 5;
    // The record has to be spoiled before this, while the batch is still mutable.
    if (read_only) pd.MarkReadOnly();
    const std::vector<uint8_t> before = Raw(pd);
    // Both encoders run before the first check. For a mutable batch the JSON call therefore meets
    // what the protobuf call left half converted, and must report the same error.
    for (auto res : {ProtoMarshaler().MarshalProfiles(pd), JSONMarshaler().MarshalProfiles(pd)}) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().Message(),
                "resource profiles 0 resource attributes: attribute 1 has both key and key_strindex set");
    }
    if (read_only) {
      // The failing conversion worked on the private copy, so the batch keeps its bytes and its
      // plain first attribute.
      EXPECT_EQ(Raw(pd), before);
    } else {
      // What was converted before the failure stays converted.
      EXPECT_EQ(Strings(pd), (std::vector<std::string>{"", "a", "b"}));
      // Attribute 0 was finished before attribute 1 stopped the conversion: "a" went to position 1
      // and "b" to 2, after the added empty string.
      EXPECT_EQ(pd.GetOrig()->ResourceProfiles[0]->Resource.Attributes[0].KeyStrindex, 1);
    }
  }
}

// ------------------------------------------------------------------ bad input

pbcommon::AnyValue* FirstValue(pbprof::ExportProfilesServiceRequest& m) {
  return m.mutable_resource_profiles(0)->mutable_resource()->mutable_attributes(0)->mutable_value();
}

// Requests whose resource or scope attributes refer outside the string table.
TEST_P(ProfilesMarshal, BadReferencesFailBothDecoders) {
  // Each edit spoils one thing in the small request built in the loop, and want is the full
  // message, including the path to the attribute.
  struct Case {
    std::string name;
    std::function<void(pbprof::ExportProfilesServiceRequest&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key index equal to the table length",
       [](auto& m) { m.mutable_resource_profiles(0)->mutable_resource()->mutable_attributes(0)->set_key_strindex(2); },
       "resource profiles 0 resource attributes: attribute 0 has invalid key_strindex 2"},
      {"negative key index",
       [](auto& m) {
         m.mutable_resource_profiles(0)->mutable_scope_profiles(0)->mutable_scope()->add_attributes()->set_key_strindex(
             -1);
       },
       "resource profiles 0 scope profiles 0 attributes: attribute 0 has invalid key_strindex -1"},
      {"value index out of range", [](auto& m) { FirstValue(m)->set_string_value_strindex(99); },
       "resource profiles 0 resource attributes: attribute 0 value: invalid string_value_strindex 99"},
      {"negative value index", [](auto& m) { FirstValue(m)->set_string_value_strindex(-5); },
       "resource profiles 0 resource attributes: attribute 0 value: invalid string_value_strindex -5"},
      {"key and key index",
       [](auto& m) { m.mutable_resource_profiles(0)->mutable_resource()->mutable_attributes(0)->set_key("k"); },
       "resource profiles 0 resource attributes: attribute 0 has both key and key_strindex set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    pbprof::ExportProfilesServiceRequest m;
    // Two entries make 2 the first position outside the table, which the first case uses. The
    // attribute refers to "k" for both key and value, so the request is in order until the edit.
    m.mutable_dictionary()->add_string_table("");
    m.mutable_dictionary()->add_string_table("k");
    auto* rp = m.add_resource_profiles();
    auto* kv = rp->mutable_resource()->add_attributes();
    kv->set_key_strindex(1);
    kv->mutable_value()->set_string_value_strindex(1);
    // An empty scope entry, there for the case that adds a scope attribute.
    rp->add_scope_profiles();
    tc.edit(m);
    std::string pb = m.SerializeAsString();
    Result<Profiles> a = ProtoUnmarshaler().UnmarshalProfiles(Bytes(pb));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), tc.want);
    std::string js;
    // libprotobuf writes the JSON, so the bad reference reaches our decoder without passing
    // through our encoder, which might refuse it.
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(m, &js).ok());
    Result<Profiles> b = JSONUnmarshaler().UnmarshalProfiles(Bytes(js));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().Message(), tc.want);
  }
}

TEST_P(ProfilesMarshal, TruncatedAndMalformedInputFails) {
  Profiles pd = NewProfiles();
  ResourceProfiles rp = pd.ResourceProfiles().AppendEmpty();
  rp.Resource().Attributes().PutStr("service.name", "checkout");
  Profile p = rp.ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  p.Samples().AppendEmpty().Values().Append(1, 2);
  p.SetOriginalPayloadFormat("pprof");
  pd.Dictionary().LocationTable().AppendEmpty().SetAddress(0x1234);
  std::vector<uint8_t> out = *ProtoMarshaler().MarshalProfiles(pd);
  // Starts at 1, since zero bytes are a valid empty message.
  for (size_t cut = 1; cut < out.size(); ++cut) {
    Result<Profiles> back = ProtoUnmarshaler().UnmarshalProfiles(std::span<const uint8_t>(out.data(), cut));
    // A cut at a field boundary can still be a valid, shorter message.
    // A cut inside the dictionary can leave attribute positions that the
    // shorter string table does not hold.
    if (back.ok()) continue;
    const std::string msg = back.error().Message();
    // rfind with position 0 looks at the start alone, so this is a prefix test. The first form
    // comes from the protobuf decoder, the second from resolving references.
    EXPECT_TRUE(msg.rfind("proto: ", 0) == 0 || msg.rfind("resource profiles 0 ", 0) == 0) << msg;
  }
  // One byte less must fail: the cut falls inside the dictionary, whose length prefix then
  // promises more than is left.
  EXPECT_FALSE(ProtoUnmarshaler().UnmarshalProfiles(std::span<const uint8_t>(out.data(), out.size() - 1)).ok());

  std::vector<uint8_t> js = *JSONMarshaler().MarshalProfiles(pd);
  // Without the last brace, half the text, and the opening brace alone. JSON has no valid shorter
  // form here, because the outer object closes with the last byte.
  for (size_t cut : {js.size() - 1, js.size() / 2, size_t{1}}) {
    EXPECT_FALSE(JSONUnmarshaler().UnmarshalProfiles(std::span<const uint8_t>(js.data(), cut)).ok()) << cut;
  }
  // In turn an object where a list belongs, a number among the strings, text that is no number for
  // an integer, and a list at the top level.
  const std::vector<std::string> malformed = {
      R"({"resourceProfiles":{}})",
      R"({"dictionary":{"stringTable":[1]}})",
      R"({"resourceProfiles":[{"scopeProfiles":[{"profiles":[{"samples":[{"stackIndex":"x"}]}]}]}]})",
      R"([])",
  };
  for (const auto& s : malformed) {
    Result<Profiles> r = JSONUnmarshaler().UnmarshalProfiles(Bytes(s));
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().Message().rfind("json: ", 0), 0u) << r.error().Message();
  }
}

// Positions outside other tables are not checked by the decoders: they are
// reported by the operations that resolve them.
TEST_P(ProfilesMarshal, OtherIndicesDecodeUnchecked) {
  pbprof::ExportProfilesServiceRequest m;
  m.mutable_dictionary()->add_string_table("");
  auto* s = m.add_resource_profiles()->add_scope_profiles()->add_profiles()->add_samples();
  // The dictionary has no stacks, links or attributes, so none of these four positions leads
  // anywhere, and decoding must still succeed.
  s->set_stack_index(-1);
  s->set_link_index(40);
  s->add_attribute_indices(-7);
  s->add_attribute_indices(3);
  Result<Profiles> r = ProtoUnmarshaler().UnmarshalProfiles(Bytes(m.SerializeAsString()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Sample sample = r->ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().At(0);
  EXPECT_EQ(sample.StackIndex(), -1);
  EXPECT_EQ(sample.LinkIndex(), 40);
  auto [attrs, err] = FromAttributeIndices(r->Dictionary().AttributeTable(), sample, r->Dictionary());
  // The walk stops at the first bad position, so -7 is reported and 3 is not reached. The range is
  // empty because the attribute table is.
  EXPECT_EQ(err.Message(), "attribute index -7 out of bounds [0, 0)");
}

TEST_P(ProfilesMarshal, JSONUnknownMembers) {
  // The unknown name sits at the top, in the dictionary, in a sample and in an attribute value.
  // Its value varies too, null and an empty list included, because the name alone has to cause the
  // failure.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {R"({"zz":1,"resourceProfiles":[]})", "json: ExportProfilesServiceRequest: unknown field \"zz\""},
      {R"({"dictionary":{"stringTable":[""],"zz":null}})", "json: ProfilesDictionary: unknown field \"zz\""},
      {R"({"resourceProfiles":[{"scopeProfiles":[{"profiles":[{"samples":[{"values":["1"],"zz":[]}]}]}]}]})",
       "json: Sample: unknown field \"zz\""},
      {R"({"resourceProfiles":[{"resource":{"attributes":[{"key":"a","value":{"zz":1}}]}}]})",
       "json: AnyValue: unknown field \"zz\""},
  };
  for (const auto& [js, want] : inputs) {
    SCOPED_TRACE(js);
    // The same text must pass by default, which shows that the strict failure below comes from the
    // unknown name and nothing else.
    Result<Profiles> lenient = JSONUnmarshaler().UnmarshalProfiles(Bytes(js));
    ASSERT_TRUE(lenient.ok()) << lenient.error().Message();
    JSONUnmarshaler strict;
    strict.disallow_unknown_fields = true;
    Result<Profiles> r = strict.UnmarshalProfiles(Bytes(js));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), want);
  }
  JSONUnmarshaler strict;
  strict.disallow_unknown_fields = true;
  // The other side of strictness: what our own encoder writes must contain no name that the strict
  // decoder does not know.
  std::vector<uint8_t> known = *JSONMarshaler().MarshalProfiles(NewProfiles());
  EXPECT_TRUE(strict.UnmarshalProfiles(known).ok());
}

// Runs each TEST_P with pooling on and off; the lambda puts the setting into the test name.
INSTANTIATE_TEST_SUITE_P(Pooling, ProfilesMarshal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace quarnel::tprofile
