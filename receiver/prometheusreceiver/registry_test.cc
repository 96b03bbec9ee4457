/*
 * Checks the text Gather returns for collectors that hand back fixed families, registered directly
 * or through a Registerer. The tests cover merging, order and escaping, removal by id, and summary
 * suffixes. Two of them compare the whole text, so a change in spacing or label order fails them.
 */
#include "receiver/prometheusreceiver/registry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarnel::prometheusreceiver {
namespace {

TEST(Registry, GatherMergesSortsAndEscapes) {
  auto reg = std::make_shared<Registry>();
  Registerer labelled(reg, {{"receiver", "prometheus/scrape1"}});
  labelled.Register([] {
    return std::vector<RegistryFamily>{
        {.name = "b_total", .help = "Line\\one\ntwo", .type = "counter", .samples = {{{{"k", "a\"b\\c\nd"}}, 2.5}}},
        {.name = "empty", .help = "never shown"}};
  });
  reg->Register([] {
    return std::vector<RegistryFamily>{{.name = "b_total", .help = "other", .type = "counter", .samples = {{{}, 1}}},
                                       {.name = "a", .help = "A.", .samples = {{{}, std::nan("")}}}};
  });
  // b_total keeps the help of the first collector (id 1), whose 2.5 also comes before the second's
  // 1. The family without samples leaves no header either.
  EXPECT_EQ(reg->Gather(),
            "# HELP a A.\n# TYPE a gauge\na NaN\n"
            "# HELP b_total Line\\\\one\\ntwo\n# TYPE b_total counter\n"
            "b_total{k=\"a\\\"b\\\\c\\nd\",receiver=\"prometheus/scrape1\"} 2.5\nb_total 1\n");
}

TEST(Registry, UnregisterRemovesOnlyThatCollector) {
  auto reg = std::make_shared<Registry>();
  Registerer r(reg, {{"receiver", "prometheus"}});
  int calls = 0;
  const uint64_t gone = r.Register([&calls] {
    ++calls;
    return std::vector<RegistryFamily>{{.name = "gone", .samples = {{{}, 1}}}};
  });
  r.Register([] { return std::vector<RegistryFamily>{{.name = "kept", .samples = {{{}, 3}}}}; });
  EXPECT_NE(reg->Gather().find("gone{receiver=\"prometheus\"} 1\n"), std::string::npos);
  r.Unregister(gone);
  const std::string after = reg->Gather();
  EXPECT_EQ(after.find("gone"), std::string::npos);
  EXPECT_NE(after.find("kept{receiver=\"prometheus\"} 3\n"), std::string::npos);
  // The one call is from the first Gather; the second no longer ran the removed collector.
  EXPECT_EQ(calls, 1);
  r.Unregister(gone);  // a second removal is harmless
  EXPECT_EQ(reg->Gather(), after);
}

TEST(Registry, SummariesWriteTheirTotalsUnderSuffixes) {
  auto reg = std::make_shared<Registry>();
  Registerer r(reg, {{"receiver", "prometheus"}});
  r.Register([] {
    return std::vector<RegistryFamily>{
        {.name = "took_seconds",
         .help = "Took.",
         .type = "summary",
         .samples = {{{{"quantile", "0.5"}}, 0.25}, {{}, 0.75, "_sum"}, {{}, 2, "_count"}}}};
  });
  // The suffix goes on sample lines only, so HELP and TYPE appear once, under the bare name. The
  // totals have no labels of their own and get their braces from the constant receiver label.
  EXPECT_EQ(reg->Gather(),
            "# HELP took_seconds Took.\n# TYPE took_seconds summary\n"
            "took_seconds{quantile=\"0.5\",receiver=\"prometheus\"} 0.25\n"
            "took_seconds_sum{receiver=\"prometheus\"} 0.75\n"
            "took_seconds_count{receiver=\"prometheus\"} 2\n");
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
