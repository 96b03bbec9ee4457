/*
 * Tests the heroku detector against made-up environments, so the variables of the machine running
 * the tests play no part. From turns a map into the lookup a detector takes, and Of flattens the
 * detected resource into a map that can be compared whole, which also catches attributes that
 * should not be there. The cases cover attributes and log lines, the fail_on_missing_metadata
 * flag, and settings read from YAML.
 */
#include "processor/resourcedetectionprocessor/internal/heroku/heroku.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/testing/conf.h"
#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor::heroku {
namespace {

using Env = std::map<std::string, std::string>;
using Attrs = std::map<std::string, std::string>;

LookupEnv From(Env env) {
  // The map is moved into the closure, so the lookup stays valid after From returns. A name not in
  // the map is unset, whereas an empty value is returned as a set one.
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

Attrs Of(const internal::Detected& d) {
  Attrs out;
  // Returning true keeps Range going to the next attribute. Values are read as strings, which
  // suits this detector because it copies environment texts.
  d.resource->Attributes().Range([&](std::string_view k, tcommon::Value v) {
    out[std::string(k)] = std::string(v.Str());
    return true;
  });
  return out;
}

constexpr std::string_view kMissing = "Heroku metadata is missing. Please check metadata is enabled.";
constexpr std::string_view kPartial = "Partial Heroku metadata is missing. Please check metadata is supported.";

TEST(HerokuDetectorTest, ReadsTheDynoEnvironment) {
  struct Case {
    std::string name;
    Env env;
    Attrs want;
    std::string_view want_log;  // the one debug line, or empty for none
  };
  const std::vector<Case> cases = {
      {"full dyno",
       {{"HEROKU_DYNO_ID", "d-1"},
        {"HEROKU_APP_ID", "a-1"},
        {"HEROKU_APP_NAME", "shop"},
        {"HEROKU_RELEASE_CREATED_AT", "2015-04-02T18:00:42Z"},
        {"HEROKU_RELEASE_VERSION", "v42"},
        {"HEROKU_SLUG_COMMIT", "2c3a0b24069af49b3de35b8e8c26765c1dba9ff0"}},
       {{"service.instance.id", "d-1"},
        {"heroku.app.id", "a-1"},
        {"cloud.provider", "heroku"},
        {"service.name", "shop"},
        {"heroku.release.creation_timestamp", "2015-04-02T18:00:42Z"},
        {"service.version", "v42"},
        {"heroku.release.commit", "2c3a0b24069af49b3de35b8e8c26765c1dba9ff0"}},
       ""},
      {"dyno only", {{"HEROKU_DYNO_ID", "d-1"}}, {{"service.instance.id", "d-1"}}, ""},
      {"app only", {{"HEROKU_APP_ID", "a-1"}}, {{"heroku.app.id", "a-1"}, {"cloud.provider", "heroku"}}, kPartial},
      {"neither, name set", {{"HEROKU_APP_NAME", "shop"}}, {{"service.name", "shop"}}, kMissing},
      {"empty app id counts as set",
       {{"HEROKU_APP_ID", ""}},
       {{"heroku.app.id", ""}, {"cloud.provider", "heroku"}},
       kPartial},
  };
  // Each case gets its own observer and detector, so log lines and attributes cannot carry over
  // from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<ObserverCore>();
    // The flag is off here, so the case with neither id still succeeds and reports the gap through
    // its log line.
    auto d = NewDetectorWithEnv(Logger(core), Config{}, false, From(c.env));
    Result<internal::Detected> got = d->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Of(*got), c.want);
    EXPECT_EQ(got->schema_url, kSchemaURL);
    std::vector<ObserverCore::Logged> logged = core->All();
    if (c.want_log.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      // The count is asserted first because the checks below index the first entry.
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].entry.message, c.want_log);
      EXPECT_EQ(logged[0].entry.level, Level::Debug);
    }
  }
}

TEST(HerokuDetectorTest, MissingMetadataUnderTheFlag) {
  // HEROKU_APP_NAME is set on purpose: a variable other than the two ids does not satisfy the
  // flag.
  auto d = NewDetectorWithEnv(Logger::Nop(), Config{}, true, From({{"HEROKU_APP_NAME", "shop"}}));
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "heroku metadata unavailable: HEROKU_DYNO_ID and HEROKU_APP_ID env vars not set");
  // One of the two is enough under the flag.
  auto dyno = NewDetectorWithEnv(Logger::Nop(), Config{}, true, From({{"HEROKU_DYNO_ID", "d"}}));
  EXPECT_TRUE(dyno->Detect(Context::Background()).ok());
}

TEST(HerokuDetectorTest, SettingsChooseTheAttributes) {
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
heroku:
  resource_attributes:
    service.version: {enabled: false}
    heroku.dyno.id: {enabled: false}
)");
  // Goes through the processor's whole configuration rather than a Config built by hand, so the
  // key names and the section lookup are tested too.
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  // Kept in a named variable because cfg points into it and is used further down. The pointer form
  // of any_cast gives null on another type instead of throwing, which the assertion then reports.
  const std::any section = pc.detector_config.GetConfigFromType("heroku");
  const Config* cfg = std::any_cast<Config>(&section);
  ASSERT_NE(cfg, nullptr);
  const Env env = {{"HEROKU_DYNO_ID", "d-1"}, {"HEROKU_RELEASE_VERSION", "v1"}};
  Result<internal::Detected> off = NewDetectorWithEnv(Logger::Nop(), *cfg, false, From(env))
                                       ->Detect(Context::Background());
  ASSERT_TRUE(off.ok());
  // HEROKU_RELEASE_VERSION is set in env, so the missing service.version is the work of the
  // setting alone.
  EXPECT_EQ(Of(*off), (Attrs{{"service.instance.id", "d-1"}}));
  // heroku.dyno.id is never written, whatever its setting.
  Config on;
  // The same environment under default settings brings service.version back, which shows that the
  // first result was not due to the input.
  Result<internal::Detected> all = NewDetectorWithEnv(Logger::Nop(), on, false, From(env))
                                       ->Detect(Context::Background());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Of(*all), (Attrs{{"service.instance.id", "d-1"}, {"service.version", "v1"}}));
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::heroku
