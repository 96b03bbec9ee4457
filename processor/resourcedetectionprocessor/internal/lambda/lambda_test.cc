/*
 * Checks the detector against made-up environments, so the variables of the machine running the
 * tests play no part. LambdaFrom turns a map into the lookup that NewDetectorWithEnv takes, and
 * the tests compare the attributes, schema URL and debug lines that Detect leaves behind. The last
 * test takes its settings from YAML through the processor's whole configuration, which also covers
 * how the section is found by its name.
 */
#include "processor/resourcedetectionprocessor/internal/lambda/lambda.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/testing/conf.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::lambda {
namespace {

using LambdaEnv = std::map<std::string, std::string>;
using LambdaAttrs = std::map<std::string, std::string>;

// The returned function owns its map, so it stays valid after the caller's map is gone. A missing
// key gives nullopt and a present but empty value gives an empty string, a difference the detector
// depends on.
LookupEnv LambdaFrom(LambdaEnv env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

constexpr std::string_view kUnidentified = "Unable to identify AWS Lambda environment";

TEST(LambdaDetectorTest, ReadsTheFunctionEnvironment) {
  struct Case {
    std::string name;
    LambdaEnv env;
    LambdaAttrs want;
  };
  // "name only" shows that the name alone is enough and that unset variables add no attribute. The
  // last case shows that an empty region is kept and that the memory size is not checked for being
  // a number. List attributes are compared in their JSON form, hence the brackets in the expected
  // text.
  const std::vector<Case> cases = {
      {"full function",
       {{"AWS_LAMBDA_FUNCTION_NAME", "checkout"},
        {"AWS_REGION", "eu-west-1"},
        {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
        {"AWS_LAMBDA_LOG_STREAM_NAME", "2024/01/01/[$LATEST]abc"},
        {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"},
        {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/checkout"}},
       {{"cloud.provider", "aws"},
        {"cloud.platform", "aws_lambda"},
        {"cloud.region", "eu-west-1"},
        {"faas.name", "checkout"},
        {"faas.version", "$LATEST"},
        {"faas.instance", "2024/01/01/[$LATEST]abc"},
        {"faas.max_memory", "128"},
        {"aws.log.group.names", R"(["/aws/lambda/checkout"])"},
        {"aws.log.stream.names", R"(["2024/01/01/[$LATEST]abc"])"}}},
      {"name only",
       {{"AWS_LAMBDA_FUNCTION_NAME", "f"}},
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_lambda"}, {"faas.name", "f"}}},
      {"empty region is set, memory text unchanged",
       {{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"AWS_REGION", ""}, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1 GB"}},
       {{"cloud.provider", "aws"},
        {"cloud.platform", "aws_lambda"},
        {"faas.name", "f"},
        {"cloud.region", ""},
        {"faas.max_memory", "1 GB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::detectortest::Logs logs;
    auto d = NewDetectorWithEnv(logs.logger, Config{}, false, LambdaFrom(c.env));
    Result<internal::Detected> got = d->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(internal::detectortest::Attrs(*got->resource), c.want);
    EXPECT_EQ(got->schema_url, internal::kSchemaURL);
    // A function that was identified must not log the line that says it was not.
    EXPECT_EQ(logs.Count(kUnidentified), 0);
  }
}

TEST(LambdaDetectorTest, OutsideLambda) {
  // The second environment has a region but an empty name: other Lambda variables do not make up
  // for the missing name.
  for (const LambdaEnv& env : {LambdaEnv{}, LambdaEnv{{"AWS_LAMBDA_FUNCTION_NAME", ""}, {"AWS_REGION", "x"}}}) {
    internal::detectortest::Logs logs;
    Result<internal::Detected> quiet = NewDetectorWithEnv(logs.logger, Config{}, false, LambdaFrom(env))
                                           ->Detect(Context::Background());
    ASSERT_TRUE(quiet.ok());
    // Without the flag a miss is a success with nothing in it, neither attributes nor schema URL,
    // plus one debug line.
    EXPECT_TRUE(internal::IsEmptyResource(*quiet->resource));
    EXPECT_EQ(quiet->schema_url, "");
    EXPECT_EQ(logs.Count(kUnidentified), 1);

    // A separate log capture, since the quiet run above has already written the debug line that
    // must be absent here.
    internal::detectortest::Logs strict_logs;
    Result<internal::Detected> strict = NewDetectorWithEnv(strict_logs.logger, Config{}, true, LambdaFrom(env))
                                            ->Detect(Context::Background());
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().Message(), "lambda metadata unavailable: AWS_LAMBDA_FUNCTION_NAME env var not set");
    // The strict path returns its error before the debug line, so the problem is reported once and
    // not twice.
    EXPECT_EQ(strict_logs.Count(kUnidentified), 0);
  }
}

TEST(LambdaDetectorTest, SettingsChooseTheAttributes) {
  // Starts from the processor's defaults, so the two attributes switched off in the YAML are the
  // only departure from them.
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
lambda:
  resource_attributes:
    faas.instance: {enabled: false}
    cloud.provider: {enabled: false}
)");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  // Has to be a named variable: the any_cast below returns a pointer into it. The cast gives null
  // if the section holds another type, which the assertion catches before cfg is dereferenced.
  const std::any section = pc.detector_config.GetConfigFromType("lambda");
  const Config* cfg = std::any_cast<Config>(&section);
  ASSERT_NE(cfg, nullptr);
  // The log stream is set on purpose, because it feeds two attributes of which the YAML turns off
  // one. No region or version is given, so their absence from the result has nothing to do with
  // the settings.
  Result<internal::Detected> got = NewDetectorWithEnv(Logger::Nop(), *cfg, false,
                                                      LambdaFrom({{"AWS_LAMBDA_FUNCTION_NAME", "f"},
                                                                  {"AWS_LAMBDA_LOG_STREAM_NAME", "s"}}))
                                       ->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  // The stream stays in its list when faas.instance is off.
  EXPECT_EQ(internal::detectortest::Attrs(*got->resource),
            (LambdaAttrs{{"cloud.platform", "aws_lambda"}, {"faas.name", "f"}, {"aws.log.stream.names", R"(["s"])"}}));
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::lambda
