/*
 * Lists one kind of cluster object again and again and hands each non-empty page to the delivery
 * function. Start runs one thread per namespace; each stays in Pull, which calls ListAll once per
 * interval until the context ends. The threads share the client, the configuration and the
 * delivery function, so deliveries for different namespaces can overlap. Stop cancels the context
 * and joins the threads, so it must not be called from the delivery function.
 */
#include "internal/k8sinventory/pull.h"

#include <mutex>
#include <thread>

#include "internal/base/thread.h"

namespace quarnel::k8sinventory {

namespace {

class PullObserver final : public Observer {
 public:
  PullObserver(std::shared_ptr<k8sclient::Client> client, Logger logger, PullFunc deliver, PullConfig cfg)
      : client_(std::move(client)), logger_(std::move(logger)), deliver_(std::move(deliver)), cfg_(std::move(cfg)) {}
  // The threads use this object's members, so they have to end before those are destroyed.
  ~PullObserver() override { Stop(); }

  Error Start(const Context& ctx) override {
    std::lock_guard lock(mu_);
    logger_.Info("Started collecting", {{"gvr", ResourceText(cfg_.selection.gvr)},
                                        {"mode", std::string(kModePull)},
                                        {"namespaces", StringList(cfg_.selection.namespaces)}});
    std::tie(ctx_, cancel_) = ctx.WithCancel();
    std::vector<std::string> namespaces = cfg_.selection.namespaces;
    // One empty name stands for the cluster-wide request.
    if (namespaces.empty()) namespaces.emplace_back();
    for (const std::string& ns : namespaces) {
      tasks_.emplace_back([this, ns, run = ctx_] {
        NameThisThread("k8sobjects-pull");
        Pull(run, ns);
      });
    }
    return {};
  }

  void Stop() override {
    // Moved out under the lock but joined after it; a second Stop finds an empty vector.
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      if (cancel_) cancel_();
      tasks.swap(tasks_);
    }
    tasks.clear();  // joins
  }

 private:
  void Pull(const Context& ctx, const std::string& ns) {
    k8sclient::ListOptions opts{.label_selector = cfg_.selection.label_selector,
                                .field_selector = cfg_.selection.field_selector,
                                .limit = cfg_.page_size};
    if (!cfg_.selection.resource_version.empty()) {
      opts.resource_version = cfg_.selection.resource_version;
      opts.resource_version_match = "Exact";
    }
    auto next = Context::Clock::now();
    while (!ctx.Done()) {
      ListAll(ctx, ns, opts);
      next += cfg_.interval;
      auto now = Context::Clock::now();
      // A list that took 10 minutes of an hour leaves a wait of 50. One that took longer than the
      // interval is followed by the next at once, and missed rounds are not made up.
      if (next < now) next = now;
      if (!ctx.Sleep(next - now)) return;
    }
  }

  // Every page of one list, each delivered on its own.
  void ListAll(const Context& ctx, const std::string& ns, k8sclient::ListOptions opts) {
    opts.continue_token.clear();
    do {
      Result<k8sclient::ListPage> page = client_->ListOnePage(ctx, cfg_.selection.gvr, ns, opts, k8sclient::Form::kFull,
                                                              k8sclient::UnstructuredTransform);
      if (!page.ok()) {
        // An error caused by Stop is not worth a log entry.
        if (ctx.Done()) return;
        logger_.Error("error in pulling object",
                      {{"resource", ResourceText(cfg_.selection.gvr)}, ErrorField(page.error())});
        // Gives up the remaining pages; the next interval starts again from the first.
        return;
      }
      if (!page->items.empty()) deliver_(page->items);
      opts.continue_token = std::move(page->continue_token);
    } while (!opts.continue_token.empty() && !ctx.Done());
  }

  std::shared_ptr<k8sclient::Client> client_;
  Logger logger_;
  PullFunc deliver_;
  PullConfig cfg_;
  // Guards the context, its cancel function and the threads.
  std::mutex mu_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::vector<std::jthread> tasks_;
};

}  // namespace

std::unique_ptr<Observer> NewPullObserver(std::shared_ptr<k8sclient::Client> client, Logger logger, PullFunc deliver,
                                          PullConfig cfg) {
  return std::make_unique<PullObserver>(std::move(client), std::move(logger), std::move(deliver), std::move(cfg));
}

}  // namespace quarnel::k8sinventory
