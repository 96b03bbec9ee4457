#include "featuregate/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::featuregate {
namespace {

// Parses args (without the program name) as app's command line.
void Parse(CLI::App& app, std::vector<std::string> args) {
  args.insert(args.begin(), "agent");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  app.parse(static_cast<int>(argv.size()), argv.data());
}

class FeatureGatesFlagTest : public testing::Test {
 protected:
  void SetUp() override { RegisterFlags(reg_, app_); }

  // The text of the error that parsing args fails with; "" on success.
  std::string ParseError(std::vector<std::string> args) {
    try {
      Parse(app_, std::move(args));
    } catch (const CLI::ValidationError& e) {
      return e.what();
    }
    return "";
  }

  Registry reg_;
  Gate& a_ = reg_.MustRegister("a", Stage::Alpha);
  Gate& b_ = reg_.MustRegister("b", Stage::Beta);
  Gate& c_ = reg_.MustRegister("c.d", Stage::Alpha);
  CLI::App app_{"agent"};
};

TEST_F(FeatureGatesFlagTest, AppliesValueToRegistry) {
  EXPECT_EQ(ParseError({"--feature-gates=a,-b"}), "");
  EXPECT_TRUE(a_.IsEnabled());
  EXPECT_FALSE(b_.IsEnabled());
  EXPECT_FALSE(c_.IsEnabled());
}

TEST_F(FeatureGatesFlagTest, OccurrencesApplyInOrderLastWins) {
  std::vector<std::string> rest;
  app_.add_option("rest", rest);
  // Separate-argument form too; a value starting with "-" is still a value,
  // and the flag takes exactly one argument per occurrence.
  EXPECT_EQ(ParseError({"--feature-gates=+c.d,a", "x", "--feature-gates", "-c.d", "--feature-gates", "", "y"}), "");
  EXPECT_FALSE(c_.IsEnabled());
  EXPECT_TRUE(a_.IsEnabled());
  EXPECT_TRUE(b_.IsEnabled());
  EXPECT_EQ(rest, (std::vector<std::string>{"x", "y"}));
}

TEST_F(FeatureGatesFlagTest, BadValueFailsTheCommandLine) {
  EXPECT_EQ(ParseError({"--feature-gates=a,nope"}),
            "--feature-gates: no such feature gate \"nope\". valid gates: [a b c.d]");
  EXPECT_TRUE(a_.IsEnabled());  // the good item still applied

  EXPECT_EQ(ParseError({"--feature-gates=-b,,x"}),
            "--feature-gates: empty feature gate identifier at index 1; "
            "no such feature gate \"x\". valid gates: [a b c.d]");
  EXPECT_FALSE(b_.IsEnabled());
}

TEST_F(FeatureGatesFlagTest, UsageText) {
  const std::string help = app_.help();
  EXPECT_NE(help.find("--feature-gates"), std::string::npos) << help;
  const CLI::Option* opt = app_.get_option("--feature-gates");
  EXPECT_EQ(opt->get_description(),
            "Comma-delimited list of feature gate identifiers. Prefix with '-' to disable the feature. '+' or no "
            "prefix will enable the feature.");
}

}  // namespace
}  // namespace quarnel::featuregate
