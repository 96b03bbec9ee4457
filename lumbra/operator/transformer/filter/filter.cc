/*
 * Evaluates a boolean expression on each entry and discards the matching ones, all or a random
 * share. Build turns the ratio into an integer cutoff out of kRandomBound, and Drop compares a
 * fresh draw with it. Process and ProcessBatch both decide through Drop, hand discarded entries to
 * entry::Put and write the rest. The draw function is process-wide and guarded by a mutex.
 */
#include "lumbra/operator/transformer/filter/filter.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quarnel::transformer::filter {

namespace {

Result<int64_t> KernelRandomInt(int64_t bound) {
  // Rejection sampling keeps the draw uniform.
  const uint64_t range = static_cast<uint64_t>(bound);
  // The largest multiple of range that fits. For a bound of 1000 it is 18446744073709551000, and
  // the 616 values from there up are redrawn, as they would favour the low remainders. The bound
  // must be above zero because it is the divisor.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  while (true) {
    uint64_t r = 0;
    ssize_t n = ::getrandom(&r, sizeof(r), 0);
    if (n != static_cast<ssize_t>(sizeof(r))) {
      if (n < 0 && errno == EINTR) continue;
      return Errorf("read random source: {}", n < 0 ? std::strerror(errno) : "short read");
    }
    if (r < limit) return static_cast<int64_t>(r % range);
  }
}

std::mutex g_random_mu;
RandomInt& Random() {
  static RandomInt fn = KernelRandomInt;
  return fn;
}

Result<int64_t> DrawRandom(int64_t bound) {
  // The function is copied under the lock and called outside it, so a slow draw does not block
  // others and a replacement may itself call SetRandomInt.
  RandomInt fn;
  {
    std::lock_guard lock(g_random_mu);
    fn = Random();
  }
  return fn(bound);
}

}  // namespace

void SetRandomInt(RandomInt fn) {
  std::lock_guard lock(g_random_mu);
  Random() = fn ? std::move(fn) : RandomInt(KernelRandomInt);
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  auto prog = helper::ExprCompileBool(expression);
  if (!prog.ok()) return Errorf("failed to compile expression '{}': {}", expression, prog.error());
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(drop_ratio >= 0.0 && drop_ratio <= 1.0)) return Error::New("drop_ratio must be a number between 0 and 1");
  op->expression_ = std::move(prog).value();
  // The cast truncates: 0.0015 gives 1 and 0.0009 gives 0, which drops no matching entry.
  op->drop_cutoff_ = static_cast<int64_t>(drop_ratio * static_cast<double>(kRandomBound));
  return operators::OperatorPtr(op);
}

Result<bool> Transformer::Drop(entry::Entry& e) const {
  auto matched = helper::Eval(expression_, e);
  if (!matched.ok()) {
    Logger().Error("Running expressing returned an error", {ErrorField(matched.error())});
    return true;
  }
  const bool* b = matched.value().If<bool>();
  if (b == nullptr) {
    Logger().Error("Expression did not compile as a boolean");
    return true;
  }
  if (!*b) return false;
  auto r = DrawRandom(kRandomBound);
  if (!r.ok()) return r.error();
  // Draws run from 0 to 999, so a cutoff of 1000 drops every match and 0 drops none.
  return r.value() < drop_cutoff_;
}

Error Transformer::Process(const Context& ctx, entry::EntryPtr e) {
  auto drop = Drop(*e);
  if (!drop.ok() || drop.value()) {
    entry::Put(std::move(e));
    return drop.ok() ? Error() : drop.error();
  }
  return Write(ctx, std::move(e));
}

Error Transformer::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  std::vector<entry::EntryPtr> kept;
  kept.reserve(entries.size());
  std::vector<Error> errs;
  for (auto& e : entries) {
    auto drop = Drop(*e);
    if (!drop.ok()) errs.push_back(drop.error());
    if (!drop.ok() || drop.value()) {
      entry::Put(std::move(e));
      continue;
    }
    kept.push_back(std::move(e));
  }
  // Written even when nothing was kept, so an empty batch still goes out. Draw errors come before
  // the write error in the joined text.
  errs.push_back(WriteBatch(ctx, std::move(kept)));
  return Join(errs, kErrorListSeparator);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: filter
expr: 'attributes.level == "debug"'
)";

void Register() {
  operators::Register(
      "filter", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::filter
