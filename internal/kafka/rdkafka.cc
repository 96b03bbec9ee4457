// The cluster-admin client over librdkafka 2.0, loaded when first needed.
//
// Metadata and cluster ID come from rd_kafka_metadata and rd_kafka_clusterid;
// offsets from one watermark query per partition (2.0 has no ListOffsets
// admin call); configs, groups and committed offsets from the admin calls,
// whose results are polled from a queue of the request under the context.
// 2.0 lists and describes classic groups only. Topics are flagged internal
// by Kafka's own names (2.0's metadata carries no flag).
//
// The calls that only take a timeout (metadata, cluster ID, watermarks)
// run on a thread of their own: the caller returns as soon as its context
// is cancelled, and the call runs on to its own timeout holding the
// client, which is destroyed once it is closed and no such call uses it.
#include <librdkafka/rdkafka.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/dynlib.h"
#include "internal/base/thread.h"
#include "internal/kafka/client.h"

namespace quarnel::kafka {
namespace {

// The name carries the ABI number, so the loader looks for a library with a matching interface.
constexpr const char* kLibrdkafka = "librdkafka.so.1";
// Serves twice: as the ceiling of TimeoutMs for the blocking calls and as the request timeout of
// the admin calls.
constexpr int kAdminTimeoutMs = 15000;

// This list generates both the fields of Table and the lookups in Library. A function called
// through K() has to appear here, or the code does not compile.
#define QUARNEL_RDK_FUNCTIONS(X)                     \
  X(rd_kafka_conf_new)                               \
  X(rd_kafka_conf_set)                               \
  X(rd_kafka_conf_destroy)                           \
  X(rd_kafka_conf_set_log_cb)                        \
  X(rd_kafka_conf_set_opaque)                        \
  X(rd_kafka_conf_set_oauthbearer_token_refresh_cb)  \
  X(rd_kafka_oauthbearer_set_token)                  \
  X(rd_kafka_oauthbearer_set_token_failure)          \
  X(rd_kafka_opaque)                                 \
  X(rd_kafka_new)                                    \
  X(rd_kafka_destroy)                                \
  X(rd_kafka_err2str)                                \
  X(rd_kafka_metadata)                               \
  X(rd_kafka_metadata_destroy)                       \
  X(rd_kafka_clusterid)                              \
  X(rd_kafka_mem_free)                               \
  X(rd_kafka_query_watermark_offsets)                \
  X(rd_kafka_queue_new)                              \
  X(rd_kafka_queue_destroy)                          \
  X(rd_kafka_queue_poll)                             \
  X(rd_kafka_event_error)                            \
  X(rd_kafka_event_error_string)                     \
  X(rd_kafka_event_destroy)                          \
  X(rd_kafka_error_code)                             \
  X(rd_kafka_error_string)                           \
  X(rd_kafka_AdminOptions_new)                       \
  X(rd_kafka_AdminOptions_destroy)                   \
  X(rd_kafka_AdminOptions_set_request_timeout)       \
  X(rd_kafka_ConfigResource_new)                     \
  X(rd_kafka_ConfigResource_destroy_array)           \
  X(rd_kafka_ConfigResource_configs)                 \
  X(rd_kafka_ConfigResource_name)                    \
  X(rd_kafka_ConfigResource_error)                   \
  X(rd_kafka_ConfigResource_error_string)            \
  X(rd_kafka_ConfigEntry_name)                       \
  X(rd_kafka_ConfigEntry_value)                      \
  X(rd_kafka_DescribeConfigs)                        \
  X(rd_kafka_event_DescribeConfigs_result)           \
  X(rd_kafka_DescribeConfigs_result_resources)       \
  X(rd_kafka_ListConsumerGroups)                     \
  X(rd_kafka_event_ListConsumerGroups_result)        \
  X(rd_kafka_ListConsumerGroups_result_valid)        \
  X(rd_kafka_ListConsumerGroups_result_errors)       \
  X(rd_kafka_ConsumerGroupListing_group_id)          \
  X(rd_kafka_DescribeConsumerGroups)                 \
  X(rd_kafka_event_DescribeConsumerGroups_result)    \
  X(rd_kafka_DescribeConsumerGroups_result_groups)   \
  X(rd_kafka_ConsumerGroupDescription_group_id)      \
  X(rd_kafka_ConsumerGroupDescription_error)         \
  X(rd_kafka_ConsumerGroupDescription_member_count)  \
  X(rd_kafka_ConsumerGroupDescription_member)        \
  X(rd_kafka_MemberDescription_consumer_id)          \
  X(rd_kafka_MemberDescription_assignment)           \
  X(rd_kafka_MemberAssignment_partitions)            \
  X(rd_kafka_ListConsumerGroupOffsets_new)           \
  X(rd_kafka_ListConsumerGroupOffsets_destroy)       \
  X(rd_kafka_ListConsumerGroupOffsets)               \
  X(rd_kafka_event_ListConsumerGroupOffsets_result)  \
  X(rd_kafka_ListConsumerGroupOffsets_result_groups) \
  X(rd_kafka_group_result_error)                     \
  X(rd_kafka_group_result_partitions)

// The members are named after the symbols they hold.
// NOLINTBEGIN(readability-identifier-naming)
struct Table {
// The field takes its type from the header's declaration, so a call through the table is checked
// like a direct one.
#define QUARNEL_RDK_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_RDK_FUNCTIONS(QUARNEL_RDK_FIELD)
#undef QUARNEL_RDK_FIELD
};
// NOLINTEND(readability-identifier-naming)

const LoadedFunctions<Table>& Library() {
  // Initialised once for the process, also under concurrent first use; later callers get the same
  // table and the same load error.
  static const LoadedFunctions<Table> loaded([](Table& t) {
    DynamicLibrary lib("librdkafka", kLibrdkafka);
#define QUARNEL_RDK_RESOLVE(name) lib.Resolve(t.name, #name);
    QUARNEL_RDK_FUNCTIONS(QUARNEL_RDK_RESOLVE)
#undef QUARNEL_RDK_RESOLVE
    return lib.Done();
  });
  return loaded;
}

// Valid only once Library().err has been found empty. NewKafkaClusterAdminClient checks that
// before it makes a client, and the other code here runs on behalf of such a client.
const Table& K() { return Library().table; }

Error RespError(rd_kafka_resp_err_t err) { return Error::New(K().rd_kafka_err2str(err)); }

// The time left until the deadline, between 1 and 15000 ms. With 2s left it gives about 2000, with
// a minute left 15000, and with a deadline already past 1, so that librdkafka does not see a zero
// or negative timeout. The clamp comes before the narrowing cast, so a distant deadline cannot
// overflow the int. It is worked out anew for each call, so calls in sequence share what remains.
int TimeoutMs(const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 1, kAdminTimeoutMs));
  }
  return kAdminTimeoutMs;
}

bool IsInternalTopic(std::string_view name) { return name == "__consumer_offsets" || name == "__transaction_state"; }

// What the client's callbacks reach.
struct Hooks {
  // librdkafka holds a raw pointer to this object as its opaque, so it must keep its address and
  // outlive the client; Handle takes care of both.
  Logger logger;
  // Empty when no token source is configured; the refresh callback is then not registered.
  std::function<Result<std::string>(const Context&)> token;
  std::vector<std::string> owned_files;
};

// Called from librdkafka's own threads. The levels are syslog severities: 0 to 3 become Error, 4
// Warn, 5 (notice) and 6 Info, and 7 Debug.
void LogLine(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  auto* h = static_cast<Hooks*>(K().rd_kafka_opaque(rk));
  if (h == nullptr) return;
  // Building a std::string from a null pointer is undefined, so null texts are replaced by empty
  // ones.
  const std::string facility = fac != nullptr ? fac : "";
  const std::string msg = buf != nullptr ? buf : "";
  if (level <= 3) {
    h->logger.Error(msg, {{"facility", facility}});
  } else if (level == 4) {
    h->logger.Warn(msg, {{"facility", facility}});
  } else if (level <= 6) {
    h->logger.Info(msg, {{"facility", facility}});
  } else {
    h->logger.Debug(msg, {{"facility", facility}});
  }
}

void RefreshToken(rd_kafka_t* rk, const char*, void* opaque) {
  auto* h = static_cast<Hooks*>(opaque);
  // Bounds how long a slow token source can hold the callback.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
  Result<std::string> token = h->token(ctx);
  if (!token.ok()) {
    // librdkafka has to be told about a failure as well as a success; a plain return would leave
    // it without an answer.
    K().rd_kafka_oauthbearer_set_token_failure(rk, token.error().Message().c_str());
    return;
  }
  // The token source yields just the token string, so the lifetime is set here at 15 minutes from
  // now. librdkafka expects an absolute wall-clock time in milliseconds since the epoch, hence
  // system_clock and not steady_clock.
  int64_t expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::system_clock::now() + std::chrono::minutes(15)).time_since_epoch())
                       .count();
  char errstr[512];
  if (K().rd_kafka_oauthbearer_set_token(rk, token->c_str(), expiry, "tessark", nullptr, 0, errstr, sizeof errstr) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    // A token that librdkafka rejects is reported by the same route as one that could not be
    // fetched, with the reason it wrote to errstr.
    K().rd_kafka_oauthbearer_set_token_failure(rk, errstr);
  }
}

// The client handle and what its callbacks reach; destroyed with the last
// holder (the admin until closed, and every call running on its own thread).
struct Handle {
  // Takes ownership of rk; the hooks must be the object that was set as its opaque.
  Handle(rd_kafka_t* k, std::unique_ptr<Hooks> h) : rk(k), hooks(std::move(h)) {}
  ~Handle() {
    // Comes first: until it returns, librdkafka's threads may still log through the hooks and use
    // the owned files. The hooks themselves go after this body, when the members are destroyed.
    K().rd_kafka_destroy(rk);
    for (const std::string& f : hooks->owned_files) std::remove(f.c_str());
  }
  // A copy would destroy the same client twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  rd_kafka_t* rk;
  std::unique_ptr<Hooks> hooks;
};

const Error& ErrClosed() {
  static const Error kErr = Error::New("the Kafka client is closed");
  return kErr;
}

// fn(handle) on a thread of its own; its result, or ctx's error once ctx is
// cancelled first (a deadline is left to the call's own timeout).
template <class T>
Result<T> RunAside(const Context& ctx, std::shared_ptr<Handle> h, std::function<Result<T>(Handle&)> fn) {
  // Shared between caller and thread, because either may finish first: a caller that gives up must
  // not take the mutex and the slot away from the running call.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> out;
  };
  auto st = std::make_shared<State>();
  // The thread owns its share of the handle, so closing the admin does not pull the client from
  // under the call. If it is the last holder, the client is destroyed on this thread.
  std::thread([st, h = std::move(h), fn = std::move(fn)] {
    NameThisThread("kafka-call");
    // Runs without the lock, which leaves the caller free to wait and to notice a cancellation.
    Result<T> r = fn(*h);
    {
      std::lock_guard lock(st->mu);
      st->out.emplace(std::move(r));
    }
    st->cv.notify_all();
  }).detach();
  // Declared after st, so it unlocks before the caller's share of the state is released.
  std::unique_lock lock(st->mu);
  // The wait returns the predicate's value: false means that ctx was stopped with no result there.
  // A result that is ready when the stop arrives is still returned.
  if (!st->cv.wait(lock, ctx.StopToken(), [&] { return st->out.has_value(); })) return ctx.Err();
  return std::move(*st->out);
}

std::string ClusterID(Handle& h, const Context& ctx) {
  // Takes its timeout from what the metadata call before it has left of the deadline.
  char* id = K().rd_kafka_clusterid(h.rk, TimeoutMs(ctx));
  // No ID within the timeout gives an empty string; the metadata already read is returned all the
  // same.
  if (id == nullptr) return {};
  std::string out = id;
  // The string was allocated by librdkafka and has to go back to its allocator, which is why it is
  // copied first.
  K().rd_kafka_mem_free(h.rk, id);
  return out;
}

// Every topic with its partitions, and the cluster ID.
Result<Metadata> ReadMetadata(Handle& h, const Context& ctx) {
  const struct rd_kafka_metadata* md = nullptr;
  // The 1 with a null topic asks for the topics of the whole cluster, not just those this client
  // knows.
  rd_kafka_resp_err_t err = K().rd_kafka_metadata(h.rk, 1, nullptr, &md, TimeoutMs(ctx));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return RespError(err);
  Metadata out;
  for (int i = 0; i < md->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& t = md->topics[i];
    // A topic with an error is left out without failing the rest, so callers see it as absent.
    if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    TopicMetadata tm{.name = t.topic, .internal = IsInternalTopic(t.topic), .partitions = {}};
    for (int p = 0; p < t.partition_cnt; ++p) {
      const rd_kafka_metadata_partition_t& pm = t.partitions[p];
      // The ID arrays belong to md, so they are copied before md is destroyed below.
      tm.partitions.push_back({pm.id, std::vector<int32_t>(pm.replicas, pm.replicas + pm.replica_cnt),
                               std::vector<int32_t>(pm.isrs, pm.isrs + pm.isr_cnt)});
    }
    out.topics.push_back(std::move(tm));
  }
  K().rd_kafka_metadata_destroy(md);
  out.cluster_id = ClusterID(h, ctx);
  return out;
}

class RdKafkaAdmin final : public ClusterAdmin {
 public:
  RdKafkaAdmin(rd_kafka_t* rk, std::unique_ptr<Hooks> hooks)
      : handle_(std::make_shared<Handle>(rk, std::move(hooks))) {}
  // Lets the admin be dropped without an explicit Close; closing twice is harmless because the
  // second finds a null handle.
  ~RdKafkaAdmin() override { Close(); }

  void Close() override {
    // Declared outside the locked block so that this share is dropped after mu_ is released.
    // Destroying the client can block, and a concurrent Current() would otherwise wait for it.
    // Calls still running hold shares of their own and put the destruction off.
    std::shared_ptr<Handle> closing;
    {
      std::lock_guard lock(mu_);
      closing = std::move(handle_);
      handle_ = nullptr;
    }
  }

  Result<BrokerMetadata> GetBrokerMetadata(const Context& ctx) override {
    std::shared_ptr<Handle> h = Current();
    if (h == nullptr) return ErrClosed();
    // ctx is captured by value, since the thread may still be running after the caller has
    // returned and its reference has ended.
    return RunAside<BrokerMetadata>(ctx, std::move(h), [ctx](Handle& h) -> Result<BrokerMetadata> {
      const struct rd_kafka_metadata* md = nullptr;
      // The 0 limits the topics to those known locally; just the broker list is read from the
      // answer.
      rd_kafka_resp_err_t err = K().rd_kafka_metadata(h.rk, 0, nullptr, &md, TimeoutMs(ctx));
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return RespError(err);
      BrokerMetadata out;
      for (int i = 0; i < md->broker_cnt; ++i) out.brokers.push_back(md->brokers[i].id);
      K().rd_kafka_metadata_destroy(md);
      out.cluster_id = ClusterID(h, ctx);
      return out;
    });
  }

  Result<Metadata> GetMetadata(const Context& ctx) override {
    std::shared_ptr<Handle> h = Current();
    if (h == nullptr) return ErrClosed();
    return RunAside<Metadata>(ctx, std::move(h), [ctx](Handle& h) { return ReadMetadata(h, ctx); });
  }

  Result<std::vector<ResourceConfig>> DescribeBrokerConfigs(const Context& ctx,
                                                            const std::vector<int32_t>& brokers) override {
    std::vector<std::string> names;
    // Kafka names a broker resource by its ID in decimal, so broker 2 is asked for as "2".
    for (int32_t b : brokers) names.push_back(std::to_string(b));
    return DescribeConfigs(ctx, RD_KAFKA_RESOURCE_BROKER, names);
  }

  Result<std::vector<ResourceConfig>> DescribeTopicConfigs(const Context& ctx,
                                                           const std::vector<std::string>& topics) override {
    return DescribeConfigs(ctx, RD_KAFKA_RESOURCE_TOPIC, topics);
  }

  Result<ListedOffsets> ListEndOffsets(const Context& ctx, const std::vector<std::string>& topics) override {
    return Watermarks(ctx, topics, true);
  }
  Result<ListedOffsets> ListStartOffsets(const Context& ctx, const std::vector<std::string>& topics) override {
    return Watermarks(ctx, topics, false);
  }

  Result<std::vector<std::string>> ListGroups(const Context& ctx) override {
    std::shared_ptr<Handle> h = Current();
    if (h == nullptr) return ErrClosed();
    rd_kafka_AdminOptions_t* opts = Options(h->rk, RD_KAFKA_ADMIN_OP_LISTCONSUMERGROUPS);
    Request req(h->rk);
    K().rd_kafka_ListConsumerGroups(h->rk, opts, req.queue);
    // The request keeps its own copy of the options, so they can go as soon as it is sent.
    K().rd_kafka_AdminOptions_destroy(opts);
    Result<rd_kafka_event_t*> ev = req.Wait(ctx);
    if (!ev.ok()) return ev.error();
    // The result and the strings in it belong to the event, which req frees on return; the names
    // are therefore copied into out.
    const rd_kafka_ListConsumerGroups_result_t* res = K().rd_kafka_event_ListConsumerGroups_result(*ev);
    size_t n = 0, nerr = 0;
    const rd_kafka_ConsumerGroupListing_t** valid = K().rd_kafka_ListConsumerGroups_result_valid(res, &n);
    const rd_kafka_error_t** errs = K().rd_kafka_ListConsumerGroups_result_errors(res, &nerr);
    // The listing is gathered from several brokers and may succeed in part. With 2 groups and 1
    // error the 2 groups are returned; the call fails only when there are errors and no group at
    // all.
    if (n == 0 && nerr > 0) return Error::New(K().rd_kafka_error_string(errs[0]));
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(K().rd_kafka_ConsumerGroupListing_group_id(valid[i]));
    return out;
  }

  Result<std::vector<GroupLag>> Lag(const Context& ctx, const std::vector<std::string>& groups) override;

 private:
  // The queue of one admin request and its result event.
  struct Request {
    // A queue for this request alone, so its answer cannot be mixed up with that of a request
    // running in parallel.
    explicit Request(rd_kafka_t* rk) : queue(K().rd_kafka_queue_new(rk)) {}
    ~Request() {
      // Null when the wait was given up before an answer came. The event goes before the queue it
      // was polled from.
      if (event != nullptr) K().rd_kafka_event_destroy(event);
      K().rd_kafka_queue_destroy(queue);
    }
    // Waits on the calling thread until the result arrives or ctx is done. The event returned
    // stays owned by this object, so it is valid only while the Request lives.
    Result<rd_kafka_event_t*> Wait(const Context& ctx) {
      while (event == nullptr) {
        if (ctx.Done()) return ctx.Err();
        // Polling in slices of 100 ms bounds how late a cancellation or a passed deadline is
        // noticed.
        event = K().rd_kafka_queue_poll(queue, 100);
      }
      // An error of the request as a whole. Errors of single resources or groups sit inside the
      // result and are looked at by the callers.
      if (rd_kafka_resp_err_t err = K().rd_kafka_event_error(event); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* s = K().rd_kafka_event_error_string(event);
        return Error::New(s != nullptr ? s : K().rd_kafka_err2str(err));
      }
      return event;
    }
    rd_kafka_queue_t* queue;
    rd_kafka_event_t* event = nullptr;
  };

  // Returns a share, not a reference, so that a Close on another thread cannot destroy the client
  // while the caller uses it. Null once closed.
  std::shared_ptr<Handle> Current() {
    std::lock_guard lock(mu_);
    return handle_;
  }

  // The caller has to destroy the result. The timeout is fixed and independent of ctx: a shorter
  // deadline is enforced by Request::Wait.
  static rd_kafka_AdminOptions_t* Options(rd_kafka_t* rk, rd_kafka_admin_op_t op) {
    rd_kafka_AdminOptions_t* opts = K().rd_kafka_AdminOptions_new(rk, op);
    char errstr[256];
    (void)K().rd_kafka_AdminOptions_set_request_timeout(opts, kAdminTimeoutMs, errstr, sizeof errstr);
    return opts;
  }

  Result<std::vector<ResourceConfig>> DescribeConfigs(const Context& ctx, rd_kafka_ResourceType_t type,
                                                      const std::vector<std::string>& names) {
    std::shared_ptr<Handle> h = Current();
    if (h == nullptr) return ErrClosed();
    std::vector<rd_kafka_ConfigResource_t*> resources;
    // Allocated by librdkafka and released in one go below, right after the request has been sent.
    for (const std::string& n : names) resources.push_back(K().rd_kafka_ConfigResource_new(type, n.c_str()));
    rd_kafka_AdminOptions_t* opts = Options(h->rk, RD_KAFKA_ADMIN_OP_DESCRIBECONFIGS);
    Request req(h->rk);
    K().rd_kafka_DescribeConfigs(h->rk, resources.data(), resources.size(), opts, req.queue);
    K().rd_kafka_AdminOptions_destroy(opts);
    K().rd_kafka_ConfigResource_destroy_array(resources.data(), resources.size());
    Result<rd_kafka_event_t*> ev = req.Wait(ctx);
    if (!ev.ok()) return ev.error();
    size_t n = 0;
    const rd_kafka_ConfigResource_t** got = K().rd_kafka_DescribeConfigs_result_resources(
        K().rd_kafka_event_DescribeConfigs_result(*ev), &n);
    std::vector<ResourceConfig> out;
    for (size_t i = 0; i < n; ++i) {
      ResourceConfig rc{.name = K().rd_kafka_ConfigResource_name(got[i]), .entries = {}, .err = {}};
      // A failed resource keeps its place in the answer with its own error, so one unreadable
      // topic does not hide the others.
      if (K().rd_kafka_ConfigResource_error(got[i]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        rc.err = Error::New(K().rd_kafka_ConfigResource_error_string(got[i]));
      }
      size_t ne = 0;
      const rd_kafka_ConfigEntry_t** entries = K().rd_kafka_ConfigResource_configs(got[i], &ne);
      for (size_t e = 0; e < ne; ++e) {
        // A null value differs from an empty one: Kafka withholds the values of sensitive
        // settings, and those become nullopt.
        const char* v = K().rd_kafka_ConfigEntry_value(entries[e]);
        rc.entries.push_back(
            {K().rd_kafka_ConfigEntry_name(entries[e]), v != nullptr ? std::optional<std::string>(v) : std::nullopt});
      }
      out.push_back(std::move(rc));
    }
    return out;
  }

  Result<ListedOffsets> Watermarks(const Context& ctx, const std::vector<std::string>& topics, bool end) {
    std::shared_ptr<Handle> h = Current();
    if (h == nullptr) return ErrClosed();
    // A set makes the lookup per topic cheap and drops duplicates; the thread gets its own copy.
    std::set<std::string> wanted(topics.begin(), topics.end());
    return RunAside<ListedOffsets>(ctx, std::move(h), [ctx, wanted, end](Handle& h) -> Result<ListedOffsets> {
      // The watermark query works on one partition, so the partition numbers have to be read
      // first.
      Result<Metadata> md = ReadMetadata(h, ctx);
      if (!md.ok()) return md.error();
      ListedOffsets out;
      for (const TopicMetadata& t : md->topics) {
        // Topics asked for but unknown to the cluster are simply missing from the result; callers
        // must use find and not rely on an entry.
        if (!wanted.contains(t.name)) continue;
        auto& parts = out[t.name];
        for (const PartitionMetadata& p : t.partitions) {
          // Each partition costs a call to the cluster, so a long list stops here once ctx is
          // done. The offsets gathered so far are then discarded.
          if (ctx.Done()) return ctx.Err();
          int64_t low = 0, high = 0;
          // One query yields both marks and end picks one: a partition holding messages 0 to 4
          // gives low 0 and high 5.
          rd_kafka_resp_err_t err = K().rd_kafka_query_watermark_offsets(h.rk, t.name.c_str(), p.partition, &low, &high,
                                                                         TimeoutMs(ctx));
          // A failed partition is recorded with offset -1 and its error, and the loop goes on to
          // the next.
          parts[p.partition] = err != RD_KAFKA_RESP_ERR_NO_ERROR ? ListedOffset{.offset = -1, .err = RespError(err)}
                                                                 : ListedOffset{.offset = end ? high : low, .err = {}};
        }
      }
      return out;
    });
  }

  // Guards handle_ alone and is not held during calls into librdkafka.
  std::mutex mu_;
  std::shared_ptr<Handle> handle_;
};

// Works in three steps: describe the groups for their members and assigned partitions, fetch the
// committed offsets group by group, then read the end offsets of the topics found and combine
// them. Failures after the first step are stored in the group or cell they concern, so the rest of
// the answer still comes back.
Result<std::vector<GroupLag>> RdKafkaAdmin::Lag(const Context& ctx, const std::vector<std::string>& groups) {
  std::vector<const char*> ids;
  // These pointers refer to the strings in groups, which stay alive for the whole call.
  for (const std::string& g : groups) ids.push_back(g.c_str());
  std::shared_ptr<Handle> h = Current();
  if (h == nullptr) return ErrClosed();
  rd_kafka_AdminOptions_t* opts = Options(h->rk, RD_KAFKA_ADMIN_OP_DESCRIBECONSUMERGROUPS);
  Request req(h->rk);
  K().rd_kafka_DescribeConsumerGroups(h->rk, ids.data(), ids.size(), opts, req.queue);
  K().rd_kafka_AdminOptions_destroy(opts);
  Result<rd_kafka_event_t*> ev = req.Wait(ctx);
  if (!ev.ok()) return ev.error();
  size_t n = 0;
  const rd_kafka_ConsumerGroupDescription_t** descs = K().rd_kafka_DescribeConsumerGroups_result_groups(
      K().rd_kafka_event_DescribeConsumerGroups_result(*ev), &n);
  std::vector<GroupLag> out;
  // The union over the groups, so that a topic read by several of them is queried once in the last
  // step.
  std::set<std::string> topics;
  for (size_t i = 0; i < n; ++i) {
    GroupLag g{.group = K().rd_kafka_ConsumerGroupDescription_group_id(descs[i]),
               .describe_err = {},
               .fetch_err = {},
               .members = {},
               .lag = {}};
    if (const rd_kafka_error_t* e = K().rd_kafka_ConsumerGroupDescription_error(descs[i])) {
      g.describe_err = Error::New(K().rd_kafka_error_string(e));
      // The group stays in the answer with its error, and the loop over committed offsets passes
      // it over.
      out.push_back(std::move(g));
      continue;
    }
    for (size_t m = 0; m < K().rd_kafka_ConsumerGroupDescription_member_count(descs[i]); ++m) {
      const rd_kafka_MemberDescription_t* md = K().rd_kafka_ConsumerGroupDescription_member(descs[i], m);
      g.members.emplace_back(K().rd_kafka_MemberDescription_consumer_id(md));
      // The list may be null for a member without an assignment, which the loop condition below
      // allows for.
      const rd_kafka_topic_partition_list_t* parts = K().rd_kafka_MemberAssignment_partitions(
          K().rd_kafka_MemberDescription_assignment(md));
      for (int p = 0; parts != nullptr && p < parts->cnt; ++p) {
        // An assigned partition gets a cell even if nothing has been committed for it yet.
        g.lag[parts->elems[p].topic][parts->elems[p].partition] = LagCell{};
      }
    }
    out.push_back(std::move(g));
  }
  // Committed offsets, one request per group (2.0 takes one at a time).
  for (GroupLag& g : out) {
    if (g.describe_err) continue;
    // The null partition list asks for the offsets of the partitions the group has committed,
    // whether or not a member holds them now.
    rd_kafka_ListConsumerGroupOffsets_t* req_offsets = K().rd_kafka_ListConsumerGroupOffsets_new(g.group.c_str(),
                                                                                                 nullptr);
    rd_kafka_AdminOptions_t* o = Options(h->rk, RD_KAFKA_ADMIN_OP_LISTCONSUMERGROUPOFFSETS);
    Request r(h->rk);
    K().rd_kafka_ListConsumerGroupOffsets(h->rk, &req_offsets, 1, o, r.queue);
    K().rd_kafka_AdminOptions_destroy(o);
    K().rd_kafka_ListConsumerGroupOffsets_destroy(req_offsets);
    Result<rd_kafka_event_t*> got = r.Wait(ctx);
    if (!got.ok()) {
      // Kept with this group while the loop continues. Once ctx is done, the remaining groups fail
      // at their first check in Wait with the same error.
      g.fetch_err = got.error();
      continue;
    }
    size_t ng = 0;
    const rd_kafka_group_result_t** res = K().rd_kafka_ListConsumerGroupOffsets_result_groups(
        K().rd_kafka_event_ListConsumerGroupOffsets_result(*got), &ng);
    if (ng == 0) continue;
    if (const rd_kafka_error_t* e = K().rd_kafka_group_result_error(res[0])) {
      // The group's own error inside a request that succeeded as a whole.
      g.fetch_err = Error::New(K().rd_kafka_error_string(e));
      continue;
    }
    const rd_kafka_topic_partition_list_t* parts = K().rd_kafka_group_result_partitions(res[0]);
    for (int p = 0; parts != nullptr && p < parts->cnt; ++p) {
      const rd_kafka_topic_partition_t& tp = parts->elems[p];
      // Finds the cell made from the assignment, or adds one for a partition with a commit but no
      // current member.
      LagCell& cell = g.lag[tp.topic][tp.partition];
      if (tp.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        cell.err = RespError(tp.err);
      } else {
        cell.committed = tp.offset;
      }
    }
  }
  for (const GroupLag& g : out) {
    for (const auto& [t, _] : g.lag) topics.insert(t);
  }
  // With no partition assigned or committed there is nothing to compare, and the metadata and
  // watermark calls are saved.
  if (topics.empty()) return out;
  // Takes the handle afresh, so a Close in the meantime shows up as the closed error in the cells
  // below, not as a failure of the whole call.
  Result<ListedOffsets> ends = ListEndOffsets(ctx, {topics.begin(), topics.end()});
  for (GroupLag& g : out) {
    for (auto& [t, cells] : g.lag) {
      if (ends.ok()) {
        auto it = ends->find(t);
        if (it != ends->end()) {
          // Adds the partitions that are neither assigned nor committed. If orders has partitions
          // 0 to 2 and the group knows just 1, cells for 0 and 2 are added; try_emplace leaves the
          // existing one untouched.
          for (const auto& [p, _] : it->second) cells.try_emplace(p);
        }
      }
      for (auto& [p, cell] : cells) {
        // An error from the committed offset came first and explains more than one about the end
        // offset would.
        if (cell.err) continue;
        if (!ends.ok()) {
          // Without end offsets no lag can be worked out, but the committed offset in the cell
          // stays readable.
          cell.err = ends.error();
          continue;
        }
        auto it = ends->find(t);
        // Stays null if the topic or the partition is missing from the answer, for example because
        // the topic was deleted after the group had committed.
        const ListedOffset* end = nullptr;
        if (it != ends->end()) {
          auto pit = it->second.find(p);
          if (pit != it->second.end()) end = &pit->second;
        }
        if (end == nullptr) {
          cell.err = Errorf("no end offset of topic {} partition {}", t, p);
        } else if (end->err) {
          cell.err = end->err;
        } else if (cell.committed != -1) {
          // Reached only with an end offset that was read without error and a committed offset
          // other than -1; a cell with -1 keeps its initial lag.
          cell.lag = LagOf(cell.committed, end->offset);
        }
      }
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<ClusterAdmin>> NewKafkaClusterAdminClient(const Context& ctx,
                                                                 const std::shared_ptr<component::Host>& host,
                                                                 const configkafka::ClientConfig& cfg,
                                                                 const Logger& logger) {
  Result<ClientOptions> opts = CommonOpts(ctx, host, cfg, logger);
  if (!opts.ok()) return opts.error();
  // Has to precede the first use of K() below, whose pointers may be null if the library did not
  // load.
  if (Error err = Library().err) return err;
  rd_kafka_conf_t* conf = K().rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [k, v] : opts->properties) {
    if (K().rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      K().rd_kafka_conf_destroy(conf);
      // Stops at the first property librdkafka rejects and names it, followed by the library's
      // reason.
      return Errorf("{}: {}", k, std::string(errstr));
    }
  }
  // Kept on the heap so that its address stays the same when ownership moves into the Handle;
  // librdkafka is given that address in the next step.
  auto hooks = std::make_unique<Hooks>(
      Hooks{.logger = opts->logger, .token = opts->token, .owned_files = opts->owned_files});
  // Opaque and callbacks are set on conf before the client is created, because its threads may
  // start logging at once.
  K().rd_kafka_conf_set_opaque(conf, hooks.get());
  K().rd_kafka_conf_set_log_cb(conf, LogLine);
  if (hooks->token) K().rd_kafka_conf_set_oauthbearer_token_refresh_cb(conf, RefreshToken);
  // A producer handle is enough for metadata and admin calls and needs no group. On success the
  // client takes conf over; on failure conf remains ours, as the branch below reflects.
  rd_kafka_t* rk = K().rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    K().rd_kafka_conf_destroy(conf);
    // No Handle exists yet whose destructor would remove the files, so they are removed here.
    for (const std::string& f : hooks->owned_files) std::remove(f.c_str());
    return Error::New(errstr);
  }
  return std::shared_ptr<ClusterAdmin>(std::make_shared<RdKafkaAdmin>(rk, std::move(hooks)));
}

}  // namespace quarnel::kafka
