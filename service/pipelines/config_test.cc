/*
 * Decodes small in-memory configurations and checks the results and the validation errors.
 * Decoding and validation are tested apart, since a section may decode well and still break a
 * rule. Calls that return an Error are tested as booleans: true means failure, so EXPECT_FALSE
 * asserts success. The last test switches feature gates on, as both section-wide checks depend on
 * them.
 */
#include "service/pipelines/config.h"

#include <gtest/gtest.h>

#include "featuregate/testing/gate.h"
#include "service/internal/metadata/metadata.h"

namespace quarnel::service::pipelines {
namespace {

using cfgmap::Value;

std::vector<std::string> Texts(const std::vector<component::ID>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

pipeline::ID P(std::string_view text) {
  pipeline::ID id;
  EXPECT_FALSE(id.UnmarshalText(text));
  return id;
}

TEST(PipelinesConfig, DecodesTheSection) {
  auto conf = cfgmap::Conf::NewFromStringMap(Value::Map{
      {"logs", Value::Map{{"receivers", Value::List{"file_log"}},
                          {"processors", Value::List{"memory_limiter", "batch"}},
                          {"exporters", Value::List{"otlp_http/main"}}}},
      {"traces/app", Value::Map{{"receivers", Value::List{"otlp"}}}},
  });
  Config cfg;
  ASSERT_FALSE(conf.Unmarshal(&cfg));
  ASSERT_EQ(cfg.size(), 2u);
  const PipelineConfig& logs = cfg.at(P("logs"));
  EXPECT_EQ(Texts(logs.receivers), std::vector<std::string>{"file_log"});
  EXPECT_EQ(Texts(logs.processors), (std::vector<std::string>{"memory_limiter", "batch"}));
  EXPECT_EQ(Texts(logs.exporters), std::vector<std::string>{"otlp_http/main"});
  // This pipeline would fail validation for want of an exporter, yet it decodes: Unmarshal does
  // not call Validate.
  const PipelineConfig& app = cfg.at(P("traces/app"));
  EXPECT_EQ(Texts(app.receivers), std::vector<std::string>{"otlp"});
  EXPECT_TRUE(app.processors.empty());
  EXPECT_TRUE(app.exporters.empty()) << "an absent list is empty";
}

TEST(PipelinesConfig, DecodingRejectsBadIDsAndUnknownKeys) {
  const std::vector<std::pair<std::string, Value::Map>> cases = {
      {"unknown signal", {{"spans", Value::Map{{"receivers", Value::List{"otlp"}}}}}},
      {"bad component id", {{"logs", Value::Map{{"receivers", Value::List{"9otlp"}}}}}},
      {"unknown key", {{"logs", Value::Map{{"receivers", Value::List{"otlp"}}, {"extra", Value::List{}}}}}},
  };
  // Each map has one defect in an otherwise decodable shape: a key that names no signal, a
  // component ID starting with a digit, or a field that PipelineConfig does not declare.
  for (const auto& [name, m] : cases) {
    Config cfg;
    EXPECT_TRUE(cfgmap::Conf::NewFromStringMap(m).Unmarshal(&cfg)) << name;
  }
}

TEST(PipelinesConfig, ValidatePipeline) {
  auto ids = [](std::vector<std::string> texts) {
    std::vector<component::ID> out;
    for (auto& t : texts) {
      component::ID id;
      EXPECT_FALSE(id.UnmarshalText(t));
      out.push_back(id);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> r, p, e;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"otlp"}, {"batch", "batch/2"}, {"otlp_http"}, ""},
      {{"otlp"}, {"batch", "batch"}, {"otlp_http"}, "references processor \"batch\" multiple times"},
      {{"otlp"}, {}, {}, "must have at least one exporter"},
      {{}, {}, {}, "must have at least one receiver"},
      {{"otlp", "otlp"}, {}, {"otlp_http", "otlp_http"}, ""},
  };
  // Receivers are checked before exporters, so three empty lists report only the receiver. The
  // repeat rule covers processors alone: "otlp" or "otlp_http" listed twice passes.
  for (const Case& c : cases) {
    PipelineConfig pc{ids(c.r), ids(c.p), ids(c.e)};
    EXPECT_EQ(pc.Validate().Message(), c.err);
  }
}

TEST(PipelinesConfig, ValidationWalkReachesEveryPipeline) {
  auto conf = cfgmap::Conf::NewFromStringMap(Value::Map{
      {"logs", Value::Map{{"receivers", Value::List{"file_log"}}}},
      {"traces", Value::Map{{"exporters", Value::List{"otlp_http"}}}},
      {"metrics", Value::Map{{"receivers", Value::List{"r"}}, {"exporters", Value::List{"e"}}}},
  });
  Config cfg;
  ASSERT_FALSE(conf.Unmarshal(&cfg));
  // The walk gathers failures from more than one pipeline into a single error, each text led by
  // its pipeline ID. The valid "metrics" entry must leave no trace in it.
  Error err = cfgmap::Validate(cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("logs: must have at least one exporter"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("traces: must have at least one receiver"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("metrics"), std::string::npos) << err.Message();
}

TEST(PipelinesConfig, ValidateSectionUnderGates) {
  {
    Config empty;
    EXPECT_EQ(empty.Validate().Message(), "service must have at least one pipeline");
    // The same empty section that failed above passes once this gate is on.
    featuregate::testing::ScopedGate allow(metadata::AllowNoPipelinesGate(), true);
    EXPECT_FALSE(empty.Validate());
  }
  Config profiles;
  // Empty lists are enough here, because Config::Validate looks only at whether there are entries
  // and at their signals, and leaves the lists to PipelineConfig::Validate.
  profiles[P("logs")] = {};
  profiles[P("profiles/x")] = {};
  EXPECT_EQ(profiles.Validate().Message(),
            "pipeline \"profiles/x\": profiling signal support is at alpha level, gated under the "
            "\"service.profilesSupport\" feature gate");
  featuregate::testing::ScopedGate on(metadata::ProfilesSupportGate(), true);
  EXPECT_FALSE(profiles.Validate());
}

}  // namespace
}  // namespace quarnel::service::pipelines
