/*
 * Checks which settings Config accepts and the exact error text for those it refuses. The table
 * test starts from the defaults plus one include pattern, applies one case's change and calls
 * Build; the Manager is not started, so no tokens reach the callback. The other tests cover a null
 * callback, an unknown encoding and the feature gate that deletion depends on.
 */
#include "lumbra/fileconsumer/config.h"

#include <gtest/gtest.h>

#include <optional>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/fileconsumer/manager.h"

namespace quarnel::fileconsumer {
namespace {

// Drops the tokens and reports success. Build refuses a null callback, so the cases that should
// pass need a real one.
emit::Callback Nop() {
  return [](const Context&, std::span<const std::string_view>, const entry::Map&, int64_t, std::span<const int64_t>) {
    return Error();
  };
}

TEST(ConfigTest, ValidationAndBuildErrors) {
  metadata::RegisterGates();
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: builds
  };
  // Messages are compared whole, so rewording an error means changing its case here. The values 15
  // and 16 stand on both sides of kMinFingerprintSize: 15 is refused, 16 builds.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"no include", [](Config& c) { c.criteria.include.clear(); }, "'include' must be specified"},
      {"bad glob", [](Config& c) { c.criteria.include = {"/tmp/[a"}; }, "include: parse glob: syntax error in pattern"},
      {"fingerprint 15", [](Config& c) { c.fingerprint_size.bytes = 15; },
       "'fingerprint_size' must be at least 16 bytes"},
      {"fingerprint 16", [](Config& c) { c.fingerprint_size.bytes = 16; }, ""},
      {"max_log_size 0", [](Config& c) { c.max_log_size.bytes = 0; }, "'max_log_size' must be positive"},
      {"max_concurrent_files 0", [](Config& c) { c.max_concurrent_files = 0; },
       "'max_concurrent_files' must be positive"},
      {"max_batches -1", [](Config& c) { c.max_batches = -1; }, "'max_batches' must not be negative"},
      {"behavior Split", [](Config& c) { c.max_log_size_behavior = "Split"; },
       "'max_log_size_behavior' must be either 'split' or 'truncate'"},
      {"delete at end", [](Config& c) { c.delete_after_read = true; },
       "'delete_after_read' cannot be used with 'start_at: end'"},
      {"delete from beginning",
       [](Config& c) {
         // Both settings change together, because deletion with the default start position is the
         // error of the case before.
         c.delete_after_read = true;
         c.start_at = "beginning";
       },
       ""},
      {"on_truncate", [](Config& c) { c.on_truncate = "drop"; },
       "'on_truncate' must be one of: ignore, read_whole_file, read_new"},
      {"start_at middle", [](Config& c) { c.start_at = "middle"; },
       "invalid start_at location 'middle' (accepted: beginning, end)"},
      {"zip compression accepted", [](Config& c) { c.compression = "zip"; }, ""},
      {"nop with pattern",
       [](Config& c) {
         c.encoding = "nop";
         c.multiline.line_start_pattern = "^x";
       },
       "line_start_pattern should not be set when using nop encoding"},
  };
  for (const Case& tc : cases) {
    // Fresh defaults keep one case's change out of the next. The include pattern is set before the
    // change runs, so that "no include" can clear it.
    Config c = Config::NewDefault();
    c.criteria.include = {"/tmp/*.log"};
    tc.change(c);
    auto m = c.Build(component::TelemetrySettings{}, Nop());
    if (tc.want.empty()) {
      EXPECT_TRUE(m.ok()) << tc.name << ": " << (m.ok() ? "" : m.error().Message());
    } else {
      ASSERT_FALSE(m.ok()) << tc.name;
      EXPECT_EQ(m.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(ConfigTest, UnknownEncodingAndMissingCallback) {
  Config c = Config::NewDefault();
  c.criteria.include = {"/tmp/*.log"};
  // Validate takes no callback, so only Build can report a missing one.
  auto no_cb = c.Build(component::TelemetrySettings{}, nullptr);
  ASSERT_FALSE(no_cb.ok());
  EXPECT_EQ(no_cb.error().Message(), "must provide emit function");
  c.encoding = "no-such-charset";
  EXPECT_FALSE(c.Validate().ok());
}

TEST(ConfigTest, DeletionNeedsItsGate) {
  metadata::RegisterGates();
  Config c = Config::NewDefault();
  c.criteria.include = {"/tmp/*.log"};
  c.delete_after_read = true;
  c.start_at = "beginning";
  // Held in an optional so that reset() ends the override before the expectation, not at the end
  // of the test.
  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  scoped_gate.emplace("filelog.allowFileDeletion", false);
  Error err = c.Validate();
  scoped_gate.reset();
  EXPECT_EQ(err.Message(), "'delete_after_read' requires feature gate 'filelog.allowFileDeletion'");
}

}  // namespace
}  // namespace quarnel::fileconsumer
