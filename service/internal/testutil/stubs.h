// Stub factories for the service's tests, over the data model's batches:
// receivers that keep their next consumer, processors that append a marker
// item, exporters that keep what they receive, and a forwarding connector.
// Every component logs its Start and Shutdown to a shared journal.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/internal/builders/builders.h"
#include "service/internal/testutil/items.h"

namespace quarnel::service::testutil {

// One journal is shared by pointer among the factories and the stubs they create, so events holds
// their starts and stops in the order of the calls. The maps are looked up by the name a stub
// logs: the component ID, or for a processor "<id>@<signal>". A test fills the maps before the
// service starts or stops the component and reads events afterwards. Nothing here locks, so calls
// that touch the same journal must not overlap.
struct Journal {
  std::vector<std::string> events;  // "start <id>" / "stop <id>"
  // The hook receives the host passed to Start, and its result becomes the result of Start. A name
  // without an entry gets a default Error.
  std::map<std::string, std::function<Error(const std::shared_ptr<component::Host>&)>> start_hooks;
  std::map<std::string, Error> shutdown_errors;  // what Shutdown of <id> returns
};

using EmptyConfig = component::TypedConfig<component::NoSettings>;

// Start and Shutdown behaviour shared by the stubs. It does not derive from the component
// interface, so each stub overrides the interface's methods itself and forwards them to DoStart
// and DoShutdown.
class Comp {
 public:
  Comp(std::shared_ptr<Journal> j, std::string name) : j_(std::move(j)), name_(std::move(name)) {}
  Error DoStart(const std::shared_ptr<component::Host>& host) {
    // Logged before the hook runs, so a component whose start fails still leaves its "start"
    // event, and a hook that reads the journal finds its own component there already.
    j_->events.push_back("start " + name_);
    auto it = j_->start_hooks.find(name_);
    // An entry holding an empty function would throw std::bad_function_call here, so leave the
    // name out of the map to get a plain start.
    return it == j_->start_hooks.end() ? Error() : it->second(host);
  }
  Error DoShutdown() {
    j_->events.push_back("stop " + name_);
    // Looked up with find because operator[] would insert an entry for each component that stops.
    auto it = j_->shutdown_errors.find(name_);
    return it == j_->shutdown_errors.end() ? Error() : it->second;
  }

 protected:
  std::shared_ptr<Journal> j_;
  std::string name_;
};

// A source without input of its own: next is public so that a test can push a batch into the
// pipeline by calling it.
template <class B>
class Receiver final : public component::Component, public Comp {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
  // The parameter hides the member of the same name, so the inner next is the parameter and the
  // outer one the member.
  Receiver(std::shared_ptr<Journal> j, std::string n, consumer::ConsumerPtr<B> next)
      : Comp(std::move(j), std::move(n)), next(std::move(next)) {}
  consumer::ConsumerPtr<B> next;
};

// Appends `marker` when it mutates, then passes the batch on.
template <class B>
class Processor final : public processor::Processor<B>, public Comp {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
  Processor(std::shared_ptr<Journal> j, std::string n, consumer::ConsumerPtr<B> next, bool mutates, int marker)
      : Comp(std::move(j), std::move(n)), next_(std::move(next)), mutates_(mutates), marker_(marker) {}
  // Reports the same flag that Consume tests, so the declared capability and the actual behaviour
  // agree.
  consumer::Capabilities Capabilities() const override { return {.mutates_data = mutates_}; }
  Error Consume(const Context& ctx, B b) override {
    // The markers show which processors ran and in what order: a batch holding 7 that passes
    // mutating processors with markers 1 and 2 arrives as 7, 1, 2.
    if (mutates_) AppendItem(b, marker_);
    return next_->Consume(ctx, b);
  }

 private:
  consumer::ConsumerPtr<B> next_;
  bool mutates_;
  int marker_;
};

// Each Consume adds one entry to received, was_owned and batches, so the same index in the three
// describes the same call. Consume takes no lock, so calls to one exporter must not overlap.
template <class B>
class Exporter final : public exporter::Exporter<B>, public Comp {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
  Exporter(std::shared_ptr<Journal> j, std::string n, bool mutates)
      : Comp(std::move(j), std::move(n)), mutates_(mutates) {}
  consumer::Capabilities Capabilities() const override { return {.mutates_data = mutates_}; }
  Error Consume(const Context&, B b) override {
    // The item values are stored apart from the batch handle, so this record stays as it was on
    // arrival even if the batch changes later.
    received.push_back(Items(b));
    was_owned.push_back(consumer::BatchTraits<B>::IsPipelineOwned(b));
    batches.push_back(b);
    // Returned after the batch was recorded, so an exporter told to fail still shows what it was
    // given. A test sets fail to choose the result.
    return fail;
  }
  std::vector<std::vector<int>> received;
  std::vector<bool> was_owned;
  // Handles of the batches received (they keep the memory, not a reference).
  std::vector<B> batches;
  Error fail;

 private:
  bool mutates_;
};

// Turns a batch of one signal into a new batch of another by copying the item values over, so the
// input is only read and the output shares nothing with it.
template <class In, class Out>
class Connector final : public connector::Connector<In>, public Comp {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& h) override { return DoStart(h); }
  Error Shutdown(const Context&) override { return DoShutdown(); }
  Connector(std::shared_ptr<Journal> j, std::string n, consumer::ConsumerPtr<Out> next)
      : Comp(std::move(j), std::move(n)), next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context& ctx, In b) override {
    Out out = consumer::BatchTraits<Out>::New();
    for (int v : Items(b)) AppendItem(out, v);
    // The result is kept while the batch is dealt with below, so a failing consumer does not skip
    // the release.
    Error err = next_->Consume(ctx, out);
    // Checked after Consume, so that it sees the state in which the consumers left the batch. The
    // reference obtained from New is given back here unless the pipeline owns the batch by then.
    if (!consumer::BatchTraits<Out>::IsPipelineOwned(out)) consumer::BatchTraits<Out>::Unref(out);
    return err;
  }

 private:
  consumer::ConsumerPtr<Out> next_;
};

// Everything the stubs created, by component ID text and signal.
struct Made {
  // Connectors use "<id>/<in>-><out>" instead. Creating a second component under the same key
  // replaces the first. The map shares ownership, so a stub can still be inspected after the
  // service has let go of it.
  std::map<std::string, std::shared_ptr<component::Component>> by_key;  // "<id>/<signal>"
  // T is the concrete stub, such as Exporter<ttrace::Traces>. An unknown key and a component of
  // another type both give null. The pointer is borrowed and stays valid while the entry or
  // another owner keeps the component.
  template <class T>
  T* Get(const std::string& key) const {
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : dynamic_cast<T*>(it->second.get());
  }
};

template <class B>
std::string SignalName() {
  if constexpr (std::is_same_v<B, tlog::Logs>) return "logs";
  else if constexpr (std::is_same_v<B, tmetric::Metrics>) return "metrics";
  else if constexpr (std::is_same_v<B, ttrace::Traces>) return "traces";
  else return "profiles";
}

inline component::CreateDefaultConfigFunc Cfg() {
  return {[] { return std::make_shared<EmptyConfig>(); }};
}

inline std::shared_ptr<receiver::Factory> ReceiverFactory(const std::string& type, std::shared_ptr<Journal> j,
                                                          std::shared_ptr<Made> made) {
  // The batch type travels as an empty std::type_identity value, from which decltype recovers it,
  // so one body yields the create function for each signal.
  auto fn = [j, made](auto tag) {
    using B = typename decltype(tag)::type;
    // Captures the shared pointers by value, so the journal and the record live as long as the
    // factory that holds this function.
    return [j, made](const Context&, const component::CreateSettings& set, component::ConfigPtr,
                     consumer::ConsumerPtr<B> next) -> Result<std::shared_ptr<component::Component>> {
      auto r = std::make_shared<Receiver<B>>(j, set.id.String(), next);
      made->by_key[set.id.String() + "/" + SignalName<B>()] = r;
      return std::shared_ptr<component::Component>(r);
    };
  };
  return receiver::NewFactory(component::MustNewType(type), Cfg(),
                              {.traces = {fn(std::type_identity<ttrace::Traces>{}), component::StabilityLevel::Beta},
                               .metrics = {fn(std::type_identity<tmetric::Metrics>{}), component::StabilityLevel::Beta},
                               .logs = {fn(std::type_identity<tlog::Logs>{}), component::StabilityLevel::Development}});
}

inline std::shared_ptr<processor::Factory> ProcessorFactory(const std::string& type, bool mutates, int marker,
                                                            std::shared_ptr<Journal> j, std::shared_ptr<Made> made) {
  auto fn = [=](auto tag) {
    using B = typename decltype(tag)::type;
    return [=](const Context&, const component::CreateSettings& set, component::ConfigPtr,
               consumer::ConsumerPtr<B> next) -> Result<std::shared_ptr<processor::Processor<B>>> {
      // The journal name and the lookup key differ: a processor "batch" for traces logs "start
      // batch@traces" but is found under "batch/traces". Hooks and shutdown errors need the form
      // with "@".
      auto p = std::make_shared<Processor<B>>(j, set.id.String() + "@" + SignalName<B>(), next, mutates, marker);
      made->by_key[set.id.String() + "/" + SignalName<B>()] = p;
      return std::shared_ptr<processor::Processor<B>>(p);
    };
  };
  return processor::NewFactory(
      component::MustNewType(type), Cfg(),
      {.traces = {fn(std::type_identity<ttrace::Traces>{}), component::StabilityLevel::Beta},
       .metrics = {fn(std::type_identity<tmetric::Metrics>{}), component::StabilityLevel::Beta},
       .logs = {fn(std::type_identity<tlog::Logs>{}), component::StabilityLevel::Beta}});
}

inline std::shared_ptr<exporter::Factory> ExporterFactory(const std::string& type, bool mutates,
                                                          std::shared_ptr<Journal> j, std::shared_ptr<Made> made) {
  auto fn = [=](auto tag) {
    using B = typename decltype(tag)::type;
    return [=](const Context&, const component::CreateSettings& set,
               component::ConfigPtr) -> Result<std::shared_ptr<exporter::Exporter<B>>> {
      // The name is the ID alone, so exporters created under one ID for two signals log identical
      // events and share a hook; their keys in Made still tell them apart.
      auto e = std::make_shared<Exporter<B>>(j, set.id.String(), mutates);
      made->by_key[set.id.String() + "/" + SignalName<B>()] = e;
      return std::shared_ptr<exporter::Exporter<B>>(e);
    };
  };
  return exporter::NewFactory(component::MustNewType(type), Cfg(),
                              {.traces = {fn(std::type_identity<ttrace::Traces>{}), component::StabilityLevel::Beta},
                               .metrics = {fn(std::type_identity<tmetric::Metrics>{}), component::StabilityLevel::Beta},
                               .logs = {fn(std::type_identity<tlog::Logs>{}), component::StabilityLevel::Beta}});
}

// A forwarding connector for the given pairs.
template <class... Pairs>
std::shared_ptr<connector::Factory> ConnectorFactory(const std::string& type, std::shared_ptr<Journal> j,
                                                     std::shared_ptr<Made> made) {
  // Only the slots of the given pairs are filled; with no pairs the fold below does nothing and
  // the options stay as constructed.
  connector::FactoryOptions opts;
  // May capture by reference because it runs before this function returns. The create function
  // stored in the slot outlives the call and therefore copies j and made.
  auto add = [&](auto pair) {
    using In = typename decltype(pair)::type::first_type;
    using Out = typename decltype(pair)::type::second_type;
    connector::SlotOf<In, Out>(opts) = {
        [=](const Context&, const component::CreateSettings& set, component::ConfigPtr,
            consumer::ConsumerPtr<Out> next) -> Result<std::shared_ptr<connector::Connector<In>>> {
          auto c = std::make_shared<Connector<In, Out>>(j, set.id.String(), next);
          made->by_key[set.id.String() + "/" + SignalName<In>() + "->" + SignalName<Out>()] = c;
          return std::shared_ptr<connector::Connector<In>>(c);
        },
        component::StabilityLevel::Alpha};
  };
  (add(std::type_identity<Pairs>{}), ...);
  return connector::NewFactory(component::MustNewType(type), Cfg(), opts);
}

}  // namespace quarnel::service::testutil
