// One request in progress, shared by the connection (on its I/O thread) and
// the handler (on a worker thread). The connection pushes request body
// bytes and takes response bytes; the handler reads the body and writes the
// response through the same object. Every change the other side must see
// wakes the connection (outside the lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpserver/handler.h"

namespace quarnel::httpserver {

// Wakes the connection side of exchanges; callable from any thread.
class Waker {
 public:
  virtual ~Waker() = default;
  // tag: the exchange's (see Exchange::SetTag), 0 when it has none.
  virtual void Wake(int32_t tag) = 0;
};

class Exchange final : public nethttp::ResponseWriter {
 public:
  // ctx is the request's context; Abort calls cancel when there is one. A
  // connection serving one request at a time hands its own context and no
  // cancel: it cancels that context itself as it closes, which every abort
  // leads to.
  Exchange(size_t response_window, std::shared_ptr<Waker> wake, Context ctx, Context::CancelFunc cancel);

  // Whether a head the handler sends wakes the connection before the
  // response is finished or fills a window (HTTP/2 sends it at once).
  void WakeOnHead(bool on) { wake_on_head_ = on; }
  // Whether writes and a body close wake the connection only when it has
  // something to do then: a full response window, or a close while the
  // body is still coming (HTTP/1.1 before its head goes out: the connection
  // waits for the handler to finish or fill the window). Turned off once
  // the response is streamed.
  void WakeOnlyWhenNeeded(bool on) {
    std::lock_guard lock(mu_);
    quiet_ = on;
  }
  // Names this exchange in its wake-ups (an HTTP/2 stream id, not 0), so
  // that the connection looks only at the exchanges that changed. An
  // exchange is named once until the connection calls Unlist.
  void SetTag(int32_t tag) { tag_ = tag; }
  // For a handler run on the connection's thread, which nothing drains
  // while it runs: writes never wait for the response window.
  void Unbounded() { response_window_ = SIZE_MAX; }
  // Body reads wake the connection only when at least `full` bytes were
  // buffered before them (a connection that waits for room only once the
  // buffer holds that much: HTTP/1.1 and its body window). 0, the default:
  // every read wakes it (HTTP/2 gives the bytes back to flow control).
  void WakeOnReadWhenFull(size_t full) { read_wake_at_ = full; }
  // Lets the connection read the body straight into a waiting handler's
  // buffer (LendBodyDirect); only for a body of declared length on a
  // connection whose reads into such a loan never wait (each loan is one
  // non-blocking read, then CommitBody) and that calls WaitingForSocket
  // before it waits inside a loan of the exchange's buffer. Set before the
  // handler starts.
  void AllowDirectReads() { direct_ok_ = true; }
  // The smallest handler read that is filled in place.
  static constexpr size_t kMinDirectRead = 4096;

  // ---- handler side ----
  Result<size_t> ReadBody(std::span<uint8_t> buf);
  void CloseBody();
  nethttp::HeaderFields& Headers() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::span<const uint8_t> data) override;
  Error WriteJoined(std::span<const uint8_t> a, std::span<const uint8_t> b) override;
  nethttp::HeaderFields& Trailers() override { return trailers_; }
  int Status() const override;
  // The handler returned: sends 200 when nothing was sent, ends the response.
  void Finish();
  const Context& RequestContext() const { return ctx_; }

  // ---- connection side ----
  // False when the bytes were dropped (the body is abandoned or the
  // exchange aborted): TakeConsumed counts them at once.
  bool PushBody(std::span<const uint8_t> data);
  // Lends the n bytes after the body buffered so far, for the connection
  // to read into outside the lock; CommitBody(k) then adds the first k of
  // them (false when they were dropped, as with PushBody). One loan at a
  // time, always ended by CommitBody. With wake_reader false a handler
  // waiting for the body is not woken for these bytes: the connection
  // calls WakeReader before it waits for anything itself.
  std::span<uint8_t> LendBody(size_t n);
  // With direct reads allowed: when a handler is waiting in ReadBody with
  // at least kMinDirectRead bytes of room and nothing is buffered, lends up
  // to max bytes of the handler's own buffer (empty otherwise). CommitBody
  // ends the loan; the handler is woken once its buffer is full, or, when
  // wake_reader is set, with what it holds (the connection is done with
  // the buffer: it is about to wait, or the body has ended). The handler's buffer never
  // outlives the loan: it stays in ReadBody until CommitBody.
  std::span<uint8_t> LendBodyDirect(size_t max);
  bool CommitBody(size_t n, bool wake_reader = true);
  // Wakes a handler waiting for the body when there is something for it.
  void WakeReader();
  // The connection is about to wait for the socket inside a loan of the
  // exchange's buffer (until its CommitBody): a handler holding bytes in a
  // buffer it offered for direct reads gets them now.
  void WaitingForSocket();
  // Room for n body bytes at once (a connection that knows how much it
  // will hold: the smaller of its window and the declared length), so the
  // buffer is not grown and copied piece by piece.
  void ReserveBody(size_t n);
  // The body ended; an error is what reads return after the bytes pushed.
  void EndBody(const Error& err);
  size_t BodyBuffered();
  // The handler closed the body or returned: bytes pushed from now on are dropped.
  bool BodyAbandoned();
  bool BodyEnded();
  // Bytes the handler read (or dropped) since the last call.
  size_t TakeConsumed();
  // The head once it is ready (WriteHeader, first Write or Finish).
  bool TakeHead(int& status, nethttp::HeaderFields& header);
  // Copies up to max queued response bytes into dst; returns the count.
  // *ended, when given, tells whether the handler has finished and nothing
  // is left queued after this take: read under the same lock as the bytes,
  // so a last write made just before the handler returns is never missed.
  size_t TakeData(uint8_t* dst, size_t max, bool* ended = nullptr);
  // Moves every queued response byte into out (replacing its contents).
  void TakeAllData(std::vector<uint8_t>& out);
  size_t DataQueued();
  bool Finished();
  nethttp::HeaderFields TakeTrailers();
  // The peer or the server has gone: reads and writes fail, ctx is cancelled.
  void Abort(const Error& err);
  // Before looking at a tagged exchange that woke it: later changes wake
  // the connection again.
  void Unlist() { listed_.store(false, std::memory_order_seq_cst); }

 private:
  void SnapshotHeadLocked(bool last);
  // The handler is done with the body: what is buffered counts as consumed.
  void DropBodyLocked();
  // At least n bytes of room after the buffered body (not while lent).
  void MakeRoomLocked(size_t n);
  // Copies buffered body bytes into buf; wake tells whether the connection
  // waits for the room this makes.
  size_t TakeBufferedLocked(std::span<uint8_t> buf, bool& wake);
  // Queues data, waiting for room in the window; false once aborted.
  bool AppendLocked(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> data);
  void Wake() {
    if (!wake_) return;
    // seq_cst on both sides: either the connection's Unlist comes after
    // this and it then sees the change, or this sees it and names the
    // exchange again.
    if (tag_ != 0 && listed_.exchange(true, std::memory_order_seq_cst)) return;
    wake_->Wake(tag_);
  }

  std::shared_ptr<Waker> wake_;
  bool wake_on_head_ = true;
  bool quiet_ = false;  // under mu_
  int32_t tag_ = 0;
  std::atomic<bool> listed_{false};
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  size_t response_window_;

  // handler-owned until the head is taken
  nethttp::HeaderFields header_;
  nethttp::HeaderFields trailers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Body bytes [in_pos_, in_len_) of in_data_ (in_cap_ bytes); while
  // in_lent_ the connection fills the bytes after in_len_, which therefore
  // stay where they are.
  std::unique_ptr<uint8_t[]> in_data_;
  size_t in_cap_ = 0;
  size_t in_len_ = 0;
  size_t in_pos_ = 0;
  bool in_lent_ = false;
  bool in_end_ = false;
  Error in_err_;
  bool in_abandoned_ = false;
  size_t consumed_ = 0;
  size_t read_wake_at_ = 0;
  // A waiting handler's buffer, [0, dst_filled_) filled by direct reads;
  // dst_lent_ while the connection reads into it.
  bool direct_ok_ = false;
  std::span<uint8_t> dst_;
  size_t dst_filled_ = 0;
  bool dst_lent_ = false;
  bool dst_released_ = false;  // the connection hands dst_ back (it will wait or the body ends)
  bool conn_waits_socket_ = false;

  bool head_ready_ = false;
  bool head_taken_ = false;
  int status_ = 0;
  nethttp::HeaderFields head_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  bool finished_ = false;
  nethttp::HeaderFields final_trailers_;
  bool aborted_ = false;
  Error abort_err_;
};

// The handler's view of the request body.
class BodyReader final : public ReadCloser {
 public:
  explicit BodyReader(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return ex_->ReadBody(buf); }
  Error Close() override {
    ex_->CloseBody();
    return {};
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

}  // namespace quarnel::httpserver
