// The last hand-off of a component that holds batches (the batch
// processor), made while it is shut down: nothing will send those items
// later, so a sending queue that has no room for them at once lets this
// call wait for room, within the call's deadline, even when it would refuse
// or when the service's stop already let its other waiting callers go; a
// queue kept in storage stores them at once. What still finds no room by
// the deadline is refused as by a full queue.
//
//   next->Consume(consumer::WithFinalFlush(ctx), batch);
//   if (consumer::IsFinalFlush(ctx)) ...
#pragma once

#include "internal/base/context.h"

namespace quarnel::consumer {

struct FinalFlush {};

inline Context WithFinalFlush(const Context& ctx) { return ctx.WithValue(FinalFlush{}); }
inline bool IsFinalFlush(const Context& ctx) { return ctx.Value<FinalFlush>() != nullptr; }

}  // namespace quarnel::consumer

namespace quarnel::consumer {

// The hand-off of a component that answered its own callers already and
// holds their only copy (the batch processor before a consumer that is not
// durable): it waits for a sending queue's export result only to be held
// back while the queue is busy. When the service's stop lets the offers
// that wait for their result go, such an offer's batch, already queued and
// still exported, counts as taken (success) rather than refused: the
// caller would otherwise send it again and have it queued twice.
//
//   next->Consume(consumer::WithCallersAnswered(ctx), batch);
struct CallersAnswered {};

inline Context WithCallersAnswered(const Context& ctx) { return ctx.WithValue(CallersAnswered{}); }
inline bool AreCallersAnswered(const Context& ctx) { return ctx.Value<CallersAnswered>() != nullptr; }

}  // namespace quarnel::consumer
