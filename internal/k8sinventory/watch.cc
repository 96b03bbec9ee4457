/*
 * Follows the changes of one kind of cluster object, with one thread per namespace, and hands
 * events to the delivery function. StartWatch is the loop of such a thread: it picks a version to
 * start from and calls DoWatch, whose outcome says whether to end, to start over after a 410 or to
 * resume after a back-off. With a storage client, versions of delivered events are buffered by
 * Record and written by a second thread at intervals, so a later run can resume there. Stop
 * cancels the common context and joins the threads, which flush a last time.
 */
#include "internal/k8sinventory/watch.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/configretry/backoff.h"
#include "internal/base/thread.h"
#include "internal/k8sinventory/checkpoint.h"

namespace quarnel::k8sinventory {

// Returns the current step plus up to a fifth of it, then doubles the step up to the maximum. The
// addition does not enter the doubling: with a step of 5 s and r = 0.5 the results are 5.5 s, then
// 11 s. The maximum limits the step, not the result, so a step of 60 s can return 66 s.
std::chrono::nanoseconds VersionBackOff::Next() {
  double r = timing_.random ? timing_.random() : configretry::ThreadRandom();
  auto wait = current_ +
              std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(current_.count()) * 0.2 * r));
  current_ = std::min(current_ * 2, timing_.max_backoff);
  return wait;
}

namespace {

// The whole text has to be a number that fits: an empty text, "12a" and an overflowing value all
// give nullopt.
std::optional<int64_t> ParseInt(std::string_view v) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// The texts are those of the Kubernetes API; the configured exclusions are compared with them as
// they stand.
std::string_view TypeText(k8sclient::WatchEvent::Type t) {
  switch (t) {
    case k8sclient::WatchEvent::Type::kAdded: return "ADDED";
    case k8sclient::WatchEvent::Type::kModified: return "MODIFIED";
    case k8sclient::WatchEvent::Type::kDeleted: return "DELETED";
    case k8sclient::WatchEvent::Type::kBookmark: return "BOOKMARK";
    case k8sclient::WatchEvent::Type::kError: return "ERROR";
  }
  return "";
}

// The status object of an error event, as the server sent its parts.
std::string StatusJson(int code, std::string_view message) {
  std::string out = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":)";
  // The message is free text from the server and may hold quotes or line breaks, so it has to be
  // escaped.
  AppendJsonString(out, message);
  out += ",\"code\":" + std::to_string(code) + "}";
  return out;
}

// An object of another class, or none at all, gives an event with the type alone.
Event FromObject(std::string_view type, const k8sclient::ObjectPtr& obj) {
  Event out{.type = std::string(type)};
  if (const auto* u = dynamic_cast<const k8sclient::Unstructured*>(obj.get())) {
    out.object_json = u->json;
    out.name = u->name;
  }
  return out;
}

// How a watch ended: the context is over, the version is too old for the server (410), or it was
// refused or broken off by an error event.
enum class Outcome { kDone, kExpired, kRetry };

struct WatchRun {
  Outcome outcome = Outcome::kDone;
  // Starts as the version the watch was opened with and moves with each event or bookmark that
  // carries one, so it is where to resume.
  std::string last_version{};
  // Set by a delivered object, not by bookmarks, excluded events or error events.
  bool delivered = false;
};

class WatchObserver final : public Observer {
 public:
  WatchObserver(std::shared_ptr<k8sclient::Client> client, Logger logger, std::shared_ptr<storage::Client> storage,
                WatchFunc deliver, WatchConfig cfg, WatchTiming timing)
      : client_(std::move(client)),
        logger_(std::move(logger)),
        deliver_(std::move(deliver)),
        cfg_(std::move(cfg)),
        timing_(std::move(timing)),
        resource_(ResourceText(cfg_.selection.gvr)),
        configured_version_(cfg_.selection.resource_version) {
    // Without storage the pointer stays null, which turns Record and Flush into no-ops and lets
    // the configured version count. With storage the start version comes from the checkpoint or a
    // list.
    if (storage) checkpointer_ = std::make_unique<Checkpointer>(std::move(storage), logger_);
  }
  // Joins the threads while the members they use still exist.
  ~WatchObserver() override { Stop(); }

  Error Start(const Context& ctx) override {
    std::lock_guard lock(mu_);
    logger_.Info(
        "Started collecting",
        {{"gvr", resource_}, {"mode", std::string(kModeWatch)}, {"namespaces", StringList(cfg_.selection.namespaces)}});
    std::tie(ctx_, cancel_) = ctx.WithCancel();
    std::vector<std::string> namespaces = cfg_.selection.namespaces;
    if (namespaces.empty()) namespaces.emplace_back();
    for (const std::string& ns : namespaces) {
      // Each thread gets its own copy of the namespace and the context, so it need not lock mu_ to
      // read ctx_.
      tasks_.emplace_back([this, ns, run = ctx_] {
        NameThisThread("k8sobjects-watch");
        StartWatch(run, ns);
      });
    }
    return {};
  }

  void Stop() override {
    // Joined without holding the lock, since the threads may take a while to finish their last
    // flush.
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      if (cancel_) cancel_();
      tasks.swap(tasks_);
    }
    tasks.clear();
  }

 private:
  const std::string& ResourceName() const { return cfg_.selection.gvr.resource; }

  // The configured version is shared by the threads of all namespaces: once one of them finds it
  // expired, none uses it again.
  std::string ConfiguredVersion() {
    std::lock_guard lock(version_mu_);
    return configured_version_;
  }
  void ClearConfiguredVersion() {
    std::lock_guard lock(version_mu_);
    configured_version_.clear();
  }

  // Buffers the version; Flush writes it out. The background context lets an event delivered
  // during Stop still be recorded. A failure is logged and the watch goes on, at the price of
  // repeated events after a restart.
  void Record(const std::string& ns, const std::string& version) {
    if (!checkpointer_) return;
    if (Error err = checkpointer_->SetCheckpoint(Context::Background(), ns, ResourceName(), version)) {
      logger_.Error("failed to buffer resourceVersion",
                    {{"namespace", ns}, {"resource", ResourceName()}, ErrorField(err)});
    }
  }
  // The namespace serves the log entry only; the checkpointer is one for all namespaces.
  void Flush(const std::string& ns) {
    if (!checkpointer_) return;
    if (Error err = checkpointer_->Flush(Context::Background())) {
      logger_.Error("failed to flush checkpoints", {{"namespace", ns}, {"resource", ResourceName()}, ErrorField(err)});
    }
  }

  void StartWatch(const Context& ctx, const std::string& ns) {
    // A context of its own lets this method end its flush thread without ending the other
    // namespaces.
    auto [loop, cancel_loop] = ctx.WithCancel();
    std::jthread flusher;
    if (checkpointer_) {
      flusher = std::jthread([this, ns, loop = loop] {
        NameThisThread("k8sobjects-flush");
        while (loop.Sleep(timing_.flush_interval)) Flush(ns);
      });
    }
    std::string initial;
    if (cfg_.include_initial_state) {
      initial = SendInitialState(ctx, ns);
      // The list's version is recorded after those of the single objects, because the watch
      // continues from it.
      if (!initial.empty()) Record(ns, initial);
      Flush(ns);
    }
    // Lives across watches, so that repeated refusals wait longer and longer.
    VersionBackOff retry(timing_);
    std::string resume;
    while (!loop.Done()) {
      // Three sources in order: the version of the initial list, the one a retry resumes from, and
      // last the checkpoint, the configured version or a new list. The exchange empties the first
      // two, so each value is used for one watch.
      std::string version;
      if (!initial.empty()) {
        version = std::exchange(initial, {});
      } else if (!resume.empty()) {
        version = std::exchange(resume, {});
      } else {
        Result<std::string> got = GetResourceVersionWithRetry(loop, ns);
        if (!got.ok()) {
          logger_.Error("could not retrieve a resourceVersion",
                        {{"resource", resource_}, {"namespace", ns}, ErrorField(got.error())});
          // An error comes back only when the wait was ended, so there is nothing left to try.
          break;
        }
        version = std::move(*got);
      }
      WatchRun run = DoWatch(loop, ns, version);
      if (run.outcome == Outcome::kDone) break;
      if (run.outcome == Outcome::kExpired) {
        // Both places that could hand out the expired version are cleared. Otherwise the next
        // round would fetch the same one and get the same 410.
        ClearConfiguredVersion();
        if (checkpointer_) {
          if (Error err = checkpointer_->DeleteCheckpoint(Context::Background(), ns, ResourceName())) {
            logger_.Error("failed to delete persisted resourceVersion after watch restart",
                          {{"namespace", ns}, {"resource", ResourceName()}, ErrorField(err)});
          }
        }
        retry.Reset();
        continue;
      }
      // Refused or ended by an error event: again from the last version seen, after the back-off.
      if (run.delivered) retry.Reset();
      resume = run.last_version;
      if (!timing_.sleep(loop, retry.Next())) break;
    }
    // The order matters: the cancel wakes the flush thread from its sleep, the join waits for a
    // flush under way, and the final flush then writes what was recorded since.
    cancel_loop();
    if (flusher.joinable()) flusher.join();
    Flush(ns);
  }

  // Asks until there is a version or the context ends. The back-off is new for each call, so its
  // waits begin at the first step and do not mix with those of refused watches.
  Result<std::string> GetResourceVersionWithRetry(const Context& ctx, const std::string& ns) {
    VersionBackOff backoff(timing_);
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      Result<std::string> v = GetResourceVersion(ctx, ns);
      if (v.ok()) return v;
      logger_.Warn("could not retrieve a resourceVersion, will retry",
                   {{"resource", resource_}, {"namespace", ns}, ErrorField(v.error())});
      // The second value covers a sleep function that returns false although the context reports
      // no error.
      if (!timing_.sleep(ctx, backoff.Next())) return ctx.Err() ? ctx.Err() : Context::Canceled();
    }
  }

  Result<std::string> GetResourceVersion(const Context& ctx, const std::string& ns) {
    if (checkpointer_) {
      Result<std::string> got = checkpointer_->GetCheckpoint(ctx, ns, ResourceName());
      if (got.ok()) {
        logger_.Debug("loading persisted resourceVersion", {{"resourceVersion", *got}, {"namespace", ns}});
        // To Kubernetes "0" means any state the server has at hand, and a watch from it begins
        // with the existing objects, so it is no point to resume from.
        if (!got->empty() && *got != "0") return got;
      } else {
        // A checkpoint that cannot be read is treated like a missing one: the start version comes
        // from a list.
        logger_.Debug("loading persisted resourceVersion",
                      {{"resourceVersion", std::string()}, {"namespace", ns}, ErrorField(got.error())});
      }
      Result<std::string> listed = FetchListResourceVersion(ctx, ns);
      if (!listed.ok()) {
        logger_.Error("failed to retrieve resourceVersion from List() API",
                      {{"namespace", ns}, {"resource", resource_}, ErrorField(listed.error())});
        return listed;
      }
      logger_.Debug("retrieved resourceVersion from List() API", {{"resourceVersion", *listed}, {"namespace", ns}});
      // Stored and flushed before the first event, so that a restart during a quiet time resumes
      // here and misses nothing. If that fails, the watch still starts from the listed version.
      if (Error err = checkpointer_->SetCheckpoint(ctx, ns, ResourceName(), *listed)) {
        logger_.Error("failed to persist initial resourceVersion",
                      {{"namespace", ns}, {"resource", ResourceName()}, {"resourceVersion", *listed}, ErrorField(err)});
      }
      if (Error err = checkpointer_->Flush(ctx)) {
        logger_.Error("failed to flush initial resourceVersion",
                      {{"namespace", ns}, {"resource", ResourceName()}, {"resourceVersion", *listed}, ErrorField(err)});
      }
      return listed;
    }
    std::string configured = ConfiguredVersion();
    if (!configured.empty() && configured != "0") return configured;
    return FetchListResourceVersion(ctx, ns);
  }

  Result<std::string> FetchListResourceVersion(const Context& ctx, const std::string& ns) {
    // One object and its metadata are enough, as only the version of the list itself is used.
    k8sclient::ListOptions opts{
        .label_selector = cfg_.selection.label_selector, .field_selector = cfg_.selection.field_selector, .limit = 1};
    Result<k8sclient::ListPage> page = client_->ListOnePage(ctx, cfg_.selection.gvr, ns, opts,
                                                            k8sclient::Form::kMetadata, k8sclient::MetadataTransform);
    if (!page.ok()) return Errorf("could not perform initial list for watch on {}, {}", resource_, page.error());
    // Keeps an empty version and "0" from reaching the watch on this way, where they would bring
    // the existing objects again.
    if (page->resource_version.empty() || page->resource_version == "0") return std::string("1");
    return std::move(page->resource_version);
  }

  // Sends the existing objects as ADDED events and returns the list's version, from which the
  // watch goes on without a gap. An empty result after a failed list makes StartWatch look for a
  // version by the usual way.
  std::string SendInitialState(const Context& ctx, const std::string& ns) {
    logger_.Info("sending initial state",
                 {{"resource", resource_}, {"namespaces", StringList(cfg_.selection.namespaces)}});
    // Zero means no filter: with no checkpoint, or one that is not a number, each listed object is
    // sent.
    int64_t persisted = 0;
    if (checkpointer_) {
      Result<std::string> got = checkpointer_->GetCheckpoint(ctx, ns, ResourceName());
      if (got.ok() && !got->empty()) {
        logger_.Debug("retrieved persisted resourceVersion",
                      {{"resourceVersion", *got}, {"namespace", ns}, {"resource", ResourceName()}});
        persisted = ParseInt(*got).value_or(0);
      }
    }
    k8sclient::ListOptions opts{.label_selector = cfg_.selection.label_selector,
                                .field_selector = cfg_.selection.field_selector};
    Result<k8sclient::ListResult> list = client_->List(ctx, cfg_.selection.gvr, ns, opts, k8sclient::Form::kFull,
                                                       k8sclient::UnstructuredTransform);
    if (!list.ok()) {
      logger_.Error("error in listing objects for initial state", {{"resource", resource_}, ErrorField(list.error())});
      return {};
    }
    if (list->items.empty()) {
      logger_.Debug("no objects found for initial state", {{"resource", resource_}});
      return list->resource_version;
    }
    int64_t count = 0;
    for (const k8sclient::ObjectPtr& obj : list->items) {
      const std::string& version = obj->resource_version;
      // With a checkpoint of 120, objects at 118 and 120 are skipped and one at 121 is sent. One
      // whose version is not a number is sent as well, since a repeated event is better than a
      // lost one.
      if (persisted > 0) {
        std::optional<int64_t> v = ParseInt(version);
        if (!v) {
          logger_.Warn("could not parse object resourceVersion, emitting event to avoid data loss",
                       {{"object_resourceVersion", version},
                        {"namespace", ns},
                        {"resource", resource_},
                        {"error", "invalid syntax"}});
        } else if (*v <= persisted) {
          logger_.Debug("skipping object already processed before last checkpoint",
                        {{"persisted_resourceVersion", std::to_string(persisted)},
                         {"object_resourceVersion", version},
                         {"namespace", ns},
                         {"resource", resource_}});
          continue;
        }
      }
      deliver_(FromObject("ADDED", obj));
      if (!version.empty()) Record(ns, version);
      ++count;
    }
    logger_.Info(
        "initial state sent",
        {{"namespace", ns}, {"list_rv", list->resource_version}, {"resource", resource_}, {"object_count", count}});
    return list->resource_version;
  }

  // Keeps a watch open and reopens it by itself when the stream ends, is cut, cannot be decoded,
  // or fails to open for a reason other than 410 or 403. Those two, an error event and the end of
  // the context return to StartWatch.
  WatchRun DoWatch(const Context& ctx, const std::string& ns, const std::string& version) {
    WatchRun run{.last_version = version};
    std::optional<Context::Clock::time_point> last_open;
    for (;;) {
      if (ctx.Done()) return run;
      // The delay counts from the last opening. With 10 ms, a stream that ended after 4 ms waits 6
      // more, while one that lasted a second is reopened at once.
      if (last_open) {
        auto due = *last_open + timing_.min_restart_delay;
        if (auto now = Context::Clock::now(); now < due && !ctx.Sleep(due - now)) return run;
      }
      last_open = Context::Clock::now();
      k8sclient::ListOptions opts{.label_selector = cfg_.selection.label_selector,
                                  .field_selector = cfg_.selection.field_selector,
                                  .resource_version = run.last_version,
                                  .allow_watch_bookmarks = true};
      Result<std::unique_ptr<k8sclient::Watcher>> w = client_->Watch(
          ctx, cfg_.selection.gvr, ns, opts, k8sclient::Form::kFull, k8sclient::UnstructuredTransform);
      if (!w.ok()) {
        if (ctx.Done()) return run;
        if (k8sclient::IsGone(w.error())) {
          logger_.Info("received a 410, grabbing new resource version", {{"data", w.error().Message()}});
          run.outcome = Outcome::kExpired;
          return run;
        }
        // A missing permission will not change within moments, so this goes to the growing
        // back-off instead of the short restart delay.
        if (const auto* se = As<k8sclient::StatusError>(w.error()); se != nullptr && se->Code() == 403) {
          logger_.Error("watch refused, retrying with back-off",
                        {{"resource", resource_}, {"namespace", ns}, ErrorField(w.error())});
          run.outcome = Outcome::kRetry;
          return run;
        }
        logger_.Warn("error in watching object", {{"resource", resource_}, ErrorField(w.error())});
        // Tries again from the same version; the delay at the top of the loop sets the pace.
        continue;
      }
      for (;;) {
        k8sclient::WatchEvent ev;
        // Three results: an error, false at the orderly end of the stream, or true with the event
        // filled in.
        Result<bool> more = (*w)->Next(ev);
        if (!more.ok()) {
          if (ctx.Done()) return run;
          if (!Is(more.error(), k8sclient::kErrWatchCut)) {
            // Too large, too deep or not an event: the stream cannot go on past it.
            logger_.Warn("dropping a watch event that cannot be decoded",
                         {{"resource", resource_}, {"namespace", ns}, ErrorField(more.error())});
          }
          // Leaves the stream and reopens it from last_version, the last event that could be read.
          break;
        }
        if (!*more) break;  // the server ended the watch: open it again
        if (ev.type == k8sclient::WatchEvent::Type::kBookmark) {
          // Moves the point to resume from within this run; the checkpoint is not touched.
          if (!ev.resource_version.empty()) run.last_version = ev.resource_version;
          continue;
        }
        if (ev.type == k8sclient::WatchEvent::Type::kError) {
          // The version can also expire on an open stream. This is handled like a 410 at opening
          // and not delivered.
          if (ev.code == 410) {
            logger_.Info("received a 410, grabbing new resource version",
                         {{"data", std::to_string(ev.code) + ": " + ev.message}});
            run.outcome = Outcome::kExpired;
            return run;
          }
          // Does not count as delivered, so a server that sends nothing but errors meets ever
          // longer waits.
          deliver_(Event{.type = "ERROR", .object_json = StatusJson(ev.code, ev.message)});
          logger_.Warn(
              "Watch channel closed unexpectedly",
              {{"resource", resource_}, {"namespace", ns}, {"code", int64_t{ev.code}}, {"message", ev.message}});
          run.outcome = Outcome::kRetry;
          return run;
        }
        std::string_view type = TypeText(ev.type);
        // Set ahead of the exclusion check, so a reopened watch does not bring excluded events
        // again. They are not recorded, though, so a new run may receive and drop them once more.
        if (!ev.resource_version.empty()) run.last_version = ev.resource_version;
        if (cfg_.exclude.contains(type)) {
          logger_.Debug("dropping excluded data", {{"type", std::string(type)}});
          continue;
        }
        // Delivered first and recorded after: if the process ends in between, the event comes
        // twice and is not lost.
        deliver_(FromObject(type, ev.object));
        run.delivered = true;
        if (!ev.resource_version.empty()) Record(ns, ev.resource_version);
      }
    }
  }

  std::shared_ptr<k8sclient::Client> client_;
  Logger logger_;
  WatchFunc deliver_;
  // Has to stay ahead of resource_ and configured_version_, whose initializers read it.
  WatchConfig cfg_;
  WatchTiming timing_;
  std::string resource_;
  std::unique_ptr<Checkpointer> checkpointer_;
  // Guards configured_version_ and is separate from mu_, which belongs to Start and Stop.
  std::mutex version_mu_;
  std::string configured_version_;
  // Guards the context, its cancel function and the threads.
  std::mutex mu_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::vector<std::jthread> tasks_;
};

}  // namespace

// The storage client may be null; each run then starts from the configured version or a list.
std::unique_ptr<Observer> NewWatchObserver(std::shared_ptr<k8sclient::Client> client, Logger logger,
                                           std::shared_ptr<storage::Client> storage, WatchFunc deliver, WatchConfig cfg,
                                           WatchTiming timing) {
  return std::make_unique<WatchObserver>(std::move(client), std::move(logger), std::move(storage), std::move(deliver),
                                         std::move(cfg), std::move(timing));
}

}  // namespace quarnel::k8sinventory
