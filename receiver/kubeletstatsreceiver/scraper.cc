/*
 * Turns a kubelet summary, with the pod list where it is needed, into a batch of metrics. Scrape
 * fetches the bodies, then decodes pod by pod into an accumulator that writes to the batch and
 * reads limits, labels and claim volumes through a Metadata built for that call. A second thread,
 * begun by Start and joined by Shutdown, feeds node objects into node_info_, which it shares with
 * Scrape under mu_. The claim cache is filled while pods are decoded and pruned once decoding has
 * succeeded.
 */
#include "receiver/kubeletstatsreceiver/scraper.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "internal/base/thread.h"
#include "internal/k8sclient/quantity.h"

namespace quarnel::kubeletstatsreceiver {

namespace {

using namespace std::chrono_literals;

struct NodeObject : k8sclient::Object {
  std::string cpu, memory;  // status.capacity, quantity texts
};

// Copies the two capacity texts unparsed; AddOrUpdateNode parses them, so a bad quantity there
// leaves the earlier capacity in place instead of failing the watch's object.
k8sclient::ObjectPtr NodeTransform(const k8sclient::ObjectView& v) {
  auto n = std::make_shared<NodeObject>();
  k8sclient::FillObject(v, *n);
  n->cpu = v.String({"status", "capacity", "cpu"});
  n->memory = v.String({"status", "capacity", "memory"});
  return n;
}

struct ClaimObject : k8sclient::Object {
  std::string volume_name;
};

struct VolumeObject : k8sclient::Object {
  kubelet::VolumeSource source;
};

// Reduces a persistent volume to its source. The branches are tried in order and the first object
// present wins; a volume of another kind keeps kOther and is still returned as a valid object.
k8sclient::ObjectPtr VolumeTransform(const k8sclient::ObjectView& v) {
  auto o = std::make_shared<VolumeObject>();
  k8sclient::FillObject(v, *o);
  using K = kubelet::VolumeSource::Kind;
  kubelet::VolumeSource& s = o->source;
  const k8sclient::ObjectView spec = v.At({"spec"});
  auto partition = [](const k8sclient::ObjectView& x) {
    return static_cast<int32_t>(x.Int({"partition"}).value_or(0));
  };
  if (k8sclient::ObjectView x = spec.At({"local"}); x && x.IsObject()) {
    s.kind = K::kLocal;
  } else if (k8sclient::ObjectView x = spec.At({"awsElasticBlockStore"}); x && x.IsObject()) {
    s.kind = K::kAWSElasticBlockStore;
    s.aws = {.volume_id = std::string(x.String({"volumeID"})),
             .fs_type = std::string(x.String({"fsType"})),
             .partition = partition(x)};
  } else if (k8sclient::ObjectView x = spec.At({"gcePersistentDisk"}); x && x.IsObject()) {
    s.kind = K::kGCEPersistentDisk;
    s.gce = {.pd_name = std::string(x.String({"pdName"})),
             .fs_type = std::string(x.String({"fsType"})),
             .partition = partition(x)};
  } else if (k8sclient::ObjectView x = spec.At({"glusterfs"}); x && x.IsObject()) {
    s.kind = K::kGlusterfs;
    s.glusterfs = {.endpoints = std::string(x.String({"endpoints"})), .path = std::string(x.String({"path"}))};
  }
  return o;
}

// Whether an enabled metric divides by a request or limit. A new metric of that sort must be
// listed here too, or the pod list is read without its containers' resources, or not read at all.
bool NeedsResources(const metadata::MetricsConfig& m) {
  return m.k8s_pod_cpu_limit_utilization.enabled || m.k8s_pod_cpu_request_utilization.enabled ||
         m.k8s_container_cpu_limit_utilization.enabled || m.k8s_container_cpu_request_utilization.enabled ||
         m.k8s_pod_memory_limit_utilization.enabled || m.k8s_pod_memory_request_utilization.enabled ||
         m.k8s_container_memory_limit_utilization.enabled || m.k8s_container_memory_request_utilization.enabled;
}

}  // namespace

bool NeedsNodeCapacity(const metadata::MetricsConfig& m) {
  return m.k8s_container_cpu_node_utilization.enabled || m.k8s_pod_cpu_node_utilization.enabled ||
         m.k8s_container_memory_node_utilization.enabled || m.k8s_pod_memory_node_utilization.enabled;
}

KubeletScraper::KubeletScraper(std::shared_ptr<kubelet::RestClient> rc, const scraper::Settings& set,
                               ScraperOptions opts, const metadata::MetricsBuilderConfig& mbc, std::string node_name)
    : stats_provider_(rc),
      metadata_provider_(rc),
      logger_(set.telemetry.logger),
      opts_(std::move(opts)),
      mbs_{metadata::MetricsBuilder(mbc, set), metadata::MetricsBuilder(mbc, set), metadata::MetricsBuilder(mbc, set),
           metadata::MetricsBuilder(mbc, set)},
      needs_resources_(NeedsResources(mbc.metrics)) {
  const auto labelled = [&](std::string_view l) {
    return std::find(opts_.extra_metadata_labels.begin(), opts_.extra_metadata_labels.end(), l) !=
           opts_.extra_metadata_labels.end();
  };
  // Narrows the pod list to what the metrics and labels use. With only "container.id" configured
  // and no limit or request metric on, statuses are decoded while resources and volumes are left
  // out.
  pod_fields_ = {.resources = needs_resources_,
                 .container_ids = labelled(kubelet::kLabelContainerID),
                 .volumes = labelled(kubelet::kLabelVolumeType)};
  // Without a client or a node-utilisation metric the informer stays null: Start then does nothing
  // and Scrape works with a capacity of zero.
  if (NeedsNodeCapacity(mbc.metrics) && opts_.k8s_api_client != nullptr) {
    node_informer_ = k8sclient::NewSharedInformer(
        k8sclient::NodeSource(opts_.k8s_api_client, std::move(node_name), k8sclient::Form::kFull),
        {.name = "nodes", .logger = logger_, .resync = 5min});
    (void)node_informer_->SetTransform(NodeTransform);  // before Run: cannot fail
  }
}

KubeletScraper::~KubeletScraper() { (void)Shutdown(); }

Error KubeletScraper::Start() {
  // The joinable test keeps a second Start from adding the handlers again and replacing the
  // running thread.
  if (node_informer_ == nullptr || informer_task_.joinable()) return {};
  // The handlers hold a bare this, so the thread must end before the scraper does. There is no
  // delete handler: the last known capacity outlives the node object. A failed registration is
  // only logged, and capacity then stays at zero.
  Result<k8sclient::RegistrationPtr> reg = node_informer_->AddEventHandler(
      {.on_add = [this](const k8sclient::ObjectPtr& obj, bool) { AddOrUpdateNode(obj); },
       .on_update = [this](const k8sclient::ObjectPtr&, const k8sclient::ObjectPtr& obj) { AddOrUpdateNode(obj); }});
  if (!reg.ok()) logger_.Error("error adding event handler to node informer", {ErrorField(reg.error())});
  informer_task_ = std::jthread([inf = node_informer_](std::stop_token st) {
    NameThisThread("kubelet-node");
    inf->Run(st);
  });
  return {};
}

Error KubeletScraper::Shutdown() {
  logger_.Debug("executing close");
  // Joining here, from the destructor as well, matters: mu_ and node_info_ are declared after
  // informer_task_ and so are destroyed before the jthread's own destructor would join, while a
  // handler might still be writing to them.
  if (informer_task_.joinable()) {
    informer_task_.request_stop();
    informer_task_.join();
  }
  return {};
}

kubelet::NodeCapacity KubeletScraper::Node() const {
  std::shared_lock lock(mu_);
  return node_info_;
}

void KubeletScraper::AddOrUpdateNode(const k8sclient::ObjectPtr& obj) {
  // The cast yields null both for a null pointer and for another object type, which is why the log
  // line tests obj again.
  const auto* n = dynamic_cast<const NodeObject*>(obj.get());
  if (n == nullptr) {
    logger_.Error("object received was not of type v1.Node", {{"received", obj ? obj->Key() : std::string()}});
    return;
  }
  std::unique_lock lock(mu_);
  // CPU and memory are updated separately; an empty or unparsable text keeps the previous value. A
  // CPU of "3920m" has a milli-value of 3920 and is stored as 3.92 cores.
  if (!n->cpu.empty()) {
    if (Result<k8sclient::Quantity> q = k8sclient::ParseQuantity(n->cpu); q.ok()) {
      node_info_.cpu = static_cast<double>(q->MilliValue()) / 1000;
    }
  }
  if (!n->memory.empty()) {
    if (Result<k8sclient::Quantity> q = k8sclient::ParseQuantity(n->memory); q.ok()) {
      node_info_.memory = static_cast<double>(q->Value());
    }
  }
}

// Labels a claim's volume in two lookups, claim to volume name and volume name to source, made
// only when the key is not cached. Errors return before the cache is written, so the next scrape
// tries again.
Error KubeletScraper::DetailedPVCLabels(const Context& ctx, metadata::ResourceBuilder& rb, const std::string& key,
                                        const std::string& claim, const std::string& ns) {
  if (opts_.k8s_api_client == nullptr) return {};
  auto it = cached_volume_source_.find(key);
  if (it == cached_volume_source_.end()) {
    Result<k8sclient::ObjectPtr> pvc = opts_.k8s_api_client->Get(
        ctx, k8sclient::Resource{.resource = "persistentvolumeclaims"}, ns, claim, k8sclient::Form::kFull,
        [](const k8sclient::ObjectView& v) -> k8sclient::ObjectPtr {
          auto o = std::make_shared<ClaimObject>();
          k8sclient::FillObject(v, *o);
          o->volume_name = v.String({"spec", "volumeName"});
          return o;
        });
    if (!pvc.ok()) return pvc.error();
    const auto* c = dynamic_cast<const ClaimObject*>(pvc->get());
    // A claim not yet bound has an empty volumeName and ends here, before a volume is requested
    // with an empty name.
    if (c == nullptr || c->volume_name.empty()) {
      return Errorf("PersistentVolumeClaim {} does not have a volume name", claim);
    }
    // Persistent volumes are cluster-scoped, hence the empty namespace.
    Result<k8sclient::ObjectPtr> pv = opts_.k8s_api_client->Get(
        ctx, k8sclient::Resource{.resource = "persistentvolumes", .namespaced = false}, "", c->volume_name,
        k8sclient::Form::kFull, VolumeTransform);
    if (!pv.ok()) return pv.error();
    const auto* v = dynamic_cast<const VolumeObject*>(pv->get());
    if (v == nullptr) return Errorf("PersistentVolumeClaim {} does not have a volume name", claim);
    // A source of kind kOther is cached as well, so a volume without attributes of its own does
    // not cost two requests on every scrape.
    it = cached_volume_source_.emplace(key, v->source).first;
  }
  kubelet::SetPersistentVolumeLabels(rb, it->second);
  return {};
}

scraper::Scraped<tmetric::Metrics> KubeletScraper::Scrape(const Context& ctx) {
  // The summary is decoded pod by pod into the metrics, none of it kept
  // whole; the pod list, which the metrics read, comes first.
  Result<std::string> body = stats_provider_.SummaryBody(ctx);
  auto summary_failed = [&](const Error& err) {
    logger_.Error("call to /stats/summary endpoint failed", {ErrorField(err)});
    return scraper::Scraped<tmetric::Metrics>{tmetric::NewMetrics(), err};
  };
  if (!body.ok()) return summary_failed(body.error());
  kubelet::SummaryDecoder& decoder = stats_provider_.Decoder();
  // Decodes the whole body and drops the records, using the same decoder as the real pass, so both
  // refuse the same bodies.
  auto check = [&] {
    return decoder.DecodeEach(
        *body, [](const kubelet::NodeStats&) {}, [](const kubelet::PodStats&) {});
  };
  std::optional<kubelet::PodList> pods;
  if (!opts_.extra_metadata_labels.empty() || needs_resources_) {
    Result<kubelet::PodList> p = metadata_provider_.Pods(ctx, pod_fields_);
    if (!p.ok()) {
      // A summary that does not decode fails the scrape first.
      if (Error err = check()) return summary_failed(err);
      logger_.Error("call to /pods endpoint failed", {ErrorField(p.error())});
      return {tmetric::NewMetrics(), p.error()};
    }
    pods = std::move(*p);
  }
  // Parts handed on cannot be taken back: a summary to be handed on in
  // parts is checked whole before any.
  const bool parted = emit_ && body->size() >= parted_bytes_ && pods_per_part_ > 0;
  if (parted) {
    if (Error err = check()) return summary_failed(err);
  }
  const kubelet::NodeCapacity capacity = node_informer_ != nullptr ? Node() : kubelet::NodeCapacity{};
  // The setter captures ctx by reference, which holds because meta lives no longer than this call.
  const kubelet::Metadata meta(
      opts_.extra_metadata_labels, std::move(pods), capacity,
      [this, &ctx](metadata::ResourceBuilder& rb, const std::string& key, const std::string& claim,
                   const std::string& ns) { return DetailedPVCLabels(ctx, rb, key, claim, ns); });
  for (metadata::MetricsBuilder* mb : {&mbs_.node, &mbs_.pod, &mbs_.container, &mbs_.other}) mb->BeginScrape();
  tmetric::Metrics out = tmetric::NewMetrics();
  std::unordered_set<std::string> live;  // the pods' UIDs
  {
    kubelet::ScrapeAccumulator acc(logger_, meta, opts_.accumulator, mbs_, cpu_usage_calculator_, out);
    size_t in_part = 0;
    Error err = decoder.DecodeEach(
        *body, [&](const kubelet::NodeStats& n) { acc.Node(n); },
        [&](const kubelet::PodStats& p) {
          // Tested before acc.Pod, which may add the first cache entry through meta's setter: with
          // the emptiness test alone, that pod's UID would be missing and its new entry erased
          // below. The UID is copied because the record's text lasts only for the callback.
          if (!cached_volume_source_.empty() || opts_.accumulator.volume) live.emplace(p.pod_ref.uid);
          acc.Pod(p);
          // With 256 pods a part, a summary of 600 pods is cut after pods 256 and 512, and the
          // last 88 stay in the returned batch.
          if (parted && ++in_part == pods_per_part_) {
            in_part = 0;
            tmetric::Metrics part = acc.TakePart();
            // The consumer's error is recorded by the receive operation of
            // the part (the controller's); nothing is retried.
            if (part.ResourceMetrics().Len() > 0) (void)emit_(ctx, std::move(part));
          }
        });
    // The failed batch is dropped for an empty one, and the early return leaves the claim cache
    // unpruned, since live may lack pods that were not reached.
    if (err) {
      acc.Abandon();
      return summary_failed(err);
    }
    acc.Finish();
  }
  // Volume sources of pods gone from the summary are forgotten.
  if (!cached_volume_source_.empty()) {
    // Keys are "<pod UID>/<volume name>", so the text before the first slash is the UID:
    // "ab12/data" stays as long as "ab12" is in live.
    std::erase_if(cached_volume_source_,
                  [&](const auto& e) { return !live.contains(e.first.substr(0, e.first.find('/'))); });
  }
  return {std::move(out), {}};
}

}  // namespace quarnel::kubeletstatsreceiver
