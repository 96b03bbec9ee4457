/*
 * Checks the bridge without any network: a scripted detector hands a prepared answer to Detect,
 * and the tests read back the resulting resource. The first two tests cover conversion and error
 * handling; the last fills a resource by hand and checks which attributes survive a settings
 * record.
 */
#include "processor/resourcedetectionprocessor/internal/sdkbridge/sdkbridge.h"

#include <gtest/gtest.h>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::sdkbridge {
namespace {

// Returns a copy of the same prepared answer on each call and ignores the context.
struct Scripted final : SdkDetector {
  SdkDetection answer;
  SdkDetection Detect(const Context&) override { return answer; }
};

// Builds an answer from its two halves; leaving out err gives a detection without an error.
SdkDetection Answer(std::optional<SdkResource> resource, Error err = {}) {
  SdkDetection d;
  d.resource = std::move(resource);
  d.err = std::move(err);
  return d;
}

// A resource with a schema URL but no attributes, used to show that the URL is dropped when there
// is nothing to describe.
SdkResource WithSchema(std::string url) {
  SdkResource r;
  r.schema_url = std::move(url);
  return r;
}

// Runs the production Detect on a prepared answer; the detector can be local because the result
// does not refer to it.
Result<Bridged> Bridge(SdkDetection answer) {
  Scripted d;
  d.answer = std::move(answer);
  return sdkbridge::Detect(Context::Background(), d);
}

// One attribute for each alternative of SdkValue, so a new alternative needs an entry here and in
// the want table.
TEST(SdkBridge, DetectConvertsEveryKindInOrder) {
  Result<Bridged> got = Bridge(Answer(SdkResource{.attributes = {{"b", true},
                                                                 {"i", int64_t{-3}},
                                                                 {"d", 1.5},
                                                                 {"s", std::string("text")},
                                                                 {"lb", std::vector<bool>{true, false}},
                                                                 {"li", std::vector<int64_t>{3, 1, 2}},
                                                                 {"ld", std::vector<double>{0.5, 2}},
                                                                 {"ls", std::vector<std::string>{"x", "y"}},
                                                                 {"o", OtherValue{"{1 2}"}}},
                                                  .schema_url = "https://opentelemetry.io/schemas/1.26.0"}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->schema_url, "https://opentelemetry.io/schemas/1.26.0");
  const tcommon::Map attrs = got->resource->Attributes();
  std::vector<std::string> keys;
  // Returning true keeps Range going; the collected keys then show the order as well as the set.
  attrs.Range([&](std::string_view k, const tcommon::Value&) {
    keys.emplace_back(k);
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "i", "d", "s", "lb", "li", "ld", "ls", "o"}));
  // The text is what AsString gives, which for lists is JSON-like, so a single string checks both
  // the items and their order.
  struct Want {
    std::string key;
    tcommon::ValueType type;
    std::string text;
  } want[] = {
      {"b", tcommon::ValueType::Bool, "true"},           {"i", tcommon::ValueType::Int, "-3"},
      {"d", tcommon::ValueType::Double, "1.5"},          {"s", tcommon::ValueType::Str, "text"},
      {"lb", tcommon::ValueType::Slice, "[true,false]"}, {"li", tcommon::ValueType::Slice, "[3,1,2]"},
      {"ld", tcommon::ValueType::Slice, "[0.5,2]"},      {"ls", tcommon::ValueType::Slice, R"(["x","y"])"},
      {"o", tcommon::ValueType::Str, "{1 2}"},
  };
  for (const Want& w : want) {
    const tcommon::Value v = attrs.Get(w.key).first;
    EXPECT_EQ(v.Type(), w.type) << w.key;
    EXPECT_EQ(v.AsString(), w.text) << w.key;
  }
  // The text cannot prove the item type: the double 2 in "ld" also prints as 2. So the type of a
  // list item is checked directly.
  EXPECT_EQ(attrs.Get("li").first.Slice().At(0).Type(), tcommon::ValueType::Int);
}

TEST(SdkBridge, DetectErrorsAndEmptyResults) {
  const SdkResource two{
      .attributes = {{"cloud.provider", std::string("azure")}, {"cloud.platform", std::string("azure_app_service")}},
      .schema_url = "https://opentelemetry.io/schemas/1.26.0"};
  // The sentinel is wrapped in a longer message here, which shows that the bridge looks through
  // the wrapping and does not compare the error itself.
  Result<Bridged> partial = Bridge(
      {.resource = two, .err = Errorf("detecting app service: {}", PartialResourceError())});
  ASSERT_TRUE(partial.ok()) << partial.error().Message();
  EXPECT_EQ(partial->resource->Attributes().Len(), 2);
  EXPECT_EQ(partial->schema_url, "https://opentelemetry.io/schemas/1.26.0");

  // The same full resource with an ordinary error: the error wins and the two attributes are
  // discarded.
  Result<Bridged> failed = Bridge(Answer(two, Error::New("metadata unreachable")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "metadata unreachable");

  // Three ways to have nothing: no resource, a resource with only a schema URL, and the latter
  // with a partial error. All succeed with an empty resource and a blank URL.
  for (SdkDetection empty :
       {SdkDetection{}, Answer(WithSchema("https://s/1")), Answer(WithSchema("https://s/1"), PartialResourceError())}) {
    Result<Bridged> got = Bridge(empty);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->resource->Attributes().Len(), 0);
    EXPECT_EQ(got->schema_url, "");
  }
}

// Stands in for a detector's resource_attributes section. The field under the key "-" is enabled,
// yet the settings reader skips that key, so it must not keep an attribute called "-" or "hidden".
struct Settings {
  internal::ResourceAttributeConfig cloud_platform{true, false};
  internal::ResourceAttributeConfig cloud_provider{true, false};
  internal::ResourceAttributeConfig host_id{false, false};
  internal::ResourceAttributeConfig hidden{true, false};
  static cfgmap::FieldList<Settings> Fields() {
    return {cfgmap::Field("cloud.platform", &Settings::cloud_platform),
            cfgmap::Field("cloud.provider", &Settings::cloud_provider), cfgmap::Field("host.id", &Settings::host_id),
            cfgmap::Field("-", &Settings::hidden)};
  }
};

TEST(SdkBridge, RemoveDisabledAttributes) {
  // Builds a fresh resource for each case, since the removal changes it in place. Besides the
  // declared keys it holds "undeclared", "-" and "hidden", which no case may keep.
  const auto filled = [] {
    tdata::Owned<tcommon::Resource> r = tcommon::NewResource();
    for (std::string_view k : {"cloud.provider", "cloud.platform", "host.id", "undeclared", "-", "hidden"}) {
      r->Attributes().PutStr(k, "v");
    }
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(Settings&)> edit;
    // When true, a null settings pointer is passed in place of s, and every attribute must go.
    bool none;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", [](Settings&) {}, false, {"cloud.provider", "cloud.platform"}},
      {"platform off", [](Settings& s) { s.cloud_platform.enabled = false; }, false, {"cloud.provider"}},
      {"host.id on",
       [](Settings& s) { s.host_id.enabled = true; },
       false,
       {"cloud.provider", "cloud.platform", "host.id"}},
      {"no settings", [](Settings&) {}, true, {}},
  };
  for (const Case& c : cases) {
    Settings s;
    c.edit(s);
    tdata::Owned<tcommon::Resource> r = filled();
    RemoveDisabledAttributes(*r, c.none ? nullptr : &s);
    std::vector<std::string> keys;
    r->Attributes().Range([&](std::string_view k, const tcommon::Value&) {
      keys.emplace_back(k);
      return true;
    });
    // The comparison is ordered, so it also shows that removal leaves the remaining attributes in
    // their original sequence.
    EXPECT_EQ(keys, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::sdkbridge
