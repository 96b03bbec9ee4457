/*
 * Checks which parts of an entry survive a given list of fields, by running a built operator
 * against a recording sink. Each case builds its own Rig from YAML, processes one entry and
 * compares the text Show makes of what the sink got. Registration has to come before the first
 * Rig, since the operator is found through the registry.
 */
#include "lumbra/operator/transformer/retain/retain.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::retain {
namespace {

using testing::Make;
using testing::Rig;

class RetainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }
};

TEST_F(RetainTest, Table) {
  const entry::Map attrs{{"a", 1}, {"b", 2}};
  const entry::Map res{{"r", 1}, {"s", 2}};
  // Naming a key trims just the part it belongs to: [attributes.b] drops a but leaves body and
  // resource whole. When the named key is not there, that part becomes null, which Show prints for
  // the body and leaves out for attributes.
  struct Case {
    const char* name;
    std::string fields;
    entry::Value body;
    std::string want;
  } cases[] = {
      {"body key of a text body", "[body.a]", "text", R"(body=null attributes={"a":1,"b":2} resource={"r":1,"s":2})"},
      {"absent attribute", "[attributes.zz]", "text", R"(body="text" resource={"r":1,"s":2})"},
      {"whole body", "[body]", entry::Map{{"a", 1}, {"b", 2}},
       R"(body={"a":1,"b":2} attributes={"a":1,"b":2} resource={"r":1,"s":2})"},
      {"body key and resource key", "[body.a, resource.r]", entry::Map{{"a", 1}, {"b", 2}},
       R"(body={"a":1} attributes={"a":1,"b":2} resource={"r":1})"},
      {"attribute key", "[attributes.b]", "text", R"(body="text" attributes={"b":2} resource={"r":1,"s":2})"},
  };
  for (auto& c : cases) {
    Rig r("type: retain\nfields: " + c.fields);
    ASSERT_FALSE(r.build) << c.name << ": " << r.build.Message();
    EXPECT_FALSE(r.op->Process(Context::Background(), Make(c.body, attrs, res))) << c.name;
    ASSERT_EQ(r.Got().size(), 1u) << c.name;
    EXPECT_EQ(r.Got()[0], c.want) << c.name;
  }
  EXPECT_EQ(Rig("type: retain").build.Message(), "retain: 'fields' is empty");
}

TEST_F(RetainTest, KeepsTimeAndSeverity) {
  Rig r("type: retain\nfields: [body.a]");
  ASSERT_FALSE(r.build);
  entry::EntryPtr e = Make(entry::Map{{"a", 1}, {"b", 2}});
  e->severity = entry::Severity::Warn;
  e->timestamp = entry::TimePoint(std::chrono::seconds(5));
  // The entry is moved away here, so the checks below read it back from the sink.
  EXPECT_FALSE(r.op->Process(Context::Background(), std::move(e)));
  EXPECT_EQ(r.sink->received[0]->severity, entry::Severity::Warn);
  EXPECT_EQ(r.sink->received[0]->timestamp, entry::TimePoint(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quarnel::transformer::retain
