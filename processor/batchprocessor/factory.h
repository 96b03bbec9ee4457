// The batch processor: gathers the items of many small incoming batches into
// larger outgoing ones and hands them to the next consumer from tasks of its
// own. A send happens when send_batch_size items have gathered or when the
// timer (timeout) runs out; an outgoing batch never holds more than
// send_batch_max_size items when that is set. With metadata_keys every
// distinct combination of the callers' client metadata values under those
// keys gets its own shard (queue, pending batch, timer); callers that differ
// in them never share an outgoing batch.
//
// A consume call returns once the shard's queue (one slot per logical CPU)
// has taken the batch; a full queue holds the caller back, whatever its
// context says, but not for long: a caller that waits for room while the
// shard's send is refused is refused at once with that send's error, one
// that waits longer than Options::room_wait is refused with "the batch
// processor's queue is full", and once the service begins to stop
// (component::StopListener) every caller that waits or would wait is
// refused with "the batch processor is stopping". A refused call leaves its
// batch as it was: the caller may send it again (a client told 503, a log
// receiver's retrier). Downstream errors never reach the callers that were
// taken: a send refused with an error that is not permanent (a full sending
// queue) is tried again until taken or until the processor stops, and then
// once more as a final flush; any other failure is logged ("Sender
// failed") and its batch dropped. When the next consumer is durable
// (consumer/durable.h: a sending queue kept in storage) a consume call
// returns only once its items were handed on, with the error of that send
// if it failed, so that success still means the data is kept; a refused
// call gets its items that were not handed on back into its batch, so that
// a caller that sends the batch again sends them whole; as every
// caller then waits, a shard sends what is pending as soon as nothing more
// is queued for it (at once when every caller that came waits for it), not
// at send_batch_size or the timer, and callers that come while a send is
// under way share the next one. Outgoing
// batches travel with a fresh context that carries only the shard's client
// metadata.
//
// Shards are strands on a bounded pool of worker threads: one shard's
// batches are handled by one worker at a time, in arrival order, but the
// number of threads does not grow with the number of shards. A shard with
// nothing queued or pending for idle_shard_ttl is removed (its key makes a
// new shard when it comes back), and a cardinality limit of 0 still stops at
// shard_ceiling shards. A refused new key gets the permanent error
// "Permanent error: too many batcher metadata-value combinations".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "component/processor/processor.h"
#include "processor/batchprocessor/config.h"

namespace quarnel::batchprocessor {

// "batch"
const component::Type& ComponentType();

struct Options {
  // Worker threads of a processor with metadata_keys; 0: the number of
  // logical CPUs. A processor without metadata_keys has one.
  size_t workers = 0;
  // Shards with nothing queued or pending for this long are removed.
  std::chrono::nanoseconds idle_shard_ttl = std::chrono::minutes(5);
  // The most shards a processor keeps, whatever the configured limit.
  uint32_t shard_ceiling = 10000;
  // How long a caller waits for room in a shard's queue before it is
  // refused: well under the 10 s an OTLP client usually waits for its
  // answer.
  std::chrono::nanoseconds room_wait = std::chrono::seconds(5);
};

// The factory of type "batch": traces, metrics and logs at Beta; no
// profiles.
std::shared_ptr<processor::Factory> NewFactory(const Options& opts = {});

}  // namespace quarnel::batchprocessor
