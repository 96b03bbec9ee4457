// The process metrics' twins: reconciliation when a builder is made, the
// record fan-out under the two gates, the gates and validation texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "featuregate/registry.h"
#include "internal/base/log.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::processscraper::metadata {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

// One timestamp for every point, so the points in these tests differ only in value and attributes.
const tcommon::Timestamp kTs(1000);

// Sets the two gates for one test and switches them off after it.
class ProcessTwins : public ::testing::Test {
 protected:
  // Runs before each test in the same process, so RegisterGates has to bear being called again.
  void SetUp() override { RegisterGates(); }
  // The registry is global and outlives the fixture: a gate left on would leak into the next test,
  // and several tests count on starting with both off.
  void TearDown() override { Gates(false, false); }
  // Set yields something that tests true on failure, hence ASSERT_FALSE. Call this before Make,
  // because reconciliation reads the v1 gate while the builder is being made.
  static void Gates(bool v0, bool v1) {
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(kDontEmitV0SystemConventionsGateID, v0));
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(kEmitV1SystemConventionsGateID, v1));
  }
  // The logger writes to core_ as it is at this moment, so a test that wants a fresh list of
  // warnings replaces core_ first. cfg is taken as const and can serve for several builders; the
  // reconciled flags are read from the builder's Config().
  MetricsBuilder Make(const MetricsBuilderConfig& cfg) {
    scraper::Settings set;
    set.telemetry.logger = Logger(core_);
    return MetricsBuilder(cfg, set);
  }
  // Keeps the messages in logging order and drops their fields; a test that needs the fields reads
  // core_->All() itself.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const ObserverCore::Logged& l : core_->All()) out.push_back(l.entry.message);
    return out;
  }
  // One process's values, as the scraper records them.
  static void RecordProcess(MetricsBuilder& mb) {
    // One call carries both the legacy and the new attribute value, so the same recording can feed
    // either metric of the pair, depending on config and gates.
    mb.RecordProcessCPUTimeDataPoint(kTs, 1.5, AttributeState::kUser, AttributeCPUMode::kUser);
    mb.RecordProcessDiskIODataPoint(kTs, 10, AttributeDirection::kRead, AttributeDiskIODirection::kRead);
    mb.RecordProcessMemoryUsageDataPoint(kTs, 100);
    mb.RecordProcessMemoryVirtualDataPoint(kTs, 200);
    // Threads and disk operations are missing from the default names, so these two calls show up
    // only in tests that enable the metrics.
    mb.RecordProcessThreadsDataPoint(kTs, 3);
    mb.RecordProcessDiskOperationsDataPoint(kTs, 4, AttributeDirection::kWrite);
  }
  // The one CPU time point of md and its two attributes.
  static void ExpectOneCPUTime(const tmetric::Metrics& md, std::string_view cpu_mode, std::string_view state) {
    tmetric::NumberDataPointSlice cpu = Points(md, "process.cpu.time");
    ASSERT_EQ(cpu.Len(), 1);
    EXPECT_EQ(Attr(cpu.At(0), "cpu.mode"), cpu_mode);
    EXPECT_EQ(Attr(cpu.At(0), "state"), state);
  }
  std::shared_ptr<ObserverCore> core_ = std::make_shared<ObserverCore>();
};

TEST_F(ProcessTwins, DefaultsUnderEachGateSetting) {
  const std::string cpu_warning =
      "[WARNING] Legacy metric `process.cpu.time` disabled: same emitted name as `process.cpu.time@v1` with "
      "different attributes; only latest will be emitted with combined attributes";
  const std::string disk_warning =
      "[WARNING] Legacy metric `process.disk.io` disabled: same emitted name as `process.disk.io@v1` with "
      "different attributes; only latest will be emitted with combined attributes";
  struct Case {
    bool v0, v1;
    std::vector<std::string> names;
    // Empty when no CPU time point is expected; the loop then skips the point checks.
    std::string cpu_mode, state;  // of the CPU time point
    std::vector<std::string> warnings;
  };
  // The gates act separately. With v1 alone the twin's point still carries the legacy state next
  // to cpu.mode; adding v0 drops state. With v0 alone both twinned metrics vanish, since the
  // legacy ones are stopped and the twins are off. The memory metrics appear in all four cases.
  const Case cases[] = {
      {false,
       false,
       {"process.cpu.time", "process.disk.io", "process.memory.usage", "process.memory.virtual"},
       "<none>",
       "user",
       {}},
      {true, false, {"process.memory.usage", "process.memory.virtual"}, "", "", {}},
      {false,
       true,
       {"process.cpu.time", "process.disk.io", "process.memory.usage", "process.memory.virtual"},
       "user",
       "user",
       {cpu_warning, disk_warning}},
      {true,
       true,
       {"process.cpu.time", "process.disk.io", "process.memory.usage", "process.memory.virtual"},
       "user",
       "<none>",
       {cpu_warning, disk_warning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v0 " << c.v0 << " v1 " << c.v1);
    // Without a new core, the warnings of the third case would still be there in the fourth and
    // its list would come out twice as long.
    core_ = std::make_shared<ObserverCore>();
    Gates(c.v0, c.v1);
    MetricsBuilder mb = Make(NewDefaultMetricsBuilderConfig());
    RecordProcess(mb);
    tmetric::Metrics md = mb.Emit();
    EXPECT_EQ(MetricNames(md), c.names);
    EXPECT_EQ(Warnings(), c.warnings);
    if (c.cpu_mode.empty()) continue;
    ExpectOneCPUTime(md, c.cpu_mode, c.state);
    tmetric::NumberDataPointSlice disk = Points(md, "process.disk.io");
    ASSERT_EQ(disk.Len(), 1);
    // The v1 gate decides whether the new attribute is there, the v0 gate whether the old one is
    // gone. The case with v0 alone never gets here, as it has no disk point.
    EXPECT_EQ(Attr(disk.At(0), "disk.io.direction"), c.v1 ? "read" : "<none>");
    EXPECT_EQ(Attr(disk.At(0), "direction"), c.v0 ? "<none>" : "read");
  }
}

TEST_F(ProcessTwins, ATwinEnabledWithoutTheV1GateIsSwitchedOffWithAWarning) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfg.metrics.process_cpu_time_v1.enabled = true;
  cfg.metrics.process_cpu_time_v1.enabled_set_by_user = true;
  // Left without the user flag, unlike CPU time above, to show that both are switched off alike.
  // The warnings follow the order of the reconciliation table, so CPU time comes before threads.
  cfg.metrics.process_thread_count_v1.enabled = true;
  MetricsBuilder mb = Make(cfg);
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "[WARNING] metric `process.cpu.time@v1` requires feature gate "
                            "`scraper.process.EmitV1SystemConventions` to be enabled, metric has been disabled",
                            "[WARNING] metric `process.thread.count@v1` requires feature gate "
                            "`scraper.process.EmitV1SystemConventions` to be enabled, metric has been disabled"}));
  // Looks at the builder's config, because the cfg passed in still says true.
  EXPECT_FALSE(mb.Config().metrics.process_cpu_time_v1.enabled);
  RecordProcess(mb);
  tmetric::Metrics md = mb.Emit();
  ExpectOneCPUTime(md, "<none>", "user");
}

TEST_F(ProcessTwins, TheUsersExplicitOffKeepsTheTwinOffUnderTheV1Gate) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfg.metrics.process_cpu_time_v1.enabled = false;
  // This flag is what matters: with it unset, the enabled legacy metric would switch the twin on
  // and then be disabled itself.
  cfg.metrics.process_cpu_time_v1.enabled_set_by_user = true;
  // With the legacy metric off and its twin not set, nothing enables the disk twin, so no disk
  // warning spoils the empty list expected below.
  cfg.metrics.process_disk_io.enabled = false;
  Gates(false, true);
  MetricsBuilder mb = Make(cfg);
  EXPECT_TRUE(Warnings().empty());
  RecordProcess(mb);
  tmetric::Metrics md = mb.Emit();
  // The twin is off, so the legacy metric isn't replaced and its point carries state alone, even
  // under the v1 gate.
  ExpectOneCPUTime(md, "<none>", "user");
  // Nothing at all with the V0 gate on too.
  Gates(true, true);
  // Reuses cfg as first written. CPU time now has no way out: the v0 gate stops the legacy metric
  // and the user's setting keeps the twin off.
  MetricsBuilder both = Make(cfg);
  RecordProcess(both);
  EXPECT_EQ(MetricNames(both.Emit()), (std::vector<std::string>{"process.memory.usage", "process.memory.virtual"}));
}

TEST_F(ProcessTwins, BothCPUTimeHoldersSetByTheUserStillLeaveOnlyTheTwin) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  // Reconciliation consults only the twin's user flag, so this one can't save the legacy metric.
  cfg.metrics.process_cpu_time.enabled_set_by_user = true;
  cfg.metrics.process_cpu_time_v1.enabled = true;
  cfg.metrics.process_cpu_time_v1.enabled_set_by_user = true;
  Gates(false, true);
  MetricsBuilder mb = Make(cfg);
  EXPECT_FALSE(mb.Config().metrics.process_cpu_time.enabled);
  std::vector<ObserverCore::Logged> warned = core_->All();
  // Guards the indexing that follows. Entry 0 is the CPU time warning, because that pair is
  // reconciled before disk I/O and context switches are off by default; the Find results are
  // likewise checked for null before use.
  ASSERT_FALSE(warned.empty());
  ASSERT_NE(warned[0].Find("legacy_attributes"), nullptr);
  ASSERT_NE(warned[0].Find("latest_attributes"), nullptr);
  EXPECT_EQ(warned[0].Find("latest_attributes")->AsList().at(0).AsString(), "cpu.mode");
  EXPECT_EQ(warned[0].Find("legacy_attributes")->AsList().at(0).AsString(), "state");
  RecordProcess(mb);
  tmetric::Metrics md = mb.Emit();
  tmetric::NumberDataPointSlice cpu = Points(md, "process.cpu.time");
  ASSERT_EQ(cpu.Len(), 1);
  EXPECT_EQ(Attr(cpu.At(0), "cpu.mode"), "user");
}

TEST_F(ProcessTwins, NewNamePairsKeepBothHoldersUnderTheV1Gate) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  // Only the legacy metric is enabled here; reconciliation adds process.thread.count because the
  // v1 gate is on and the user hasn't set the twin.
  cfg.metrics.process_threads.enabled = true;
  Gates(false, true);
  MetricsBuilder mb = Make(cfg);
  RecordProcess(mb);
  tmetric::Metrics md = mb.Emit();
  // A single recorded value of 3 reaches both metrics. Their names differ, so the legacy one isn't
  // disabled by reconciliation.
  EXPECT_EQ(Points(md, "process.threads").At(0).IntValue(), 3);
  EXPECT_EQ(Points(md, "process.thread.count").At(0).IntValue(), 3);
  Gates(true, true);
  MetricsBuilder v0 = Make(cfg);
  RecordProcess(v0);
  std::vector<std::string> names = MetricNames(v0.Emit());
  // The legacy metric is still enabled in the config; it is the v0 gate that keeps it out of the
  // output.
  EXPECT_EQ(std::count(names.begin(), names.end(), "process.threads"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "process.thread.count"), 1);
}

TEST_F(ProcessTwins, OnlyTheV0GateStopsTheTwinnedLegacyMetricsAlone) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfg.metrics.process_threads.enabled = true;
  // Disk operations have no twin, so the v0 gate leaves them alone, while threads, CPU time and
  // disk I/O drop out.
  cfg.metrics.process_disk_operations.enabled = true;
  Gates(true, false);
  MetricsBuilder mb = Make(cfg);
  EXPECT_TRUE(Warnings().empty());
  RecordProcess(mb);
  // Names are compared in order. Disk operations are recorded last yet expected first, so the list
  // doesn't follow the order of recording.
  EXPECT_EQ(MetricNames(mb.Emit()),
            (std::vector<std::string>{"process.disk.operations", "process.memory.usage", "process.memory.virtual"}));
}

TEST_F(ProcessTwins, PagingFaultsTwinMergesOnceTheLegacyAttributeIsGone) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfg.metrics.process_paging_faults.enabled = true;
  // Takes the new attribute off the twin, leaving the legacy one as the only thing that can tell
  // its points apart. Reconciliation compares its own fixed lists, so the legacy metric is still
  // replaced by the twin.
  cfg.metrics.process_paging_faults_v1.attributes = {};
  for (bool v0 : {false, true}) {
    SCOPED_TRACE(v0);
    Gates(v0, true);
    MetricsBuilder mb = Make(cfg);
    mb.RecordProcessPagingFaultsDataPoint(kTs, 2, AttributePagingFaultType::kMajor,
                                          AttributeSystemPagingFaultType::kMajor);
    mb.RecordProcessPagingFaultsDataPoint(kTs, 5, AttributePagingFaultType::kMinor,
                                          AttributeSystemPagingFaultType::kMinor);
    tmetric::Metrics md = mb.Emit();
    tmetric::NumberDataPointSlice dps = Points(md, "process.paging.faults");
    // With v0 off, type is still written and keeps major (2) and minor (5) as two points. With v0
    // on no attribute is left, so the two become one point of 2 + 5 = 7.
    if (!v0) {
      ASSERT_EQ(dps.Len(), 2);
      EXPECT_EQ(Attr(dps.At(0), "type"), "major");
      EXPECT_EQ(Attr(dps.At(0), "system.paging.fault.type"), "<none>");
      EXPECT_EQ(dps.At(1).IntValue(), 5);
    } else {
      ASSERT_EQ(dps.Len(), 1);
      EXPECT_EQ(dps.At(0).IntValue(), 7);
      EXPECT_EQ(dps.At(0).Attributes().Len(), 0);
    }
  }
}

TEST_F(ProcessTwins, AnEnabledOnlyTwinNeverMergesWhereItsLegacyMetricDoes) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfg.metrics.process_context_switches.enabled = true;
  cfg.metrics.process_context_switches_v1.enabled = true;
  cfg.metrics.process_context_switches_v1.enabled_set_by_user = true;
  // The legacy holder alone, then the twin alone (it replaces the legacy one).
  MetricsBuilder legacy = Make(cfg);
  // The first builder was made with both gates off, so its twin was switched off. This gate must
  // go on before the second is made, where the legacy metric gives way instead.
  Gates(false, true);
  MetricsBuilder twin = Make(cfg);
  for (MetricsBuilder* mb : {&legacy, &twin}) {
    const bool is_twin = mb == &twin;
    // Puts back the gates each builder was made under before recording into it.
    Gates(false, is_twin);
    // Records the same value and attributes twice: the legacy metric sums them into one point of 4
    // + 4 = 8, the twin keeps two points of 4.
    for (int i = 0; i < 2; ++i) {
      mb->RecordProcessContextSwitchesDataPoint(kTs, 4, AttributeContextSwitchType::kVoluntary,
                                                AttributeProcessContextSwitchType::kVoluntary);
    }
    tmetric::Metrics md = mb->Emit();
    tmetric::Metric m = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
    // The pair shares one emitted name, so the unit is what tells which of the two produced the
    // metric.
    EXPECT_EQ(m.Unit(), is_twin ? "{context_switch}" : "{count}");
    tmetric::NumberDataPointSlice dps = m.Sum().DataPoints();
    ASSERT_EQ(dps.Len(), is_twin ? 2 : 1);
    EXPECT_EQ(dps.At(0).IntValue(), is_twin ? 4 : 8);
    EXPECT_EQ(Attr(dps.At(0), "type"), "voluntary");
    EXPECT_EQ(Attr(dps.At(0), "process.context_switch.type"), is_twin ? "voluntary" : "<none>");
  }
}

TEST_F(ProcessTwins, AValueOutsideTheEnumerationIsAnEmptyText) {
  // The zero value is no named mode, so it gives an empty text just like 4, which lies outside the
  // enumeration.
  EXPECT_EQ(String(AttributeCPUMode{}), "");
  EXPECT_EQ(String(static_cast<AttributeCPUMode>(4)), "");
  EXPECT_EQ(String(AttributeCPUMode::kIowait), "iowait");
  EXPECT_EQ(String(AttributeState::kWait), "wait");
  Gates(false, true);
  MetricsBuilder mb = Make(NewDefaultMetricsBuilderConfig());
  mb.RecordProcessCPUTimeDataPoint(kTs, 1, static_cast<AttributeState>(9), AttributeCPUMode{});
  tmetric::Metrics md = mb.Emit();
  ExpectOneCPUTime(md, "", "");
}

TEST_F(ProcessTwins, ValidationTexts) {
  MetricsConfig c = DefaultMetricsConfig();
  c.process_cpu_time.attributes = {"mode"};
  EXPECT_EQ(c.process_cpu_time.Validate().Message(),
            "metric process.cpu.time doesn't have an attribute mode, valid attributes: [state]");
  // The legacy metric emits its attribute as type, but the twin's config accepts only the twin's
  // own attribute id.
  c.process_paging_faults_v1.attributes = {"type"};
  EXPECT_EQ(c.process_paging_faults_v1.Validate().Message(),
            "metric process.paging.faults@v1 doesn't have an attribute type, valid attributes: "
            "[system.paging.fault.type]");
  c.process_cpu_utilization.aggregation_strategy = "median";
  EXPECT_EQ(c.process_cpu_utilization.Validate().Message(),
            "invalid aggregation strategy \"median\", valid strategies: [sum, avg, min, max]");
  // Asks for a fresh default config, since the strategy in c has just been overwritten.
  EXPECT_EQ(DefaultMetricsConfig().process_cpu_utilization.aggregation_strategy, "avg");
}

TEST_F(ProcessTwins, GatesAreRegisteredOffWithTheirTexts) {
  // Counts the matches, because the checks inside the callback would pass silently if a gate
  // weren't registered at all.
  int seen = 0;
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    if (g.ID() == "scraper.process.DontEmitV0SystemConventions") {
      ++seen;
      EXPECT_EQ(g.Description(), "When enabled, semconv legacy attributes are disabled.");
    } else if (g.ID() == "scraper.process.EmitV1SystemConventions") {
      ++seen;
      EXPECT_EQ(g.Description(), "When enabled, semconv stable attributes are enabled.");
    } else {
      // The registry is shared by the whole process, so gates with other IDs are passed over.
      return;
    }
    EXPECT_EQ(g.GetStage(), featuregate::Stage::Alpha);
    EXPECT_EQ(g.FromVersion(), "v0.158.0");
    // Holds whatever the order of the tests, as TearDown switches both gates off after each one.
    EXPECT_FALSE(g.IsEnabled());
  });
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace quarnel::processscraper::metadata
