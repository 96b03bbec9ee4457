/*
 * Carries one request's body to the handler and the response back, through two buffers guarded by
 * mu_. Handler calls wait on cv_; the connection is called through the Waker instead, after mu_ is
 * released. Body bytes arrive by PushBody, by a loan of the buffer (LendBody, then CommitBody) or
 * straight in the handler's own buffer (LendBodyDirect, then CommitBody), and consumed_ counts
 * them once read or dropped. The head is fixed once, by WriteHeader, the first write or Finish,
 * and later header changes do not reach it.
 */
#include "internal/httpserver/exchange.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quarnel::httpserver {

namespace {

const Error& ErrClosed() {
  static const Error kErr = Error::Sentinel("connection closed");
  return kErr;
}

// Drops the consumed prefix of buf once it is more than half of it.
void Compact(std::vector<uint8_t>& buf, size_t& pos) {
  if (pos == buf.size()) {
    buf.clear();
    pos = 0;
  } else if (pos > buf.size() / 2) {
    // Erasing only past the half moves fewer bytes than were consumed: at pos 51 of 100, 49 move.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    pos = 0;
  }
}

}  // namespace

Exchange::Exchange(size_t response_window, std::shared_ptr<Waker> wake, Context ctx, Context::CancelFunc cancel)
    : wake_(std::move(wake)), ctx_(std::move(ctx)), cancel_(std::move(cancel)), response_window_(response_window) {}

size_t Exchange::TakeBufferedLocked(std::span<uint8_t> buf, bool& wake) {
  if (in_pos_ == in_len_ || in_abandoned_) return 0;
  // Judged on the amount held before this read; with read_wake_at_ at 0 it is true for every read
  // that finds bytes.
  wake = in_len_ - in_pos_ >= read_wake_at_;
  const size_t n = std::min(buf.size(), in_len_ - in_pos_);
  std::memcpy(buf.data(), in_data_.get() + in_pos_, n);
  in_pos_ += n;
  consumed_ += n;
  // During a loan the connection fills the bytes at in_len_, so the positions must stay until
  // CommitBody.
  if (in_pos_ == in_len_ && !in_lent_) in_pos_ = in_len_ = 0;
  return n;
}

// Takes buffered bytes first, then may offer buf itself to the connection, and falls back to
// waiting for the buffer if that gave nothing. A result of 0 for a buffer that is not empty means
// the body has ended.
Result<size_t> Exchange::ReadBody(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  size_t n = 0;
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    if (direct_ok_) {
      n = TakeBufferedLocked(buf, wake);
      // Room left and nothing else buffered: the connection may go on
      // reading straight into buf. With bytes in hand the handler waits only
      // while the connection is not waiting for the socket itself, and the
      // connection hands buf back before it does.
      if (buf.size() - n >= kMinDirectRead && in_pos_ == in_len_ && !in_end_ && !in_abandoned_ && !aborted_ &&
          (n == 0 || !conn_waits_socket_)) {
        // Offered before the unlock below, so the connection finds the buffer as soon as it is
        // woken.
        dst_ = buf;
        dst_filled_ = n;
        dst_released_ = false;
        if (wake) {  // the connection may be waiting for the room just made
          wake = false;
          lock.unlock();
          Wake();
          lock.lock();
        }
        const size_t had = n;
        cv_.wait(lock, [&] {
          // The loan is tested first: not even an abort may return buf to the caller while the
          // connection still writes into it. A read with nothing in hand is content with any byte;
          // one that already had some waits for a full buffer or a release.
          return !dst_lent_ && (dst_filled_ == dst_.size() || dst_released_ || (had == 0 && dst_filled_ > 0) ||
                                in_pos_ < in_len_ || in_end_ || in_abandoned_ || aborted_);
        });
        // TakeBufferedLocked already counted the first had bytes: with had 1000 and 5000 filled,
        // 4000 are added.
        consumed_ += dst_filled_ - had;
        n = std::exchange(dst_filled_, 0);
        dst_ = {};
      }
    }
    if (n == 0) {
      cv_.wait(lock, [&] { return in_pos_ < in_len_ || in_end_ || in_abandoned_ || aborted_; });
      n = TakeBufferedLocked(buf, wake);
      if (n == 0) {
        // An abort after the body ended does not hide that end, so a complete body still reads as
        // complete.
        if (aborted_ && !in_end_) return abort_err_;
        if (in_abandoned_) return ErrClosed();
        if (in_err_) return in_err_;
        return size_t{0};
      }
    }
  }
  if (wake) Wake();
  return n;
}

void Exchange::CloseBody() {
  bool wake = true;
  {
    std::lock_guard lock(mu_);
    if (in_abandoned_) return;
    in_abandoned_ = true;
    DropBodyLocked();
    // In quiet mode a body that has already ended leaves the connection nothing to do here.
    wake = !quiet_ || !in_end_;
  }
  cv_.notify_all();
  if (wake) Wake();
}

// Unread bytes count as consumed, so the connection can account for them as if they had been read.
void Exchange::DropBodyLocked() {
  consumed_ += in_len_ - in_pos_;
  in_pos_ = in_len_;
  if (!in_lent_) in_pos_ = in_len_ = 0;
}

// With capacity 100, bytes 30 to 80 held and 40 wanted, the 50 held bytes move to the front and no
// allocation is needed. Nothing moves during a loan, as the connection holds a pointer into the
// buffer.
void Exchange::MakeRoomLocked(size_t n) {
  if (in_cap_ - in_len_ >= n || in_lent_) return;
  if (in_pos_ > 0) {
    // Room at the front is used before the buffer grows.
    std::memmove(in_data_.get(), in_data_.get() + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
    if (in_cap_ - in_len_ >= n) return;
  }
  // Grown to what is held and no further: the connection keeps at most
  // about a window here, and doubling would hold up to twice that.
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(in_len_ + n);
  if (in_len_ > 0) std::memcpy(grown.get(), in_data_.get(), in_len_);
  in_data_ = std::move(grown);
  in_cap_ = in_len_ + n;
}

// Only the first call counts. The copy lets the connection take head_ while the handler still
// changes header_.
void Exchange::SnapshotHeadLocked(bool last) {
  if (head_ready_) return;
  head_ready_ = true;
  if (status_ == 0) status_ = 200;
  // Once the handler has returned its fields are no longer touched.
  if (last) {
    head_ = std::move(header_);
  } else {
    head_ = header_;
  }
}

void Exchange::WriteHeader(int status) {
  {
    std::lock_guard lock(mu_);
    if (head_ready_) return;
    // Set before the snapshot, which turns a status of 0 into 200.
    status_ = status;
    SnapshotHeadLocked(/*last=*/false);
  }
  if (wake_on_head_) Wake();
}

int Exchange::Status() const {
  std::lock_guard lock(mu_);
  return head_ready_ ? status_ : 0;
}

// Queues data in pieces that fit the window: with a window of 64 and 150 bytes, 64, 64 and 22. The
// connection is woken between pieces, since only its taking bytes makes room for the next; the
// wake for the last piece is left to the caller.
bool Exchange::AppendLocked(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    cv_.wait(lock, [&] { return aborted_ || out_.size() - out_pos_ < response_window_; });
    if (aborted_) return false;
    size_t room = response_window_ - (out_.size() - out_pos_);
    size_t n = std::min(room, data.size() - pos);
    Compact(out_, out_pos_);
    out_.insert(out_.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (pos < data.size()) {
      lock.unlock();
      Wake();
      lock.lock();
    }
  }
  return !aborted_;
}

Error Exchange::Write(std::span<const uint8_t> data) {
  bool wake = true;
  {
    std::unique_lock lock(mu_);
    SnapshotHeadLocked(/*last=*/false);
    if (!AppendLocked(lock, data)) return abort_err_;
    // In quiet mode a partly filled window can wait, because Finish wakes the connection in any
    // case.
    wake = !quiet_ || out_.size() - out_pos_ >= response_window_;
  }
  if (wake) Wake();
  return {};
}

Error Exchange::WriteJoined(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  bool wake = true;
  {
    std::unique_lock lock(mu_);
    SnapshotHeadLocked(/*last=*/false);
    // When both fit, the lock is held across the two, so the connection cannot take a without b
    // being queued.
    if (!AppendLocked(lock, a) || !AppendLocked(lock, b)) return abort_err_;
    wake = !quiet_ || out_.size() - out_pos_ >= response_window_;
  }
  if (wake) Wake();
  return {};
}

void Exchange::Finish() {
  {
    std::lock_guard lock(mu_);
    SnapshotHeadLocked(/*last=*/true);
    // Trailers are in place before finished_ is set, under one lock, so a connection that sees the
    // end can take them.
    final_trailers_ = std::move(trailers_);
    finished_ = true;
    if (!in_abandoned_) {
      in_abandoned_ = true;
      DropBodyLocked();
    }
  }
  cv_.notify_all();
  Wake();
}

// Not to be called during a loan of the buffer: MakeRoomLocked makes no room then.
bool Exchange::PushBody(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (in_abandoned_ || aborted_) {
      consumed_ += data.size();
      return false;
    }
    if (data.empty()) return true;
    MakeRoomLocked(data.size());
    std::memcpy(in_data_.get() + in_len_, data.data(), data.size());
    in_len_ += data.size();
  }
  cv_.notify_all();
  return true;
}

std::span<uint8_t> Exchange::LendBody(size_t n) {
  std::lock_guard lock(mu_);
  // Comes before in_lent_ is set, as MakeRoomLocked returns at once during a loan.
  MakeRoomLocked(n);
  in_lent_ = true;
  return {in_data_.get() + in_len_, n};
}

std::span<uint8_t> Exchange::LendBodyDirect(size_t max) {
  std::lock_guard lock(mu_);
  // Equal sizes mean either no buffer on offer (0 and 0) or a full one. Buffered bytes rule out a
  // loan because they come earlier in the body and must be read first.
  if (!direct_ok_ || in_lent_ || dst_.size() == dst_filled_ || in_pos_ != in_len_ || in_abandoned_ || aborted_) {
    return {};
  }
  dst_lent_ = true;
  return dst_.subspan(dst_filled_, std::min(max, dst_.size() - dst_filled_));
}

bool Exchange::CommitBody(size_t n, bool wake_reader) {
  if (dst_lent_) {  // only the connection's thread sets it
    bool wake = true;
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      dst_lent_ = false;
      // wake stays true on this path: ReadBody may be held back only by the loan that just ended.
      if (in_abandoned_ || aborted_) {
        consumed_ += n;
      } else {
        kept = true;
        dst_filled_ += n;
        if (wake_reader) dst_released_ = true;
        wake = dst_filled_ == dst_.size() || wake_reader;
      }
    }
    if (wake) cv_.notify_all();
    return kept;
  }
  {
    std::lock_guard lock(mu_);
    in_lent_ = false;
    conn_waits_socket_ = false;
    if (in_abandoned_ || aborted_) {
      consumed_ += n;
      in_pos_ = in_len_ = 0;
      return false;
    }
    if (n == 0) return true;
    in_len_ += n;
  }
  if (wake_reader) cv_.notify_all();
  return true;
}

// Follows commits made with wake_reader false. It does not release an offered buffer, so a reader
// that began with bytes in hand may go on waiting.
void Exchange::WakeReader() {
  {
    std::lock_guard lock(mu_);
    if (in_pos_ == in_len_ && dst_filled_ == 0 && !in_end_) return;
  }
  cv_.notify_all();
}

void Exchange::WaitingForSocket() {
  {
    std::lock_guard lock(mu_);
    conn_waits_socket_ = true;
    if (dst_.data() != nullptr) {
      // Without the release, a handler holding part of its buffer would wait as long as the peer
      // stays silent.
      dst_released_ = true;
    } else if (in_pos_ == in_len_ && !in_end_) {
      return;
    }
  }
  cv_.notify_all();
}

void Exchange::ReserveBody(size_t n) {
  std::lock_guard lock(mu_);
  // n counts from in_pos_: for 1000 with 200 held, room for 800 more is asked. The subtraction
  // cannot wrap, as the held bytes are within the capacity just found smaller than n.
  if (in_cap_ - in_pos_ < n) MakeRoomLocked(n - (in_len_ - in_pos_));
}

void Exchange::EndBody(const Error& err) {
  {
    std::lock_guard lock(mu_);
    // The first end stands; a later error does not replace it.
    if (in_end_) return;
    in_end_ = true;
    in_err_ = err;
  }
  cv_.notify_all();
}

size_t Exchange::BodyBuffered() {
  std::lock_guard lock(mu_);
  return in_len_ - in_pos_;
}

bool Exchange::BodyAbandoned() {
  std::lock_guard lock(mu_);
  return in_abandoned_;
}

bool Exchange::BodyEnded() {
  std::lock_guard lock(mu_);
  return in_end_;
}

size_t Exchange::TakeConsumed() {
  std::lock_guard lock(mu_);
  return std::exchange(consumed_, 0);
}

bool Exchange::TakeHead(int& status, nethttp::HeaderFields& header) {
  std::lock_guard lock(mu_);
  if (!head_ready_ || head_taken_) return false;
  head_taken_ = true;
  status = status_;
  header = std::move(head_);
  return true;
}

size_t Exchange::TakeData(uint8_t* dst, size_t max, bool* ended) {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = std::min(max, out_.size() - out_pos_);
    // Set before the early return, so a finished response with nothing queued still reports its
    // end. With 20 bytes queued and max 10, it is false.
    if (ended != nullptr) *ended = finished_ && n == out_.size() - out_pos_;
    if (n == 0) return 0;
    std::memcpy(dst, out_.data() + out_pos_, n);
    out_pos_ += n;
    Compact(out_, out_pos_);
  }
  cv_.notify_all();
  return n;
}

void Exchange::TakeAllData(std::vector<uint8_t>& out) {
  {
    std::lock_guard lock(mu_);
    if (out_pos_ == 0) {
      out.swap(out_);
      // The swap put the old contents of out here.
      out_.clear();
    } else {
      out.assign(out_.begin() + static_cast<std::ptrdiff_t>(out_pos_), out_.end());
      out_.clear();
      out_pos_ = 0;
    }
  }
  cv_.notify_all();
}

size_t Exchange::DataQueued() {
  std::lock_guard lock(mu_);
  return out_.size() - out_pos_;
}

bool Exchange::Finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

nethttp::HeaderFields Exchange::TakeTrailers() {
  std::lock_guard lock(mu_);
  return std::move(final_trailers_);
}

void Exchange::Abort(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return;
    aborted_ = true;
    // An empty error is replaced, or a failed Write would return what looks like success.
    abort_err_ = err ? err : ErrClosed();
  }
  // Called without mu_, so that code run by the cancellation can use this exchange.
  if (cancel_) cancel_();
  cv_.notify_all();
}

}  // namespace quarnel::httpserver
