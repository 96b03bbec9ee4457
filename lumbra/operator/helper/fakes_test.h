// Test doubles shared by the operator tests: an output that records what it
// receives (and may fail), a memory persister, and a logger observer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumbra/operator/helper/operator.h"

namespace quarnel::helper::testing {

// Records first and fails afterwards: when `fail` is set, the entries of the refused call are
// still in `received`. A batch of three followed by a single entry gives four in `received`, {3}
// in `batches` and 2 in `calls`.
class Sink final : public OutputOperator {
 public:
  static std::shared_ptr<Sink> Make(std::string id, const component::TelemetrySettings& settings = {}) {
    auto s = std::make_shared<Sink>();
    (void)s->Init(NewOutputConfig(std::move(id), "sink"), settings);  // id and type given: cannot fail
    return s;
  }
  Error Process(const Context&, entry::EntryPtr e) override {
    std::lock_guard lock(mu);
    received.push_back(std::move(e));
    ++calls;
    return fail;
  }
  Error ProcessBatch(const Context&, std::vector<entry::EntryPtr> entries) override {
    std::lock_guard lock(mu);
    batches.push_back(entries.size());
    for (auto& e : entries) received.push_back(std::move(e));
    ++calls;
    return fail;
  }
  // The flag is set even when `start_error` is returned, and the persister is kept as a plain
  // pointer that the sink does not own.
  Error Start(operators::Persister* p) override {
    started = true;
    persister = p;
    return start_error;
  }
  Error Stop() override {
    stopped = true;
    return stop_error;
  }

  // Guards what the two Process calls write; Start and Stop do not take it.
  std::mutex mu;
  std::vector<entry::EntryPtr> received;
  std::vector<size_t> batches;
  int calls = 0;
  Error fail;
  Error start_error;
  Error stop_error;
  bool started = false;
  bool stopped = false;
  operators::Persister* persister = nullptr;
};

// There is no lock around `data`, so calls must not overlap.
class MemoryPersister final : public operators::Persister {
 public:
  // Operations run in order on the same map, so a Get placed after a Set of its key in one batch
  // returns the new value.
  Error Batch(const Context&, std::vector<operators::Operation>& ops) override {
    for (auto& op : ops) {
      if (op.kind == operators::Operation::Kind::Set) data[op.key] = op.value;
      if (op.kind == operators::Operation::Kind::Delete) data.erase(op.key);
      if (op.kind == operators::Operation::Kind::Get) op.value = data[op.key];
    }
    return {};
  }
  Error Delete(const Context&, std::string_view key) override {
    data.erase(std::string(key));
    return {};
  }
  // An absent key is a success with empty text, the same answer as for a key stored with an empty
  // value.
  Result<std::string> Get(const Context&, std::string_view key) override {
    auto it = data.find(std::string(key));
    return it == data.end() ? std::string() : it->second;
  }
  Error Set(const Context&, std::string_view key, std::string_view value) override {
    data[std::string(key)] = value;
    return {};
  }
  std::map<std::string, std::string> data;
};

struct Observed {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>(Level::Debug);
  // Replaces `core`, so read `core` after this call; a pointer copied earlier belongs to another
  // observer and sees nothing logged through the new settings.
  component::TelemetrySettings Settings(Level min = Level::Debug) {
    core = std::make_shared<ObserverCore>(min);
    component::TelemetrySettings s;
    s.logger = quarnel::Logger(core);
    return s;
  }
};

}  // namespace quarnel::helper::testing
