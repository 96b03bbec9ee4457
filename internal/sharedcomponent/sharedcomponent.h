// Shared component instances: one running instance per decoded
// configuration, used by every pipeline node built from that configuration.
// It is started once and stopped once, and each status event it reports
// reaches every user, later users first receiving the last five events.
//
// Entries are keyed by an owning reference to the configuration (compared
// by identity), so a configuration's address cannot be reused by a new one
// while its entry exists.
//
//   static sharedcomponent::Map<std::shared_ptr<const Config>, OtlpReceiver> receivers;
//   auto shared = receivers.LoadOrStore(cfg, [&] { return NewOtlpReceiver(...); });
//   (*shared)->Unwrap()->RegisterLogs(next);
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "component/component.h"
#include "component/componentstatus/status.h"

namespace quarnel::sharedcomponent {

// The host the shared instance sees: the first user's host, whose reports
// go to every user.
class HostWrapper final : public component::Host, public componentstatus::Reporter {
 public:
  explicit HostWrapper(std::shared_ptr<component::Host> host) : host_(std::move(host)) {}

  component::Extensions GetExtensions() const override { return host_->GetExtensions(); }

  // Keeps the event among the last five and hands it to every source, in
  // the order they were added. Without sources the event is dropped.
  void Report(const componentstatus::Event& event) override {
    std::lock_guard lock(mu_);
    if (sources_.empty()) return;
    previous_[cursor_] = event;
    cursor_ = (cursor_ + 1) % previous_.size();
    for (const auto& s : sources_) AsReporter(*s)->Report(event);
  }

  // Replays the stored events, oldest first, to a new source, then adds it.
  // A host that takes no reports is ignored.
  void AddSource(std::shared_ptr<component::Host> source) {
    if (!AsReporter(*source)) return;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < previous_.size(); ++i) {
      const auto& ev = previous_[(cursor_ + i) % previous_.size()];
      if (ev) AsReporter(*source)->Report(*ev);
    }
    sources_.push_back(std::move(source));
  }

 private:
  static componentstatus::Reporter* AsReporter(component::Host& h) {
    return dynamic_cast<componentstatus::Reporter*>(&h);
  }

  std::shared_ptr<component::Host> host_;
  std::mutex mu_;
  std::vector<std::shared_ptr<component::Host>> sources_;
  std::array<std::optional<componentstatus::Event>, 5> previous_;
  size_t cursor_ = 0;
};

// One shared instance of C. It hears the stop begin for C when C listens
// (component::StopListener): each user's pipeline node tells it.
template <class C>
class Component final : public component::Component, public component::StopListener {
 public:
  Component(std::shared_ptr<C> c, std::function<void()> remove)
      : component_(std::move(c)), remove_(std::move(remove)) {}

  const std::shared_ptr<C>& Unwrap() const { return component_; }

  // Starts the wrapped component on the first call; every caller gets the
  // result of that one start and is added as a status source.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    bool first = false;
    std::call_once(start_once_, [&] {
      first = true;
      host_wrapper_ = std::make_shared<HostWrapper>(host);
      host_wrapper_->AddSource(host);
      start_err_ = component_->Start(ctx, host_wrapper_);
    });
    if (!first) host_wrapper_->AddSource(host);
    return start_err_;
  }

  void StopBegins() override {
    if constexpr (std::is_base_of_v<component::StopListener, C>) component_->StopBegins();
  }

  // Stops the wrapped component on the first call and removes the entry
  // from its map whatever the result; later calls return success.
  Error Shutdown(const Context& ctx) override {
    Error err;
    std::call_once(stop_once_, [&] {
      err = component_->Shutdown(ctx);
      if (remove_) remove_();
    });
    return err;
  }

 private:
  std::shared_ptr<C> component_;
  std::once_flag start_once_;
  Error start_err_;
  std::once_flag stop_once_;
  std::function<void()> remove_;
  std::shared_ptr<HostWrapper> host_wrapper_;
};

// Shared instances keyed by configuration. Key is an owning pointer type
// (std::shared_ptr<const X>) compared by the identity of what it owns.
template <class Key, class C>
class Map {
 public:
  Map() : state_(std::make_shared<State>()) {}

  // The instance stored under key; if none, create() makes one, which is
  // stored. A creation failure is returned and nothing is stored.
  Result<std::shared_ptr<Component<C>>> LoadOrStore(const Key& key,
                                                    const std::function<Result<std::shared_ptr<C>>()>& create) {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->components.find(key); it != state_->components.end()) return it->second;
    Result<std::shared_ptr<C>> made = create();
    if (!made) return made.error();
    std::weak_ptr<State> weak = state_;
    auto remove = [weak, key] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->mu);
        s->components.erase(key);
      }
    };
    auto shared = std::make_shared<Component<C>>(std::move(*made), std::move(remove));
    state_->components.emplace(key, shared);
    return shared;
  }

  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->components.size();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<Key, std::shared_ptr<Component<C>>, std::owner_less<>> components;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::sharedcomponent
