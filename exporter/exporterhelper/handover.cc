/*
 * Keeps requests that wait between two exporters in one process-wide store, behind one mutex. The
 * open flag and the set of heirs decide what may enter, while the held requests have a life of
 * their own: closing the intake clears the heirs but leaves the requests for Take or Finish to
 * remove. TakesHandOver stands apart and reads a configuration, not the store.
 */
#include "exporter/exporterhelper/handover.h"

#include <map>
#include <mutex>

namespace quarnel::exporterhelper::handover {
namespace {

struct State {
  std::mutex mu;
  bool open = false;
  std::set<Key> heirs;
  std::map<Key, std::vector<Held>> held;
};

State& Shared() {
  static State s;
  return s;
}

}  // namespace

bool TakesHandOver(const component::Config& cfg) {
  cfgmap::Conf shown = cfgmap::Conf::New();
  // None is written as null, switched off as {enabled: false}.
  if (shown.Marshal(cfg) || !shown.Get("sending_queue").IsMap()) return false;
  // Only an explicit boolean false switches the queue off. A missing key or a value of another
  // kind counts as on.
  const cfgmap::Value enabled = shown.Get("sending_queue::enabled");
  return !(enabled.IsScalar() && enabled.scalar().kind() == Plain::Kind::Bool && !enabled.scalar().AsBool());
}

void ExpectHeirs(std::set<Key> heirs) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  s.heirs = std::move(heirs);
  s.open = true;
}

bool HasHeir(const component::ID& id, std::string_view signal) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  return s.open && s.heirs.count(Key{.id = id, .signal = std::string(signal)}) != 0;
}

bool Put(const component::ID& id, std::string_view signal, Context ctx, RequestPtr req) {
  State& s = Shared();
  Key key{.id = id, .signal = std::string(signal)};
  std::lock_guard lock(s.mu);
  // Checked under the same lock as the insert, so a CloseIntake cannot slip in between. The
  // arguments come by value: a caller that may get false must keep its own RequestPtr to go on
  // with.
  if (!s.open || s.heirs.count(key) == 0) return false;
  s.held[std::move(key)].push_back(Held{.ctx = std::move(ctx), .req = std::move(req)});
  return true;
}

void CloseIntake() {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  s.open = false;
  s.heirs.clear();
}

std::vector<Held> Take(const component::ID& id, std::string_view signal) {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  auto it = s.held.find(Key{.id = id, .signal = std::string(signal)});
  if (it == s.held.end()) return {};
  std::vector<Held> out = std::move(it->second);
  s.held.erase(it);
  return out;
}

std::vector<Unclaimed> Finish() {
  State& s = Shared();
  std::map<Key, std::vector<Held>> left;
  {
    std::lock_guard lock(s.mu);
    s.open = false;
    s.heirs.clear();
    // Swapped out under the lock, so that the counting below runs without it.
    left = std::exchange(s.held, {});
  }
  std::vector<Unclaimed> out;
  for (auto& [key, reqs] : left) {
    Unclaimed u{.key = key};
    for (const Held& h : reqs) {
      ++u.requests;
      u.items += h.req->ItemsCount();
    }
    out.push_back(std::move(u));
  }
  return out;  // the requests are let go here, outside the lock
}

}  // namespace quarnel::exporterhelper::handover
