/*
 * Writes environment files into a temporary directory and checks what the detector makes of them.
 * BeanstalkFixture supplies the path and a Config that points to it, and BeanstalkGates sets the
 * gate pair around creation and detection. The tests cover the attribute names chosen by the
 * gates, the refused gate pair, missing, malformed and oversized files, and a section decoded from
 * YAML through the whole processor configuration.
 */
#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/elasticbeanstalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "cfgmap/testing/conf.h"
#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "internal/base/testing/tempdir.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {
namespace {

using BeanstalkAttrs = std::map<std::string, std::string>;

// The "noise" member, an array, shows that unknown members are passed over whatever their type.
constexpr std::string_view kFullFile =
    R"({"deployment_id":23,"environment_name":"BETA","version_label":"v1.2.3","noise":[1,2]})";

// Sets both gates for the life of one test step.
struct BeanstalkGates {
  // Calling the two gate functions here also registers the gates, if nothing has done so before.
  BeanstalkGates(bool v1, bool dont_v0)
      : v1_gate(EmitV1DeploymentConventionsGate(), v1), dont_v0_gate(DontEmitV0DeploymentConventionsGate(), dont_v0) {}
  featuregate::testing::ScopedGate v1_gate;
  featuregate::testing::ScopedGate dont_v0_gate;
};

// dir has to be declared before path, whose initialiser uses it. Until Write is called the file
// does not exist, which FileFailures uses as its first case.
struct BeanstalkFixture {
  fstest::TempDir dir;
  std::string path = dir.Join("environment.conf");
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and a
  // detector can read it straight after.
  void Write(std::string_view content) const { std::ofstream(path, std::ios::binary) << content; }
  Config Cfg() const {
    Config c;
    c.environment_file = path;
    return c;
  }
};

TEST(ElasticBeanstalkDetectorTest, GatesChooseTheDeploymentAttributes) {
  struct Case {
    std::string name;
    bool v1, dont_v0;
    std::string_view file;
    BeanstalkAttrs want;
  };
  const BeanstalkAttrs always = {{"cloud.platform", "aws_elastic_beanstalk"}, {"cloud.provider", "aws"}};
  // Takes its argument by value and adds the two attributes that are set whatever the gates and
  // the file say.
  auto with = [&](BeanstalkAttrs more) {
    more.insert(always.begin(), always.end());
    return more;
  };
  // With "{}" the attributes are still set, to empty text and "0". The last case joins three
  // rules: names match in any case, -4 is a valid id, and a null member counts as absent.
  const std::vector<Case> cases = {
      {"defaults: older names", false, false, kFullFile,
       with({{"deployment.environment", "BETA"}, {"service.instance.id", "23"}, {"service.version", "v1.2.3"}})},
      {"both generations", true, false, kFullFile,
       with({{"deployment.environment", "BETA"},
             {"deployment.environment.name", "BETA"},
             {"service.instance.id", "23"},
             {"deployment.id", "23"},
             {"service.version", "v1.2.3"}})},
      {"newer names only", true, true, kFullFile,
       with({{"deployment.environment.name", "BETA"}, {"deployment.id", "23"}, {"service.version", "v1.2.3"}})},
      {"empty object", false, false, "{}",
       with({{"deployment.environment", ""}, {"service.instance.id", "0"}, {"service.version", ""}})},
      {"member names in another case", false, false,
       R"({"DEPLOYMENT_ID":-4,"Environment_Name":"prod","version_label":null})",
       with({{"deployment.environment", "prod"}, {"service.instance.id", "-4"}, {"service.version", ""}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to live until the end of the round, since creation checks the gates and Detect reads
    // them again.
    BeanstalkGates gates(c.v1, c.dont_v0);
    BeanstalkFixture fx;
    fx.Write(c.file);
    Result<std::shared_ptr<internal::Detector>> d = NewDetectorWithConfig(Logger::Nop(), fx.Cfg(), false);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    Result<internal::Detected> got = (*d)->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(internal::detectortest::Attrs(*got->resource), c.want);
    EXPECT_EQ(got->schema_url, internal::kSchemaURL);
  }
}

TEST(ElasticBeanstalkDetectorTest, DroppingTheOlderNamesNeedsTheNewer) {
  BeanstalkGates gates(false, true);
  // The default path is harmless here, as creation does not open the file and no detection
  // follows.
  Result<std::shared_ptr<internal::Detector>> d = NewDetectorWithConfig(Logger::Nop(), Config{}, false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(),
            "processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions requires "
            "processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions to be enabled");
}

TEST(ElasticBeanstalkDetectorTest, FileFailures) {
  // No file: missing metadata.
  {
    BeanstalkFixture fx;
    internal::detectortest::Logs logs;
    // The temporary result keeps the detector alive until the end of the full expression, so
    // Detect may be called on it directly.
    Result<internal::Detected> quiet = (*NewDetectorWithConfig(logs.logger, fx.Cfg(), false))
                                           ->Detect(Context::Background());
    ASSERT_TRUE(quiet.ok());
    EXPECT_TRUE(internal::IsEmptyResource(*quiet->resource));
    EXPECT_EQ(
        logs.Count("Elastic Beanstalk detector: configuration file unavailable or not running on Elastic Beanstalk"),
        1);
    // Same missing file, but with the flag the debug line's case becomes an error.
    Result<internal::Detected> strict = (*NewDetectorWithConfig(Logger::Nop(), fx.Cfg(), true))
                                            ->Detect(Context::Background());
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().Message(), "elastic_beanstalk metadata unavailable");
  }
  // A file that does not decode, or cannot be read, fails without the flag.
  struct Case {
    std::string name;
    std::string content;
    std::string want_prefix;
  };
  // "truncated" has an empty prefix, so only the failure itself is checked and not the parser's
  // wording. "huge" is 2 MiB of blanks, twice the limit; its prefix shows that it fails while
  // being read, before any decoding.
  const std::vector<Case> cases = {
      {"deployment id as text", R"({"deployment_id":"23"})", "json: cannot unmarshal member \"deployment_id\""},
      {"fractional deployment id", R"({"deployment_id":2.5})", "json: cannot unmarshal"},
      {"truncated", R"({"environment_name":"BE)", ""},
      {"not an object", "[1]", "json: the document is not an object"},
      {"huge", std::string(size_t{1} << 21, ' '), "elasticbeanstalk: environment_file \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeanstalkFixture fx;
    fx.Write(c.content);
    // The flag is off, so these errors do not depend on it.
    Result<internal::Detected> got = (*NewDetectorWithConfig(Logger::Nop(), fx.Cfg(), false))
                                         ->Detect(Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
  // A directory does exist, so it must not pass for a missing file and end up as a quiet, empty
  // result.
  BeanstalkFixture dir_fx;
  Config dir_cfg = dir_fx.Cfg();
  dir_cfg.environment_file = dir_fx.dir.Path();
  Result<internal::Detected> dir = (*NewDetectorWithConfig(Logger::Nop(), dir_cfg, false))
                                       ->Detect(Context::Background());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(),
            "elasticbeanstalk: environment_file " + Quote(dir_fx.dir.Path()) + " is a directory, not a regular file");
}

TEST(ElasticBeanstalkDetectorTest, DisabledOlderIdLeavesTheNewer) {
  // Both generations are on, so the id 23 goes to service.instance.id and deployment.id alike, and
  // switching off the first must not affect the second.
  BeanstalkGates gates(true, false);
  BeanstalkFixture fx;
  fx.Write(kFullFile);
  Config cfg = fx.Cfg();
  cfg.resource_attributes.service_instance_id.enabled = false;
  Result<internal::Detected> got = (*NewDetectorWithConfig(Logger::Nop(), cfg, false))->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  BeanstalkAttrs attrs = internal::detectortest::Attrs(*got->resource);
  EXPECT_EQ(attrs.count("service.instance.id"), 0u);
  EXPECT_EQ(attrs["deployment.id"], "23");
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {
namespace {

// The detector named elastic_beanstalk reads the section elasticbeanstalk.
TEST(ElasticBeanstalkDetectorTest, SectionWithoutUnderscore) {
  BeanstalkFixture fx;
  fx.Write(kFullFile);
  // Starts from the processor's own defaults, so the YAML passes through the same decoding as a
  // user's file.
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(
      "elasticbeanstalk:\n  environment_file: " + fx.path +
      "\n  resource_attributes:\n    service.version: {enabled: false}\n");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  // Looked up by the detector's type, elastic_beanstalk, although the YAML key has no underscore.
  const std::any section = pc.detector_config.GetConfigFromType(std::string(kTypeStr));
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
  // section type fails at the next check.
  const Config* cfg = std::any_cast<Config>(&section);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->environment_file, fx.path);
  EXPECT_EQ(Config{}.environment_file, kDefaultEnvironmentFile);
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(component::CreateSettings{}, section, false);
  ASSERT_TRUE(d.ok());
  Result<internal::Detected> got = (*d)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // No gates are set here, so the older names appear; service.version is missing because the YAML
  // switched it off, and the other attributes kept their defaults.
  EXPECT_EQ(internal::detectortest::Attrs(*got->resource), (BeanstalkAttrs{{"cloud.platform", "aws_elastic_beanstalk"},
                                                                           {"cloud.provider", "aws"},
                                                                           {"deployment.environment", "BETA"},
                                                                           {"service.instance.id", "23"}}));
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk
