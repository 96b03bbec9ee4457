/*
 * Checks how a client configuration turns into librdkafka properties, log lines and errors, how
 * request versions and retry delays are worked out, and how the admin client behaves against
 * librdkafka's mock cluster. The option tests call CommonOpts with a null host, read the result by
 * property key and, where logging matters, capture the lines through an observing core. The
 * version and backoff tests need no broker. The cluster tests start a mock with three loopback
 * brokers, build the admin client from its bootstrap list, and bound the calls with deadline
 * contexts.
 */
#include "internal/kafka/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/kafkamock.h"

namespace quarnel::kafka {
namespace {

using namespace std::chrono_literals;

// Starts from the package defaults, so a test states just the settings it is about.
configkafka::ClientConfig Config(std::vector<std::string> brokers = {"127.0.0.1:9092"}) {
  configkafka::ClientConfig c = configkafka::NewDefaultClientConfig();
  c.brokers = std::move(brokers);
  return c;
}

// core has to stay declared before logger: members are initialised in declaration order and
// logger's initialiser reads core. The core is made at Debug, so an empty All() speaks for infos
// and warnings too.
struct Observed {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>(Level::Debug);
  Logger logger = Logger::Nop().WithCore(core);
};

TEST(CommonOptsTest, SettingsBecomeProperties) {
  configkafka::ClientConfig c = Config({"127.0.0.1:9092", "localhost:9093"});
  c.client_id = "agent-1";
  c.rack_id = "rack-a";
  c.metadata.refresh_interval = 5min;
  // Zero retries and a zero backoff are treated differently: max 0 comes out as "0", while a
  // backoff of 0s yields an empty retry.backoff.ms in the table below.
  c.metadata.retry.max = 0;
  c.metadata.retry.backoff = 0s;
  c.conn_idle_timeout = 30s;
  configkafka::SASLConfig sasl;
  sasl.mechanism = "SCRAM-SHA-512";
  sasl.username = "u";
  sasl.password = "p";
  c.auth.sasl = configoptional::Optional<configkafka::SASLConfig>::Some(sasl);
  Observed o;
  Result<ClientOptions> got = CommonOpts(Context::Background(), nullptr, c, o.logger);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  struct Case {
    std::string key, want;
  };
  // Durations are expected in milliseconds: 5min is 5 * 60 * 1000 = 300000 and 30s is 30000. SASL
  // without TLS gives sasl_plaintext, and with no protocol_version set the fallback version reads
  // as empty.
  for (const Case& k : std::vector<Case>{{"bootstrap.servers", "127.0.0.1:9092,localhost:9093"},
                                         {"client.id", "agent-1"},
                                         {"client.rack", "rack-a"},
                                         {"metadata.max.age.ms", "300000"},
                                         {"retries", "0"},
                                         {"retry.backoff.ms", ""},
                                         {"connections.max.idle.ms", "30000"},
                                         {"security.protocol", "sasl_plaintext"},
                                         {"sasl.mechanisms", "SCRAM-SHA-512"},
                                         {"sasl.username", "u"},
                                         {"sasl.password", "p"},
                                         {"broker.version.fallback", ""}}) {
    EXPECT_EQ(got->Get(k.key), k.want) << k.key;
  }
  // Loopback brokers: no warning about plain TCP.
  EXPECT_TRUE(o.core->All().empty());
}

// Secrets sent over plain TCP off loopback are named in a warning, once per
// such broker.
TEST(CommonOptsTest, WarnsOfSecretsOverPlainTCP) {
  // One broker off loopback and one on it: the single warning expected below shows that the
  // loopback address is passed over.
  configkafka::ClientConfig c = Config({"kafka-1.example:9092", "127.0.0.1:9092"});
  configkafka::SASLConfig sasl;
  sasl.mechanism = "PLAIN";
  sasl.username = "u";
  sasl.password = "p";
  c.auth.sasl = configoptional::Optional<configkafka::SASLConfig>::Some(sasl);
  Observed o;
  ASSERT_TRUE(CommonOpts(Context::Background(), nullptr, c, o.logger).ok());
  std::vector<ObserverCore::Logged> warned = o.core->WithMessage(
      "SASL credentials go to a broker over plain TCP; configure tls");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, Level::Warn);
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(warned[0].Find("broker"), nullptr);
  EXPECT_EQ(warned[0].Find("broker")->AsString(), "kafka-1.example:9092");
}

TEST(CommonOptsTest, ConstructionErrors) {
  fstest::TempDir dir;
  configkafka::ClientConfig tls = Config();
  configtls::ClientConfig t;
  // The temporary directory is fresh, so this path names no file and loading the CA must fail.
  t.config.ca_file = dir.Path() + "/absent-ca.pem";
  tls.tls = configoptional::Optional<configtls::ClientConfig>::Some(t);

  configkafka::ClientConfig oauth = Config();
  configkafka::SASLConfig sasl;
  sasl.mechanism = "OAUTHBEARER";
  // The host passed below is null, so there is nothing to look this extension up in and the SASL
  // setup must report it by its full ID.
  sasl.oauthbearer_token_source = component::MustNewIDWithName("oauth2client", "kafka");
  oauth.auth.sasl = configoptional::Optional<configkafka::SASLConfig>::Some(sasl);

  struct Case {
    configkafka::ClientConfig cfg;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {tls, "failed to load TLS config: "},
           {oauth, "failed to configure SASL: extension oauth2client/kafka is not configured"},
       }) {
    Result<ClientOptions> got = CommonOpts(Context::Background(), nullptr, c.cfg, Logger::Nop());
    ASSERT_FALSE(got.ok()) << c.prefix;
    // rfind with position 0 can match only at the start, so this is a prefix test. For the TLS
    // case the text after the prefix is left open.
    EXPECT_EQ(got.error().Message().rfind(c.prefix, 0), 0u) << got.error().Message();
  }

  // insecure without a CA: plain connections.
  configkafka::ClientConfig plain = Config();
  // A TLS section is present here, yet the protocol expected is "plaintext": insecure with no CA
  // turns TLS off instead of merely skipping verification.
  configtls::ClientConfig insecure;
  insecure.insecure = true;
  plain.tls = configoptional::Optional<configtls::ClientConfig>::Some(insecure);
  Result<ClientOptions> got = CommonOpts(Context::Background(), nullptr, plain, Logger::Nop());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Get("security.protocol"), "plaintext");
}

TEST(CommonOptsTest, ProtocolVersionIsLoggedAndPinned) {
  struct Case {
    std::string version, fallback, api_request;
    int metadata;  // the Metadata request's version in key_versions
  };
  for (const Case& c : std::vector<Case>{{"2.8.0", "2.8.0", "", 11},
                                         {"v3.6", "3.6.0", "", 12},
                                         {"0.9.0.1", "0.9.0.1", "false", 0},
                                         {"0.10.2.1", "0.10.2.1", "", 1}}) {
    configkafka::ClientConfig cfg = Config();
    cfg.protocol_version = c.version;
    Observed o;
    Result<ClientOptions> got = CommonOpts(Context::Background(), nullptr, cfg, o.logger);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Get("broker.version.fallback"), c.fallback) << c.version;
    EXPECT_EQ(got->Get("api.version.request"), c.api_request) << c.version;
    std::vector<ObserverCore::Logged> lines = o.core->WithMessage("setting kafka protocol version");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].entry.level, Level::Info);
    // The log line carries the text as configured, so "v3.6" is expected here and not the
    // normalised "3.6.0".
    EXPECT_EQ(lines[0].Find("version")->AsString(), c.version);
    const Plain* kv = lines[0].Find("key_versions");
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->AsMap().at("Metadata").AsInt(), c.metadata) << c.version;
  }
}

// Every release the parser accepts, oldest first: a later release never
// drops a request kind nor lowers its version, and from 1.0 on every kind
// the admin client sends is listed.
TEST(KeyVersionsTest, NeverDecreaseFromOneReleaseToTheNext) {
  // The candidates are filtered through the parser, so a release it learns within these ranges
  // joins the test by itself. The loops run in ascending order, which the pairwise comparison
  // below relies on.
  std::vector<std::string> releases;
  // Releases before 1.0 are spelled with three parts here, such as "0.10.2"; from 1.0 on two parts
  // are enough.
  for (int minor = 8; minor <= 11; ++minor) {
    for (int patch = 0; patch <= 2; ++patch) {
      const std::string text = "0." + std::to_string(minor) + "." + std::to_string(patch);
      if (configkafka::ParseKafkaVersion(text)) releases.push_back(text);
    }
  }
  for (int major = 1; major <= 4; ++major) {
    for (int minor = 0; minor <= 9; ++minor) {
      const std::string text = std::to_string(major) + "." + std::to_string(minor);
      if (configkafka::ParseKafkaVersion(text)) releases.push_back(text);
    }
  }
  // Guards against a parser that rejects nearly everything, which would leave the loop below with
  // little to compare.
  ASSERT_GE(releases.size(), 20u);
  ASSERT_EQ(releases.front(), "0.8.0");
  const std::map<std::string, int> oldest = KeyVersions(*configkafka::ParseKafkaVersion(releases.front()));
  EXPECT_EQ(oldest, (std::map<std::string, int>{
                        {"FindCoordinator", 0}, {"ListOffsets", 0}, {"Metadata", 0}, {"OffsetFetch", 1}}));
  const std::vector<std::string> used = {"ApiVersions",      "DescribeConfigs", "DescribeGroups", "FindCoordinator",
                                         "ListGroups",       "ListOffsets",     "Metadata",       "OffsetFetch",
                                         "SaslAuthenticate", "SaslHandshake"};
  std::map<std::string, int> prev = oldest;
  // A table that gave the same versions for each release would pass the comparison too; this flag
  // demands at least one increase.
  bool raised = false;
  for (size_t i = 1; i < releases.size(); ++i) {
    const std::map<std::string, int> cur = KeyVersions(*configkafka::ParseKafkaVersion(releases[i]));
    // Walks the kinds of the previous release, so a kind that vanishes is caught here; one that is
    // new in this release is seen by the loop after it and compared from the next release on.
    for (const auto& [kind, v] : prev) {
      auto it = cur.find(kind);
      ASSERT_NE(it, cur.end()) << releases[i] << " drops " << kind;
      EXPECT_GE(it->second, v) << kind << ": " << releases[i - 1] << " " << v << ", " << releases[i] << " "
                               << it->second;
      raised = raised || it->second > v;
    }
    // Together with the size check below this pins the exact set from 1.0 on: no kind outside
    // used, and as many kinds as used has.
    for (const auto& [kind, v] : cur) {
      EXPECT_NE(std::find(used.begin(), used.end(), kind), used.end()) << releases[i] << " lists " << kind;
    }
    // The leading digit tells 0.x from later releases; the 0.x ones may still lack some kinds.
    if (releases[i].front() != '0') {
      EXPECT_EQ(cur.size(), used.size()) << releases[i];
    }
    prev = cur;
  }
  EXPECT_TRUE(raised);
  // After the loop prev holds the newest accepted release.
  EXPECT_EQ(prev.at("Metadata"), 12);
}

// The expected delays follow backoff * 2^(attempt-1) * (0.8 + 0.4 * unit), limited to the maximum.
// For unit 0.999 and attempt 2 that is 500ms * 1.1996 = 599.8ms; for unit 0.5 the factor is 1, so
// attempt 5 gives 4s and attempt 6 would give 8s but stops at 5s.
TEST(RetryBackoffTest, DoublesWithinJitterUpToTheMaximum) {
  struct Case {
    double unit;  // draw in [0, 1)
    int attempt;
    std::chrono::nanoseconds want;
  };
  // Attempt 0 is treated like attempt 1. Attempts 64, 65 and 1000 would overflow a 64-bit shift,
  // so they check that the doubling is bounded.
  const std::vector<Case> cases = {
      {0.5, 0, 250ms}, {0.5, 1, 250ms}, {0.0, 1, 200ms}, {0.999, 2, 599800000ns}, {0.5, 3, 1s},
      {0.5, 5, 4s},    {0.5, 6, 5s},    {0.5, 64, 5s},   {0.5, 65, 5s},           {0.5, 1000, 5s},
  };
  for (const Case& c : cases) {
    double u = c.unit;
    // The random draw is injected, which makes the jitter exact and the results comparable with
    // ==.
    auto fn = NewRetryBackoffFn(250ms, 5s, [u] { return u; });
    EXPECT_EQ(fn(c.attempt), c.want) << c.attempt << " " << c.unit;
  }
  // backoff 10s: the maximum is then 10s too.
  auto ten = NewRetryBackoffFn(10s, 10s, [] { return 0.0; });
  EXPECT_EQ(ten(1), 8s);
  // 20s * 0.8 is 16s, limited to 10s. Had the limit been applied before the jitter, this would be
  // 8s, so it also fixes the order of the two steps.
  EXPECT_EQ(ten(2), 10s);
}

// librdkafka's mock cluster: three brokers on loopback, a topic with
// messages.
struct MockCluster : testservers::KafkaMock {
  MockCluster() : KafkaMock(3) {
    // The second topic exists so that the offset test can show that topics not asked for stay out
    // of the answer.
    CreateTopic("orders", 3, 2);
    CreateTopic("_schemas", 1, 1);
  }
};

TEST(MockClusterTest, MetadataAndOffsets) {
  MockCluster mock;
  // Five messages go to partition 1 alone, leaving partition 0 empty for comparison.
  mock.Produce("orders", 1, 5);
  Observed o;
  Result<std::shared_ptr<ClusterAdmin>> adm = NewKafkaClusterAdminClient(Context::Background(), nullptr,
                                                                         Config({mock.Bootstraps()}), o.logger);
  ASSERT_TRUE(adm.ok()) << adm.error().Message();
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  Result<BrokerMetadata> brokers = (*adm)->GetBrokerMetadata(ctx);
  ASSERT_TRUE(brokers.ok()) << brokers.error().Message();
  std::vector<int32_t> ids = brokers->brokers;
  // Sorted because the order in which the metadata lists the brokers is not part of the contract.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(brokers->cluster_id.empty());

  Result<Metadata> md = (*adm)->GetMetadata(ctx);
  ASSERT_TRUE(md.ok()) << md.error().Message();
  // Points into md, so md must stay alive and unchanged while orders is used.
  const TopicMetadata* orders = nullptr;
  for (const TopicMetadata& t : md->topics) {
    if (t.name == "orders") orders = &t;
  }
  ASSERT_NE(orders, nullptr);
  EXPECT_FALSE(orders->internal);
  ASSERT_EQ(orders->partitions.size(), 3u);
  // librdkafka 2.0's mock places every partition on all its brokers.
  for (const PartitionMetadata& p : orders->partitions) {
    EXPECT_EQ(p.replicas.size(), 3u);
    EXPECT_EQ(p.isr.size(), 3u);
  }

  Result<ListedOffsets> ends = (*adm)->ListEndOffsets(ctx, {"orders"});
  Result<ListedOffsets> starts = (*adm)->ListStartOffsets(ctx, {"orders"});
  ASSERT_TRUE(ends.ok()) << ends.error().Message();
  ASSERT_TRUE(starts.ok()) << starts.error().Message();
  // An end offset is the one the next message will get: messages at 0 to 4 give 5, and an empty
  // partition gives 0.
  EXPECT_EQ(ends->at("orders").at(1).offset, 5);
  EXPECT_EQ(ends->at("orders").at(0).offset, 0);
  EXPECT_EQ(starts->at("orders").at(1).offset, 0);
  EXPECT_EQ(ends->count("_schemas"), 0u);  // only the topics asked for

  // What librdkafka 2.0's mock leaves out: it refuses the group listing
  // and never answers a config description (the scrapers' handling of
  // those answers is tested over a fake).
  Result<std::vector<std::string>> groups = (*adm)->ListGroups(ctx);
  ASSERT_FALSE(groups.ok());
  EXPECT_NE(groups.error().Message().find("Required feature not supported by broker"), std::string::npos)
      << groups.error().Message();
  // A context of its own, as this call is expected to run out of time and should cost one second,
  // not what is left of the twenty.
  auto [short_ctx, short_cancel] = Context::Background().WithTimeout(1s);
  Result<std::vector<ResourceConfig>> configs = (*adm)->DescribeTopicConfigs(short_ctx, {"orders"});
  ASSERT_FALSE(configs.ok());
  // The context's error must come through as it is, without a prefix.
  EXPECT_EQ(configs.error().Message(), short_ctx.Err().Message());

  (*adm)->Close();
}

TEST(MockClusterTest, BrokersDownAndBack) {
  MockCluster mock;
  configkafka::ClientConfig cfg = Config({mock.Bootstraps()});
  Result<std::shared_ptr<ClusterAdmin>> adm = NewKafkaClusterAdminClient(Context::Background(), nullptr, cfg,
                                                                         Logger::Nop());
  ASSERT_TRUE(adm.ok()) << adm.error().Message();
  for (int32_t b = 1; b <= 3; ++b) mock.SetBrokerDown(b);
  {
    // The block ends this short context before the recovery phase opens its own under the same
    // names.
    auto [ctx, cancel] = Context::Background().WithTimeout(2s);
    Result<Metadata> md = (*adm)->GetMetadata(ctx);
    EXPECT_FALSE(md.ok());
  }
  for (int32_t b = 1; b <= 3; ++b) mock.SetBrokerUp(b);
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  // Seeded with an error so that the loop condition lets the first attempt run.
  Result<Metadata> md = Error::New("not asked");
  // The same admin client has to recover by itself. Reconnecting takes librdkafka a while, so
  // several attempts share one 20s deadline and the loop stops at the first success.
  for (int i = 0; i < 20 && !md.ok(); ++i) md = (*adm)->GetMetadata(ctx);
  EXPECT_TRUE(md.ok()) << md.error().Message();
}

}  // namespace
}  // namespace quarnel::kafka
