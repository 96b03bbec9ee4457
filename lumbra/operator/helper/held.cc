/*
 * Tracks which read positions of a source are still needed and passes them along with calls as
 * context values. HeldPositions owns the slots; a HeldPosition is an id into them with a shared
 * reference, and a Reading leads from an entry's call number and index to its position. A hold
 * passes from Hold through Carry to Settle, which drops it or first notes where to go back to. The
 * mutexes of Reading and HeldPositions are never held together.
 */
#include "lumbra/operator/helper/held.h"

#include <atomic>

#include "lumbra/operator/helper/emitter.h"

namespace quarnel::helper {

namespace {

// The Reading of a call, as its context carries it.
struct ReadingMark {
  std::shared_ptr<Reading> reading;
};

// The positions a call's input holds for it.
struct HeldPositionsMark {
  std::shared_ptr<HeldPositions> holds;
};

// Numbers calls across the whole process, so an entry marked by one Reading does not match
// another. Numbering starts at 1, which leaves 0 for no call.
std::atomic<uint64_t> next_call{1};

Reading* ReadingOf(const Context& ctx) {
  if (!Rereads(ctx)) return nullptr;
  const ReadingMark* mark = ctx.Value<ReadingMark>();
  return mark != nullptr ? mark->reading.get() : nullptr;
}

}  // namespace

// Each hold gets its own slot, so two holds on the same offset are let go independently. The
// object must be owned by a shared_ptr, and the hold keeps it alive.
HeldPositionPtr HeldPositions::Hold(ReadPosition at) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_++;
  slots_.emplace(id, Slot{.at = at, .kept = false});
  return std::make_unique<HeldPosition>(shared_from_this(), id, at);
}

std::optional<ReadPosition> HeldPositions::Earliest() {
  std::lock_guard lock(mu_);
  std::optional<ReadPosition> out;
  for (const auto& [id, slot] : slots_) {
    if (!out || slot.at.offset < out->offset) out = slot.at;
  }
  return out;
}

void HeldPositions::Keep() {
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : slots_) slot.kept = true;
}

void HeldPositions::LetGo() {
  std::lock_guard lock(mu_);
  slots_.clear();
}

// Of several positions noted before TakeGoBack, the smallest offset wins: 500 and then 200 leaves
// 200, and a later 300 changes nothing.
void HeldPositions::GoBackTo(ReadPosition at) {
  std::lock_guard lock(mu_);
  if (!go_back_ || at.offset < go_back_->offset) go_back_ = at;
}

std::optional<ReadPosition> HeldPositions::TakeGoBack() {
  std::lock_guard lock(mu_);
  return std::exchange(go_back_, std::nullopt);
}

HeldPosition::~HeldPosition() {
  // A kept position stays until the input lets go of it: it was saved, and
  // its records are dropped for being read again.
  (void)Release();
}

// After LetGo the slot is gone, so this is false and Release succeeds: the records may be written
// on.
bool HeldPosition::Kept() {
  if (!of_) return false;
  std::lock_guard lock(of_->mu_);
  auto it = of_->slots_.find(id_);
  return it != of_->slots_.end() && it->second.kept;
}

bool HeldPosition::Release() {
  if (!of_) return true;
  {
    std::lock_guard lock(of_->mu_);
    auto it = of_->slots_.find(id_);
    if (it != of_->slots_.end()) {
      if (it->second.kept) return false;
      of_->slots_.erase(it);
    }
  }
  // Runs after the lock's scope has ended, because this may be the last reference and would
  // destroy the mutex with it.
  of_.reset();
  return true;
}

Reading::Reading(std::shared_ptr<HeldPositions> holds, std::vector<ReadPosition> at)
    : holds_(std::move(holds)), at_(std::move(at)), call_(next_call.fetch_add(1)) {}

void Reading::Mark(entry::Entry& e, size_t index) const {
  e.read_call = call_;
  e.read_index = static_cast<uint32_t>(index);
}

// `Has` is checked first since it also bounds the index into `at_`.
HeldPositionPtr Reading::Hold(const entry::Entry& e) const {
  if (!Has(e)) return nullptr;
  return holds_->Hold(at_[e.read_index]);
}

void Reading::Carry(HeldPositionPtr h) {
  std::lock_guard lock(mu_);
  carried_.push_back(std::move(h));
}

void Reading::Settle(bool taken) {
  std::vector<HeldPositionPtr> carried;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the holds are destroyed without `mu_`; their destructors lock the
    // positions' mutex.
    carried.swap(carried_);
  }
  if (taken || carried.empty()) return;  // the holds let go as they go
  ReadPosition earliest = carried.front()->At();
  for (const auto& h : carried) {
    if (h->At().offset < earliest.offset) earliest = h->At();
  }
  // The holds are still alive here, so the go-back position is noted before their slots disappear.
  holds_->GoBackTo(earliest);
}

Context WithReading(const Context& ctx, std::shared_ptr<Reading> reading) {
  return ctx.WithValue(ReadingMark{.reading = std::move(reading)});
}

HeldPositionPtr HoldReadPosition(const Context& ctx, const entry::Entry& e) {
  Reading* r = ReadingOf(ctx);
  return r != nullptr ? r->Hold(e) : nullptr;
}

bool ReadsAgain(const Context& ctx, const entry::Entry& e, const HeldPosition& h) {
  Reading* r = ReadingOf(ctx);
  return r != nullptr && r->Holds() == h.Of() && r->Has(e);
}

Context WithHeldPositions(const Context& ctx, std::shared_ptr<HeldPositions> holds) {
  return ctx.WithValue(HeldPositionsMark{.holds = std::move(holds)});
}

std::shared_ptr<HeldPositions> HeldPositionsOf(const Context& ctx) {
  const HeldPositionsMark* mark = ctx.Value<HeldPositionsMark>();
  return mark != nullptr ? mark->holds : nullptr;
}

// On true `h` is empty, either handed over or released; on false the caller still has it. Release
// is checked again because Keep may run after the first test.
bool CarryHeld(const Context& ctx, HeldPositionPtr& h) {
  if (!h) return true;
  if (h->Kept()) return false;
  Reading* r = ReadingOf(ctx);
  if (r != nullptr && r->Holds() == h->Of()) {
    r->Carry(std::move(h));
    return true;
  }
  if (!h->Release()) return false;
  h.reset();
  return true;
}

}  // namespace quarnel::helper
