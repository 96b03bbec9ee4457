// Read positions held by an operator that keeps records past the call that
// brought them (a pending multiline event of `recombine`), for an input that
// reads a source again from a saved position (a file read with a storage
// extension).
//
// The input keeps one HeldPositions per source and gives each call whose
// records it can read again a Reading: each entry is marked with its record
// of the call. An operator that keeps an entry asks HoldReadPosition for a
// hold on where it was read; while the hold lives, the input saves a
// position no later than that (Earliest), so a start after a kill or a stop
// reads the kept records again. When the operator writes the records on, it
// carries the hold into the call it writes in (CarryHeld): the input lets it
// go once that call's records were taken, and reads again from it when they
// were not. At its stop the input keeps every hold it saved (Keep): their
// records are read again at the next start, so whoever holds them drops them
// instead of writing them (Kept, Release); a hold the input cannot read again
// (its file gone, truncated or moved away) is let go (LetGo), and its records
// are written on as they stand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "lumbra/entry/entry.h"

namespace quarnel::helper {

// Where a record begins in a source: its byte offset and the number of
// records before it.
struct ReadPosition {
  int64_t offset = 0;
  int64_t records = 0;
};

class HeldPosition;

// The positions of one source that operators hold. Safe for concurrent use.
class HeldPositions : public std::enable_shared_from_this<HeldPositions> {
 public:
  std::unique_ptr<HeldPosition> Hold(ReadPosition at);
  // The earliest position held or kept, if any.
  std::optional<ReadPosition> Earliest();
  // Marks every position held now as kept: saved, its records read again.
  void Keep();
  // Lets go of every position held or kept: their records are written on.
  void LetGo();
  // Where the input reads again from after a call whose records were not
  // taken, noted by Reading::Settle and taken (once) by the input.
  void GoBackTo(ReadPosition at);
  std::optional<ReadPosition> TakeGoBack();

 private:
  friend class HeldPosition;
  struct Slot {
    ReadPosition at;
    bool kept = false;
  };
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, Slot> slots_;
  std::optional<ReadPosition> go_back_;
};

// One held position; destroying it lets go of it.
class HeldPosition {
 public:
  HeldPosition(std::shared_ptr<HeldPositions> of, uint64_t id, ReadPosition at)
      : of_(std::move(of)), id_(id), at_(at) {}
  ~HeldPosition();
  HeldPosition(const HeldPosition&) = delete;
  HeldPosition& operator=(const HeldPosition&) = delete;

  // Whether the input's stop saved this position: its records are read
  // again at the next start.
  bool Kept();
  // Lets go of the position unless it was kept; whether it let go (false:
  // kept, the records must not be written on).
  bool Release();
  const ReadPosition& At() const { return at_; }
  const HeldPositions* Of() const { return of_.get(); }

 private:
  std::shared_ptr<HeldPositions> of_;  // none once released
  uint64_t id_;
  ReadPosition at_;
};
using HeldPositionPtr = std::unique_ptr<HeldPosition>;

// One call of an input whose records can be read again: where each of its
// records begins, and the holds written on in it.
class Reading {
 public:
  Reading(std::shared_ptr<HeldPositions> holds, std::vector<ReadPosition> at);
  // Marks the entry as the call's record `index`.
  void Mark(entry::Entry& e, size_t index) const;
  // A hold on where the entry was read, when it is a record of this call.
  HeldPositionPtr Hold(const entry::Entry& e) const;
  bool Has(const entry::Entry& e) const { return e.read_call == call_ && e.read_index < at_.size(); }
  // Takes a hold whose records are written on in this call.
  void Carry(HeldPositionPtr h);
  const HeldPositions* Holds() const { return holds_.get(); }
  // After the call: taken, the carried holds are let go; not taken, the
  // earliest of them is where the input reads again from (GoBackTo).
  void Settle(bool taken);

 private:
  std::shared_ptr<HeldPositions> holds_;
  std::vector<ReadPosition> at_;
  uint64_t call_;
  std::mutex mu_;
  std::vector<HeldPositionPtr> carried_;
};

// The context of a call given a Reading; the input's records must also be
// marked as read again (WithRereads). WithoutRereads takes it back.
Context WithReading(const Context& ctx, std::shared_ptr<Reading> reading);
// A hold on where `e` was read, when `ctx` is a call of an input that reads
// it again and `e` is one of the call's records; none otherwise.
HeldPositionPtr HoldReadPosition(const Context& ctx, const entry::Entry& e);
// Whether `e` is a record of the call of `ctx`, which reads again the
// source that `h` holds a position of.
bool ReadsAgain(const Context& ctx, const entry::Entry& e, const HeldPosition& h);
// The positions that an input reading a source again gives with a call
// (WithHeldPositions), for it to make the call's Reading; none otherwise.
Context WithHeldPositions(const Context& ctx, std::shared_ptr<HeldPositions> holds);
std::shared_ptr<HeldPositions> HeldPositionsOf(const Context& ctx);
// Hands the hold (when there is one) over to the call of `ctx` when the
// call reads its source again (the same positions); else lets go of it.
// False when the hold was kept: it stays, and its records must not be
// written on.
bool CarryHeld(const Context& ctx, HeldPositionPtr& h);

}  // namespace quarnel::helper
