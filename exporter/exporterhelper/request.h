// The request: one batch of one signal as it travels through an exporter's
// queue, batcher and sending stages.
//
// A request measures itself in items (log records, data points, spans,
// samples) and bytes (encoded OTLP export request), takes another request of
// its signal into itself and cuts itself into pieces no larger than a limit
// (MergeSplit), and after a partial failure names the part that must be sent
// again (OnError). A request and its batch belong to one task at a time;
// nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exporter/exporterhelper/sizer.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/shared_bytes.h"

namespace quarnel::exporterhelper {

// What an exporter sends for a request on every attempt: the encoded,
// possibly compressed request, and the compression's name for the
// "Content-Encoding" header (empty: none). Each attempt shares the bytes
// (an HTTP body holds a reference of its own), never copies them.
struct EncodedBody {
  SharedBytes bytes;
  std::string content_encoding;
};

class Request;
using RequestPtr = std::shared_ptr<Request>;

// The pieces of a merge and split, and what went wrong. Pieces may come
// with an error (records that fit in no piece were dropped); they are
// still to be sent.
struct MergeSplitResult {
  std::vector<RequestPtr> requests;
  Error err;
};

class Request : public std::enable_shared_from_this<Request> {
 public:
  virtual ~Request() = default;

  virtual int64_t BytesSize() const = 0;
  virtual int64_t ItemsCount() const = 0;

  // Merges other (may be null) into this request and cuts the result into
  // pieces of at most max_size in the unit of type (0: no limit). The pieces
  // come in the order they were cut, this request last when it still holds
  // data. Errors: "unknown sizer type" (type neither "items" nor "bytes"),
  // "invalid input type" (other of another signal); both leave the requests
  // unchanged.
  virtual MergeSplitResult MergeSplit(const Context& ctx, int64_t max_size, const SizerType& type,
                                      const RequestPtr& other) = 0;

  // The part of this request that err reports as failed: a new request
  // around the data of the first partial-failure error of this request's
  // signal found in err (depth first, through wraps and joins), or this
  // request itself when there is none. This request is never changed.
  virtual RequestPtr OnError(const Error& /*err*/) { return shared_from_this(); }

  // Runs fn once this request holds only the body it sends: its records
  // let go and their encoding compressed (a request encoded once, when its
  // body is set); a request that never is never runs it. fn is given the
  // body's size in bytes. The memory queue's bounds on bytes count a
  // request so: its unencoded bytes come back, and the body's size takes
  // their place. Several run in the order given. Set by the task that holds
  // the request, before it hands it on.
  void OnEncoded(std::function<void(int64_t)> fn) {
    if (!on_encoded_) {
      on_encoded_ = std::move(fn);
      return;
    }
    on_encoded_ = [first = std::move(on_encoded_), then = std::move(fn)](int64_t body) {
      first(body);
      then(body);
    };
  }

 protected:
  Request() = default;
  // Runs and forgets what OnEncoded was given.
  void Encoded(int64_t body_bytes) {
    if (auto fn = std::move(on_encoded_)) fn(body_bytes);
    on_encoded_ = nullptr;
  }

 private:
  std::function<void(int64_t)> on_encoded_;
};

Error ErrUnknownSizerType();
Error ErrInvalidInputType();

}  // namespace quarnel::exporterhelper
