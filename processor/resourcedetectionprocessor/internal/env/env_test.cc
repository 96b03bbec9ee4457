#include "processor/resourcedetectionprocessor/internal/env/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quarnel::resourcedetectionprocessor::env {
namespace {

std::string Render(tcommon::Map m) {
  std::string out;
  for (auto [k, v] : m.All()) out += std::string(k) + "=" + v.AsString() + ";";
  return out;
}

TEST(EnvAttributes, PairsAndTheirErrors) {
  struct Case {
    std::string text;
    std::string want;  // rendered attributes, or the error
  };
  const std::string long_key(257, 'k');
  const Case cases[] = {
      {"service.name = a , deployment.environment=prod", "service.name=a;deployment.environment=prod;"},
      {"a=x%2Cy,b=one+two", "a=x,y;b=one two;"},
      {"a=1,", "a=1;"},
      {"a=1,a=2,b=3", "a=2;b=3;"},
      {"a=", "a=;"},
      {"a=1,b=%zz", "error: invalid resource format in attribute: \"b=%zz\", err: invalid URL escape \"%zz\""},
      {"a=1,b=%2", "error: invalid resource format in attribute: \"b=%2\", err: invalid URL escape \"%2\""},
      {"novalue", "error: invalid resource format: \"novalue\""},
      {long_key + "=v", "error: invalid resource format, invalid text: \"k\""},
      {"a=1,b=\xc3\xa9", "error: invalid resource format, invalid text: \"b=\xc3\xa9\""},
      {"\xc3\xa9=1", "error: invalid resource format: \"\xc3\xa9=1\""},
  };
  for (const Case& c : cases) {
    tdata::Owned<tcommon::Resource> r = tcommon::NewResource();
    Error err = ParseAttributes(c.text, r->Attributes());
    const std::string got = err ? "error: " + err.Message() : Render(r->Attributes());
    EXPECT_EQ(got, c.want) << c.text;
    if (err) {
      EXPECT_EQ(r->Attributes().Len(), 0) << c.text;
    }
  }
}

TEST(EnvDetector, ReadsTheVariablesAtEveryDetection) {
  auto d = NewDetector({}, {}, false);
  ASSERT_TRUE(d.ok());
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "  ", 1);
  ::setenv("OTEL_RESOURCE", "old=1", 1);
  Result<internal::Detected> r = (*d)->Detect(Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Render(r->resource->Attributes()), "old=1;");
  EXPECT_EQ(r->schema_url, "");
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "new=2", 1);
  r = (*d)->Detect(Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Render(r->resource->Attributes()), "new=2;");
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "bad", 1);
  EXPECT_FALSE((*d)->Detect(Context::Background()).ok());
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ::unsetenv("OTEL_RESOURCE");
  r = (*d)->Detect(Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->resource->Attributes().Len(), 0);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::env
