/*
 * Scrapes broker, topic and consumer group metrics from Kafka through one shared admin client.
 * FindScraper maps a configured name to a creation function, which compiles the filters it needs
 * and wraps a Base subclass in start, scrape and shutdown callbacks. Start must come before a
 * scrape, because it builds the metrics builder and takes a reference on the AdminProvider;
 * Shutdown gives that reference back, and the last one closes the client. Each scrape fetches the
 * client, runs the subclass, and leaves through Finish, which keeps partial results beside their
 * errors, or through Fail, which returns empty metrics.
 */
#include "receiver/kafkametricsreceiver/kafkametricsreceiver.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "scraper/scrapererror/scrapererror.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tcommon/ids.h"

namespace quarnel::kafkametricsreceiver {

// Nothing connects here; the settings are kept until the first call to Admin.
AdminProvider::AdminProvider(configkafka::ClientConfig cfg, Logger logger, NewAdminFunc new_admin)
    : client_config_(std::move(cfg)), logger_(std::move(logger)), new_admin_(std::move(new_admin)) {}

// Counts one user of the shared client without creating it. Each call needs a matching Release.
void AdminProvider::Retain() {
  std::lock_guard lock(mu_);
  ++ref_count_;
}

// Creates the client on first use and hands the same one to later callers. The lock stays held
// while the client is being created, so two scrapers arriving together cannot each build one. A
// failure leaves adm_ null, so the next call tries again.
Result<std::shared_ptr<kafka::ClusterAdmin>> AdminProvider::Admin(const Context& ctx,
                                                                  const std::shared_ptr<component::Host>& host) {
  std::lock_guard lock(mu_);
  if (adm_ != nullptr) return adm_;
  Result<std::shared_ptr<kafka::ClusterAdmin>> adm = new_admin_(ctx, host, client_config_, logger_);
  if (!adm.ok()) return Errorf("failed to create {} admin client: {}", kafka::kClientName, adm.error());
  adm_ = *adm;
  return adm_;
}

// Drops one reference and closes the client when none remain. With three started scrapers the
// count goes 3, 2, 1 with early returns, and the third call reaches 0 and closes. The pointer is
// moved out under the lock but closed after it is released, so a slow Close does not hold up other
// callers. The count stops at 0, and a later Admin call would create a new client.
void AdminProvider::Release() {
  std::shared_ptr<kafka::ClusterAdmin> closing;
  {
    std::lock_guard lock(mu_);
    if (ref_count_ > 0) --ref_count_;
    if (ref_count_ > 0) return;
    closing = std::move(adm_);
    adm_ = nullptr;
  }
  if (closing != nullptr) closing->Close();
}

bool AdminProvider::HasClient() {
  std::lock_guard lock(mu_);
  return adm_ != nullptr;
}

int64_t AdminProvider::RefCount() {
  std::lock_guard lock(mu_);
  return ref_count_;
}

namespace {

using scrapererror::ScrapeErrors;

tcommon::Timestamp Now() { return tcommon::Timestamp::FromTime(std::chrono::system_clock::now()); }

// Parses a whole decimal string, writing err only on failure. All characters must be consumed:
// "168" gives 168, while "168h" is rejected because parsing stops at the h. An empty string is an
// error rather than zero, and a number too large for 64 bits is reported as out of range.
std::optional<int64_t> ParseInt(std::string_view s, Error* err) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  if (!s.empty() && s.front() == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (s.empty() || ec != std::errc() || p != e) {
    *err = Errorf("strconv.ParseInt: parsing {}: {}", Quote(s),
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return std::nullopt;
  }
  return v;
}

// Returns a bad expression as an error value; the Quiet option keeps RE2 from logging it as well.
// RE2 objects cannot be copied, hence the shared pointer.
Result<std::shared_ptr<re2::RE2>> Compile(const std::string& expr) {
  auto re = std::make_shared<re2::RE2>(expr, re2::RE2::Quiet);
  if (!re->ok()) return Errorf("error parsing regexp: {}: `{}`", re->error(), expr);
  return re;
}

// What the three scrapers share: provider, settings, configuration, builder
// and host.
class Base {
 public:
  Base(std::shared_ptr<AdminProvider> clients, const component::CreateSettings& set, Config cfg)
      : clients_(std::move(clients)), settings_(set), config_(std::move(cfg)) {}
  virtual ~Base() = default;

  // Prepares for scraping without contacting Kafka, so an unreachable cluster shows up as a scrape
  // error and not as a failed start. The host is kept because the client is created later, in
  // Scrape.
  Error Start(const std::shared_ptr<component::Host>& host) {
    mb_.emplace(config_.metrics_builder,
                scraperhelper::GetSettings(component::MustNewType(metadata::kType), settings_));
    host_ = host;
    clients_->Retain();
    return {};
  }
  // Gives back the reference taken by Start. It must run once per Start, since an extra call would
  // use up a reference held by another scraper.
  Error Shutdown() {
    clients_->Release();
    return {};
  }
  // Runs one scrape. When the client cannot be created, the result is empty metrics with the
  // error, and the next scrape tries again. The local shared pointer keeps the client object alive
  // until Run returns.
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx) {
    Result<std::shared_ptr<kafka::ClusterAdmin>> adm = clients_->Admin(ctx, host_);
    if (!adm.ok()) return {tmetric::NewMetrics(), adm.error()};
    if (!mb_) return {tmetric::NewMetrics(), Error::New("scraper not started")};
    mb_->BeginScrape();
    return Run(ctx, **adm);
  }

 protected:
  // Does the subclass's work with a connected client. It records through mb_ and must end with
  // Finish or Fail, because nothing else emits the recorded points.
  virtual scraper::Scraped<tmetric::Metrics> Run(const Context& ctx, kafka::ClusterAdmin& adm) = 0;

  // Emits everything recorded along with the combined errors, so one bad broker, topic or
  // partition does not cost the others their points. An empty cluster_id means it is unknown, and
  // the attribute is then not set.
  scraper::Scraped<tmetric::Metrics> Finish(const std::string& cluster_id, const ScrapeErrors& errs) {
    metadata::ResourceBuilder rb = mb_->NewResourceBuilder();
    rb.SetKafkaClusterAlias(config_.cluster_alias);
    if (!cluster_id.empty()) rb.SetKafkaClusterID(cluster_id);
    tdata::Owned<tcommon::Resource> res = rb.Emit();
    return {mb_->Emit({metadata::WithResource(*res)}), errs.Combine()};
  }
  // A failed scrape: nothing recorded so far leaves.
  static scraper::Scraped<tmetric::Metrics> Fail(Error err) { return {tmetric::NewMetrics(), std::move(err)}; }

  const metadata::MetricsConfig& Metrics() const { return config_.metrics_builder.metrics; }

  // Shared by all scrapers of the receiver; it owns the admin client and its reference count.
  std::shared_ptr<AdminProvider> clients_;
  component::CreateSettings settings_;
  Config config_;
  // Empty until Start, which is why Scrape checks it before use.
  std::optional<metadata::MetricsBuilder> mb_;
  std::shared_ptr<component::Host> host_;
};

// Records the number of brokers and, if enabled, each broker's log retention time in seconds.
class BrokerScraper final : public Base {
 public:
  using Base::Base;

 protected:
  scraper::Scraped<tmetric::Metrics> Run(const Context& ctx, kafka::ClusterAdmin& adm) override {
    ScrapeErrors errs;
    tcommon::Timestamp now = Now();
    Result<kafka::BrokerMetadata> md = adm.GetBrokerMetadata(ctx);
    // Without the broker list there is nothing to count or describe, so the scrape ends here with
    // the error and no cluster id.
    if (!md.ok()) {
      errs.Add(md.error());
      return Finish("", errs);
    }
    mb_->RecordKafkaBrokersDataPoint(now, static_cast<int64_t>(md->brokers.size()));
    if (Metrics().kafka_broker_log_retention_period.enabled) {
      std::vector<int32_t> ids = md->brokers;
      // Fixes the order of the requests, and so of the errors and points, whatever order the
      // cluster reports.
      std::sort(ids.begin(), ids.end());
      // One description per broker: a broker describes only its own
      // configs, and the client takes one broker resource per call.
      std::vector<kafka::ResourceConfig> entries;
      std::vector<std::pair<int32_t, Error>> failed;
      for (int32_t id : ids) {
        Result<std::vector<kafka::ResourceConfig>> configs = adm.DescribeBrokerConfigs(ctx, {id});
        if (!configs.ok()) {
          failed.emplace_back(id, configs.error());
          continue;
        }
        for (kafka::ResourceConfig& rc : *configs) entries.push_back(std::move(rc));
      }
      // The check for an empty list matters: with no brokers both sizes are 0, and failed.front()
      // would read from an empty vector. If all of three brokers fail, the error counts as 3 and
      // carries the text of the lowest id. Since entries stays empty, the loop below adds no
      // second error.
      if (!ids.empty() && failed.size() == ids.size()) {
        // Every description failed: as one failed request over all brokers.
        settings_.telemetry.logger.Warn(std::string(kafka::kClientName) + ": DescribeBrokerConfigs failed",
                                        {ErrorField(failed.front().second)});
        errs.AddPartial(static_cast<int64_t>(ids.size()), Errorf("DescribeBrokerConfigs: {}", failed.front().second));
      } else {
        // Some failed: each as the error of that broker's entry.
        for (auto& [id, err] : failed) {
          settings_.telemetry.logger.Warn(std::string(kafka::kClientName) + ": DescribeBrokerConfigs failed",
                                          {{"broker", static_cast<int64_t>(id)}, ErrorField(err)});
          // The loop below turns this placeholder into one partial error. If only broker 2 of 1, 2
          // and 3 fails, brokers 1 and 3 are still recorded.
          entries.push_back({.name = std::to_string(id), .entries = {}, .err = err});
        }
      }
      for (int32_t id : ids) {
        const std::string name = std::to_string(id);
        // Entries are matched by name, which for a broker is its id in decimal. A broker with no
        // entry is passed over without an error.
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        if (it == entries.end()) continue;
        if (it->err) {
          errs.AddPartial(1, Errorf("broker {}: {}", name, it->err));
          continue;
        }
        for (const kafka::ConfigEntry& e : it->entries) {
          if (e.key != "log.retention.hours") continue;
          // A missing value becomes an empty string, which ParseInt rejects, so it ends as a
          // partial error and not as a retention of zero.
          const std::string text = e.value.value_or("");
          Error perr;
          std::optional<int64_t> hours = ParseInt(text, &perr);
          if (!hours) {
            errs.AddPartial(1, Errorf("broker {}: cannot parse {}={}: {}", name, e.key, Quote(text), perr));
            continue;
          }
          // Hours become seconds: 168 is recorded as 604800.
          mb_->RecordKafkaBrokerLogRetentionPeriodDataPoint(now, *hours * 3600, name);
        }
      }
    }
    return Finish(md->cluster_id, errs);
  }
};

// Records partition, replica and offset metrics for the topics that pass the filter, plus settings
// read from the topic configurations.
class TopicScraper final : public Base {
 public:
  TopicScraper(std::shared_ptr<AdminProvider> clients, const component::CreateSettings& set, Config cfg,
               std::shared_ptr<re2::RE2> topic_filter)
      : Base(std::move(clients), set, std::move(cfg)), topic_filter_(std::move(topic_filter)) {}

 protected:
  scraper::Scraped<tmetric::Metrics> Run(const Context& ctx, kafka::ClusterAdmin& adm) override {
    ScrapeErrors errs;
    tcommon::Timestamp now = Now();
    Result<kafka::Metadata> md = adm.GetMetadata(ctx);
    const std::string client(kafka::kClientName);
    // Every later step depends on the topic list, so this failure ends the whole scrape.
    if (!md.ok()) {
      settings_.telemetry.logger.Error(client + ": Metadata failed", {ErrorField(md.error())});
      return Fail(Errorf("{}: Metadata failed: {}", client, md.error()));
    }
    std::vector<const kafka::TopicMetadata*> selected;
    std::vector<std::string> names;
    for (const kafka::TopicMetadata& t : md->topics) {
      // Internal topics are dropped whatever the expression says. The match may be anywhere in the
      // name, so an expression must anchor itself: the default "^[^_].*$" accepts "orders" and
      // refuses "_orders".
      if (t.internal || !re2::RE2::PartialMatch(t.name, *topic_filter_)) continue;
      // These pointers refer into md->topics, so md must stay alive and unchanged while selected
      // is in use.
      selected.push_back(&t);
      names.push_back(t.name);
    }
    // The two offset requests fail independently. A failed one leaves its map empty, so the
    // lookups below find nothing and only that kind of offset is missing from the result.
    kafka::ListedOffsets ends, starts;
    if (Result<kafka::ListedOffsets> r = adm.ListEndOffsets(ctx, names); r.ok()) {
      ends = std::move(*r);
    } else {
      errs.Add(Errorf("{}: ListEndOffsets failed: {}", client, r.error()));
    }
    if (Result<kafka::ListedOffsets> r = adm.ListStartOffsets(ctx, names); r.ok()) {
      starts = std::move(*r);
    } else {
      errs.Add(Errorf("{}: ListStartOffsets failed: {}", client, r.error()));
    }
    const metadata::MetricsConfig& m = Metrics();
    // Topic configurations are looked at only when at least one of the four metrics that depend on
    // this step is enabled.
    if (m.kafka_topic_log_retention_period.enabled || m.kafka_topic_log_retention_size.enabled ||
        m.kafka_topic_min_insync_replicas.enabled || m.kafka_topic_replication_factor.enabled) {
      ScrapeTopicConfigs(ctx, adm, selected, now, errs);
    }
    for (const kafka::TopicMetadata* t : selected) {
      mb_->RecordKafkaTopicPartitionsDataPoint(now, static_cast<int64_t>(t->partitions.size()), t->name);
      auto end_topic = ends.find(t->name);
      auto start_topic = starts.find(t->name);
      for (const kafka::PartitionMetadata& p : t->partitions) {
        if (m.kafka_partition_replicas.enabled) {
          mb_->RecordKafkaPartitionReplicasDataPoint(now, static_cast<int64_t>(p.replicas.size()), t->name,
                                                     p.partition);
        }
        if (m.kafka_partition_replicas_in_sync.enabled) {
          mb_->RecordKafkaPartitionReplicasInSyncDataPoint(now, static_cast<int64_t>(p.isr.size()), t->name,
                                                           p.partition);
        }
        // A topic or partition absent from the answer gets no point, since a zero would read as a
        // real offset.
        if (end_topic != ends.end()) {
          if (auto it = end_topic->second.find(p.partition); it != end_topic->second.end()) {
            // A partition's own error costs only this point and counts as one partial failure; its
            // start offset is still tried below.
            if (it->second.err) {
              errs.AddPartial(
                  1, Errorf("topic {} partition {}: end offset error: {}", t->name, p.partition, it->second.err));
            } else {
              mb_->RecordKafkaPartitionCurrentOffsetDataPoint(now, it->second.offset, t->name, p.partition);
            }
          }
        }
        if (start_topic != starts.end()) {
          if (auto it = start_topic->second.find(p.partition); it != start_topic->second.end()) {
            if (it->second.err) {
              errs.AddPartial(
                  1, Errorf("topic {} partition {}: start offset error: {}", t->name, p.partition, it->second.err));
            } else {
              mb_->RecordKafkaPartitionOldestOffsetDataPoint(now, it->second.offset, t->name, p.partition);
            }
          }
        }
      }
    }
    return Finish(md->cluster_id, errs);
  }

 private:
  // Records the replication factor from metadata already fetched, then the other three values from
  // one describe request covering all selected topics. Problems go into errs and do not stop the
  // scrape.
  void ScrapeTopicConfigs(const Context& ctx, kafka::ClusterAdmin& adm,
                          const std::vector<const kafka::TopicMetadata*>& selected, tcommon::Timestamp now,
                          ScrapeErrors& errs) {
    const metadata::MetricsConfig& m = Metrics();
    if (m.kafka_topic_replication_factor.enabled) {
      for (const kafka::TopicMetadata* t : selected) {
        // The factor is taken from the first partition, so replicas 1, 2 and 3 there give 3. A
        // topic without partitions must be skipped before front() is called.
        if (t->partitions.empty()) continue;
        auto rf = static_cast<int64_t>(t->partitions.front().replicas.size());
        if (rf > 0) mb_->RecordKafkaTopicReplicationFactorDataPoint(now, rf, t->name);
      }
    }
    // With no topics selected there is nothing to ask the cluster for.
    if (selected.empty()) return;
    std::vector<std::string> names;
    for (const kafka::TopicMetadata* t : selected) names.push_back(t->name);
    Result<std::vector<kafka::ResourceConfig>> configs = adm.DescribeTopicConfigs(ctx, names);
    if (!configs.ok()) {
      settings_.telemetry.logger.Warn(std::string(kafka::kClientName) + ": DescribeTopicConfigs failed",
                                      {ErrorField(configs.error())});
      // One failed request loses the settings of all selected topics, so it counts once for each:
      // four topics make a partial count of 4.
      errs.AddPartial(static_cast<int64_t>(selected.size()), Errorf("DescribeTopicConfigs: {}", configs.error()));
      return;
    }
    for (const std::string& name : names) {
      auto it = std::find_if(configs->begin(), configs->end(), [&](const auto& e) { return e.name == name; });
      if (it == configs->end()) continue;
      if (it->err) {
        errs.AddPartial(1, Errorf("topic {}: {}", name, it->err));
        continue;
      }
      for (const kafka::ConfigEntry& e : it->entries) {
        // Picks the metric for this entry, or -1 if the key is of no interest or its metric is
        // disabled. Those entries are skipped before parsing, so text values in unrelated settings
        // cause no errors.
        int which = e.key == "retention.ms" && m.kafka_topic_log_retention_period.enabled         ? 0
                    : e.key == "retention.bytes" && m.kafka_topic_log_retention_size.enabled      ? 1
                    : e.key == "min.insync.replicas" && m.kafka_topic_min_insync_replicas.enabled ? 2
                                                                                                  : -1;
        if (which < 0) continue;
        const std::string text = e.value.value_or("");
        Error perr;
        std::optional<int64_t> v = ParseInt(text, &perr);
        if (!v) {
          errs.AddPartial(1, Errorf("topic {}: parse {}={}: {}", name, e.key, Quote(text), perr));
          continue;
        }
        // Milliseconds become whole seconds by integer division: 604800000 is recorded as 604800,
        // and 1500 as 1. The other two values are recorded unchanged.
        if (which == 0) mb_->RecordKafkaTopicLogRetentionPeriodDataPoint(now, *v / 1000, name);
        if (which == 1) mb_->RecordKafkaTopicLogRetentionSizeDataPoint(now, *v, name);
        if (which == 2) mb_->RecordKafkaTopicMinInsyncReplicasDataPoint(now, *v, name);
      }
    }
  }

  std::shared_ptr<re2::RE2> topic_filter_;
};

// Records member counts, committed offsets and lag for the groups that pass group_match, limited
// to topics that pass topic_match.
class ConsumerScraper final : public Base {
 public:
  ConsumerScraper(std::shared_ptr<AdminProvider> clients, const component::CreateSettings& set, Config cfg,
                  std::shared_ptr<re2::RE2> group_filter, std::shared_ptr<re2::RE2> topic_filter)
      : Base(std::move(clients), set, std::move(cfg)),
        group_filter_(std::move(group_filter)),
        topic_filter_(std::move(topic_filter)) {}

 protected:
  scraper::Scraped<tmetric::Metrics> Run(const Context& ctx, kafka::ClusterAdmin& adm) override {
    ScrapeErrors errs;
    const std::string client(kafka::kClientName);
    Result<std::vector<std::string>> listed = adm.ListGroups(ctx);
    if (!listed.ok()) return Fail(Errorf("{}: ListGroupsByType failed: {}", client, listed.error()));
    std::vector<std::string> groups;
    for (const std::string& g : *listed) {
      if (re2::RE2::PartialMatch(g, *group_filter_)) groups.push_back(g);
    }
    // When no group matches, the lag request is skipped and the scrape still finishes normally.
    if (!groups.empty()) {
      Result<std::vector<kafka::GroupLag>> lag = adm.Lag(ctx, groups);
      if (!lag.ok()) return Fail(Errorf("{}: Lag failed: {}", client, lag.error()));
      tcommon::Timestamp now = Now();
      for (const kafka::GroupLag& g : *lag) {
        // A group that could not be described gives no points at all, only one partial error; the
        // remaining groups go on.
        if (g.describe_err) {
          errs.AddPartial(1, Errorf("{}: returned error from describing the group. group={}, error={}", client, g.group,
                                    g.describe_err));
          continue;
        }
        // Recorded before the fetch error is checked, so the member count survives when the
        // group's offsets cannot be read.
        mb_->RecordKafkaConsumerGroupMembersDataPoint(now, static_cast<int64_t>(g.members.size()), g.group);
        if (g.fetch_err) {
          errs.AddPartial(
              1, Errorf("{}: returned error from fetching offsets. group={}, error={}", client, g.group, g.fetch_err));
          continue;
        }
        for (const auto& [topic, cells] : g.lag) {
          // Unlike the topic scraper, the filter is applied to the answer, since the request names
          // only groups.
          if (!re2::RE2::PartialMatch(topic, *topic_filter_)) continue;
          int64_t offset_sum = 0, lag_sum = 0;
          bool any = false;
          for (const auto& [partition, cell] : cells) {
            if (cell.err) {
              errs.AddPartial(1, Errorf("{}: returned either the commit error, or the list end offsets error. "
                                        "group={}, topic={}, partition={}, error={}",
                                        client, g.group, topic, partition, cell.err));
              continue;
            }
            // Kafka uses -1 for a partition with no committed offset. Recording it would give a
            // false position and lower the sum by one.
            if (cell.committed == -1) continue;
            mb_->RecordKafkaConsumerGroupOffsetDataPoint(now, cell.committed, g.group, topic, partition);
            mb_->RecordKafkaConsumerGroupLagDataPoint(now, cell.lag, g.group, topic, partition);
            offset_sum += cell.committed;
            lag_sum += cell.lag;
            // Marks that at least one partition counted. Commits of 100, 40 and -1 with lags 5 and
            // 0 for the first two give sums of 140 and 5. If no partition qualifies, both sums are
            // left out, because zero would look like a measured value.
            any = true;
          }
          if (any) {
            mb_->RecordKafkaConsumerGroupOffsetSumDataPoint(now, offset_sum, g.group, topic);
            mb_->RecordKafkaConsumerGroupLagSumDataPoint(now, lag_sum, g.group, topic);
          }
        }
      }
    }
    std::string cluster_id;
    // The lag answer is not used for the cluster id, so it takes an extra request, made only if
    // the attribute is enabled. A failure here is logged but not added to errs, and the empty id
    // makes Finish leave the attribute out.
    if (config_.metrics_builder.resource_attributes.kafka_cluster_id.enabled) {
      Result<kafka::BrokerMetadata> md = adm.GetBrokerMetadata(ctx);
      if (!md.ok()) {
        settings_.telemetry.logger.Warn(client + ": BrokerMetadata failed; kafka.cluster.id will be omitted",
                                        {ErrorField(md.error())});
      } else {
        cluster_id = md->cluster_id;
      }
    }
    return Finish(cluster_id, errs);
  }

 private:
  std::shared_ptr<re2::RE2> group_filter_;
  std::shared_ptr<re2::RE2> topic_filter_;
};

// Adapts a scraper to the callback interface. Each callback holds its own shared pointer, so the
// scraper lives as long as any of them.
Result<std::shared_ptr<scraper::Metrics>> Wrap(std::shared_ptr<Base> s) {
  return scraper::NewMetrics(
      [s](const Context& ctx) { return s->Scrape(ctx); },
      {.start = {[s](const Context&, const std::shared_ptr<component::Host>& host) { return s->Start(host); }},
       .shutdown = {[s](const Context&) { return s->Shutdown(); }}});
}

}  // namespace

// Uses neither filter, so an invalid expression does not fail this scraper.
Result<std::shared_ptr<scraper::Metrics>> CreateKafkaBrokerScraper(const Context&,
                                                                   std::shared_ptr<AdminProvider> clients, Config cfg,
                                                                   const component::CreateSettings& set) {
  return Wrap(std::make_shared<BrokerScraper>(std::move(clients), set, std::move(cfg)));
}

Result<std::shared_ptr<scraper::Metrics>> CreateKafkaTopicsScraper(const Context&,
                                                                   std::shared_ptr<AdminProvider> clients, Config cfg,
                                                                   const component::CreateSettings& set) {
  // Compiling here makes a bad expression fail creation instead of every scrape. It must also come
  // before cfg is moved into the scraper.
  Result<std::shared_ptr<re2::RE2>> topics = Compile(cfg.topic_match);
  if (!topics.ok()) return Errorf("failed to compile topic filter: {}", topics.error());
  return Wrap(std::make_shared<TopicScraper>(std::move(clients), set, std::move(cfg), *topics));
}

Result<std::shared_ptr<scraper::Metrics>> CreateKafkaConsumerScraper(const Context&,
                                                                     std::shared_ptr<AdminProvider> clients, Config cfg,
                                                                     const component::CreateSettings& set) {
  // Both expressions must compile; the group expression is checked first, so its error is the one
  // reported when both are bad.
  Result<std::shared_ptr<re2::RE2>> groups = Compile(cfg.group_match);
  if (!groups.ok()) return Errorf("failed to compile group_match: {}", groups.error());
  Result<std::shared_ptr<re2::RE2>> topics = Compile(cfg.topic_match);
  if (!topics.ok()) return Errorf("failed to compile topic filter: {}", topics.error());
  return Wrap(std::make_shared<ConsumerScraper>(std::move(clients), set, std::move(cfg), *groups, *topics));
}

// Looks up a creation function by its exact name and returns null if there is none. The table is a
// constant built on the first call and kept for the life of the program, so callers may hold the
// pointer. The transparent comparator std::less<> allows the lookup without building a
// std::string.
const CreateKafkaScraper* FindScraper(std::string_view name) {
  static const std::map<std::string, CreateKafkaScraper, std::less<>> table = {
      {"brokers", CreateKafkaBrokerScraper},
      {"topics", CreateKafkaTopicsScraper},
      {"consumers", CreateKafkaConsumerScraper},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace quarnel::kafkametricsreceiver
