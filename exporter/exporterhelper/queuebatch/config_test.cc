/*
 * Checks how the queue configuration gets its defaults, how YAML is laid over them and which
 * results validation refuses. The tests share one path: the gate is set, NewDefaultQueueConfig
 * builds a Config, FromYAML text is unmarshalled onto it, and the fields or the Validate error are
 * compared. The gate has to be set before the defaults are built, because it decides whether
 * batching starts on. Errors convert to true, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "exporter/exporterhelper/queuebatch/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cfgmap/yaml.h"
#include "featuregate/testing/gate.h"

namespace quarnel::queuebatch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

cfgmap::Conf FromYAML(std::string_view text) {
  // A parse failure is recorded without ending the test, since gtest's fatal ASSERT macros cannot
  // be used in a function that returns a value. Text that parses to something other than a map,
  // such as the empty "defaults" case, yields an empty Conf, so unmarshalling it leaves the
  // defaults in place.
  Result<cfgmap::Value> v = cfgmap::ParseYAML(text);
  EXPECT_TRUE(v.ok());
  return v.ok() && v->IsMap() ? cfgmap::Conf::NewFromStringMap(v->map()) : cfgmap::Conf::New();
}

TEST(QueueConfigTest, DefaultsAndTheGate) {
  {
    featuregate::testing::ScopedGate gate(QueueBatchEnabledGate(), false);
    Config cfg = NewDefaultQueueConfig();
    EXPECT_FALSE(cfg.wait_for_result);
    EXPECT_EQ(cfg.sizer, exporterhelper::SizerType::Requests());
    EXPECT_EQ(cfg.queue_size, 1000);
    EXPECT_FALSE(cfg.block_on_overflow);
    EXPECT_FALSE(cfg.storage.has_value());
    EXPECT_EQ(cfg.num_consumers, 10);
    // 8 << 20 is 8388608 bytes, or 8 MiB.
    EXPECT_EQ(cfg.max_unencoded_bytes, 8 << 20);
    EXPECT_FALSE(cfg.batch.HasValue());
    EXPECT_FALSE(cfgmap::Validate(cfg));

    // Any batch key switches the default batch settings on.
    ASSERT_FALSE(FromYAML("batch:\n  enabled: true\n").Unmarshal(&cfg));
    const BatchConfig* b = cfg.batch.Get();
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flush_timeout, 200ms);
    EXPECT_EQ(b->sizer, exporterhelper::SizerType::Items());
    EXPECT_EQ(b->min_size, 8192);
    // Zero means no upper limit, which is why it passes validation beside a min_size of 8192.
    EXPECT_EQ(b->max_size, 0);
    EXPECT_TRUE(b->partition.metadata_keys.empty());
    EXPECT_EQ(b->partition.cache_size, 10000);
    EXPECT_EQ(b->partition.idle_timeout, 90s);
    EXPECT_FALSE(cfgmap::Validate(cfg));
  }
  {
    featuregate::testing::ScopedGate gate(QueueBatchEnabledGate(), true);
    Config cfg = NewDefaultQueueConfig();
    EXPECT_TRUE(cfg.batch.HasValue());
    // With the gate on, batching is on by default, so an explicit `enabled: false` has to turn it
    // off.
    ASSERT_FALSE(FromYAML("batch:\n  enabled: false\n").Unmarshal(&cfg));
    EXPECT_FALSE(cfg.batch.HasValue());
  }
  EXPECT_EQ(QueueBatchEnabledGate().GetStage(), featuregate::Stage::Alpha);
  EXPECT_EQ(QueueBatchEnabledGate().FromVersion(), "v0.158.0");
}

TEST(QueueConfigTest, TopLevelSizerReachesABatchSectionWithoutItsOwn) {
  struct Case {
    std::string name;
    std::string yaml;
    bool batch_on;
    std::string batch_sizer;  // when on
  };
  // The top-level sizer is copied only when it is given and the batch section has keys but no
  // sizer among them. A null `batch:` still switches batching on, yet keeps the default items
  // sizer even under `sizer: bytes`.
  const Case cases[] = {
      {"copied", "sizer: bytes\nqueue_size: 100000\nbatch:\n  min_size: 10\n", true, "bytes"},
      {"own sizer kept", "sizer: bytes\nqueue_size: 100000\nbatch:\n  sizer: items\n", true, "items"},
      {"no top-level sizer", "batch:\n  min_size: 10\n", true, "items"},
      {"batch key absent", "sizer: bytes\n", false, ""},
      {"batch null: on, not copied", "sizer: bytes\nbatch:\n", true, "items"},
      {"batch switched off", "sizer: bytes\nbatch:\n  enabled: false\n", false, ""},
  };
  // Off, so that batching starts disabled and "batch key absent" can expect it to stay that way.
  featuregate::testing::ScopedGate gate(QueueBatchEnabledGate(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewDefaultQueueConfig();
    ASSERT_FALSE(FromYAML(c.yaml).Unmarshal(&cfg));
    // Must stay fatal: Get() is dereferenced below on the strength of this check.
    ASSERT_EQ(cfg.batch.HasValue(), c.batch_on);
    if (c.batch_on) {
      EXPECT_EQ(cfg.batch.Get()->sizer.String(), c.batch_sizer);
    }
  }
}

TEST(QueueConfigTest, ValidationMessages) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // empty: valid
  };
  // min_size is held against queue_size only when both use the same sizer. With `sizer: bytes` and
  // a flush_timeout, the batch takes the bytes sizer, and its default minimum of 8192 exceeds the
  // default queue_size of 1000. A null `batch:` stays on items, so the same numbers pass, as do
  // 100 items against 5 requests.
  const Case cases[] = {
      {"defaults", "", ""},
      {"no consumers", "num_consumers: 0\n", "`num_consumers` must be positive"},
      {"no room", "queue_size: 0\n", "`queue_size` must be positive"},
      {"storage waits", "storage: file_storage\nwait_for_result: true\n",
       "`wait_for_result` is not supported with a persistent queue configured with `storage`"},
      {"storage alone", "storage: file_storage\n", ""},
      {"unencoded bytes unbounded", "max_unencoded_bytes: 0\n", ""},
      {"negative unencoded bytes", "max_unencoded_bytes: -1\n", "`max_unencoded_bytes` must be non-negative, found -1"},
      {"bytes queue below batch minimum", "sizer: bytes\nbatch:\n", ""},
      {"bytes queue below batch minimum (section given)", "sizer: bytes\nbatch:\n  flush_timeout: 1s\n",
       "`min_size` must be less than or equal to `queue_size`"},
      {"requests queue never compared with items", "queue_size: 5\nbatch:\n  min_size: 100\n", ""},
      {"requests copied into batch", "sizer: requests\nbatch:\n  min_size: 1\n",
       "`batch` supports only `items` or `bytes` sizer, found \"requests\""},
      {"zero flush timeout", "batch:\n  flush_timeout: 0s\n", "`flush_timeout` must be positive, found 0"},
      {"negative flush timeout", "batch:\n  flush_timeout: -1s\n",
       "`flush_timeout` must be positive, found -1000000000"},
      {"negative min", "batch:\n  min_size: -1\n", "`min_size` must be non-negative, found -1"},
      {"negative max", "batch:\n  max_size: -2\n", "`max_size` must be non-negative, found -2"},
      {"max below min", "batch:\n  min_size: 10\n  max_size: 5\n",
       "`max_size` (5) must be greater or equal to `min_size` (10)"},
      {"max equal to min", "batch:\n  min_size: 10\n  max_size: 10\n", ""},
      {"max zero", "batch:\n  min_size: 999\n  max_size: 0\n", ""},
      {"idle timeout", "batch:\n  partition:\n    idle_timeout: 0s\n", "`idle_timeout` must be positive, found 0s"},
      {"duplicate keys", "batch:\n  partition:\n    metadata_keys: [Tenant, region, tenant]\n",
       "duplicate entry in metadata_keys: \"tenant\" (case-insensitive)"},
      {"cache size", "batch:\n  partition:\n    cache_size: 0\n", "`cache_size` must be positive, found 0"},
      {"invalid batch while off", "batch:\n  enabled: false\n  flush_timeout: 0s\n", ""},
  };
  featuregate::testing::ScopedGate gate(QueueBatchEnabledGate(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since unmarshalling changes only what the YAML names and earlier
    // settings would otherwise carry over.
    Config cfg = NewDefaultQueueConfig();
    // Even invalid values must decode without error here; refusing them is left to Validate.
    ASSERT_FALSE(FromYAML(c.yaml).Unmarshal(&cfg));
    Error err = cfgmap::Validate(cfg);
    // Handled apart because HasSubstr with an empty string matches any message, so an unexpected
    // error would go unnoticed.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.want));
    }
  }
}

TEST(QueueConfigTest, UnknownSizerNamesFailDecoding) {
  // Sizer names are case-sensitive, so "Items" is refused although "items" is valid. The second
  // text checks that the batch section's own sizer is refused in the same way, during Unmarshal
  // and before any validation.
  for (const char* yaml : {"sizer: Items\n", "batch:\n  sizer: pages\n"}) {
    Config cfg = NewDefaultQueueConfig();
    Error err = FromYAML(yaml).Unmarshal(&cfg);
    ASSERT_TRUE(err) << yaml;
    EXPECT_THAT(err.Message(), HasSubstr("invalid sizer: "));
  }
}

}  // namespace
}  // namespace quarnel::queuebatch
