/*
 * Pools database connections, hands out cursors that give their connection back, and stops
 * statements whose context ends. DB and Conn get a connection from PoolState::Take and return it
 * through Give; a cursor travels inside BoundRows, which does its return when the rows end. Pools
 * under one ConnLimit also need a slot of it, and may close another pool's idle connection to get
 * one. A pool's lock may be held while the limit's is taken, never the reverse. StatementWatch
 * runs on one shared timer thread. The Open functions at the end pick the driver by name.
 */
#include "internal/sqldb/sqldb.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/thread.h"
#include "internal/sqldb/datasource.h"
#include "internal/sqldb/driver.h"

namespace quarnel::sqldb {
namespace detail {

using Clock = std::chrono::steady_clock;

// A connection at rest in the pool. The creation time follows it through every use, for the
// lifetime limit, while the time in since starts anew at each return.
struct Idle {
  std::unique_ptr<Connection> conn;
  Clock::time_point created;
  Clock::time_point since;
};

struct PoolState;

}  // namespace detail

struct ConnLimit::State {
  mutable std::mutex mu;
  std::condition_variable_any changed;
  // Zero or less means no bound; slots are counted all the same.
  int max = 0;
  // Slots held across the pools, including those of connections still being made.
  int open = 0;
  uint64_t generation = 0;  // bumped whenever a connection closes or falls idle
  int waiters = 0;
  // Weak, so that the limit does not keep the pool of a destroyed DB alive; AcquireSlot sweeps out
  // the dead entries.
  std::vector<std::weak_ptr<detail::PoolState>> pools;

  void Release(int n) {
    if (n <= 0) return;
    {
      std::lock_guard lock(mu);
      open -= n;
      ++generation;
    }
    changed.notify_all();
  }
  // Tells waiters to look again although no slot came free. With no waiter the notification is
  // skipped, which loses nothing: a pool about to wait compares the generation under this same
  // lock and sees that it moved.
  void Bump() {
    {
      std::lock_guard lock(mu);
      ++generation;
      if (waiters == 0) return;
    }
    changed.notify_all();
  }
};

namespace detail {

struct PoolState {
  std::shared_ptr<Driver> driver;
  std::shared_ptr<ConnLimit> limit;  // shared with other pools; null: none
  mutable std::mutex mu;
  std::condition_variable_any freed;
  std::deque<Idle> idle;  // most recently returned at the back
  // Connections in use, idle and being made. It is raised before connecting, so that max_open
  // holds while the lock is given up.
  int open = 0;
  int max_open = 0;
  int max_idle = 2;
  std::chrono::nanoseconds max_lifetime{0};
  std::chrono::nanoseconds max_idle_time{0};
  bool closed = false;
  // Creation times of connections in use, by address.
  std::map<const Connection*, Clock::time_point> created;

  // A limit of zero or less is off. A connection exactly at its limit counts as expired.
  bool Expired(const Idle& i, Clock::time_point now) const {
    if (max_lifetime.count() > 0 && now - i.created >= max_lifetime) return true;
    if (max_idle_time.count() > 0 && now - i.since >= max_idle_time) return true;
    return false;
  }

  // Removes the idle connections past a limit or beyond max_idle; they are
  // closed by the caller, outside the lock.
  void Prune(std::vector<std::unique_ptr<Connection>>& out) {
    const auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (Expired(*it, now)) {
        out.push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    // The front holds the connections idle longest, so those go first: with max_idle 2 and four
    // idle, the two at the front are dropped.
    const size_t keep = max_idle > 0 ? static_cast<size_t>(max_idle) : 0;
    while (idle.size() > keep) {
      out.push_back(std::move(idle.front().conn));
      idle.pop_front();
      --open;
    }
  }

  // Hands the slots of closed connections back to the shared limit.
  void Released(int n) const {
    if (limit != nullptr) limit->state_->Release(n);
  }

  // Connections taken out of the pool, closed once the lock is given up.
  struct Dropped {
    const PoolState* pool;
    std::vector<std::unique_ptr<Connection>> conns{};
    ~Dropped() {
      // The count is taken before clear() empties the list, and the slots go back only after the
      // connections are closed; otherwise another pool could connect while these still exist,
      // beyond the shared bound.
      const int n = static_cast<int>(conns.size());
      conns.clear();
      pool->Released(n);
    }
  };

  // Takes the oldest idle connection out of the pool (for another pool of
  // the same limit); null when none.
  std::unique_ptr<Connection> Evict() {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      if (idle.empty()) return nullptr;
      c = std::move(idle.front().conn);
      idle.pop_front();
      --open;
    }
    // This pool now has one connection fewer, so a caller waiting at max_open may go on.
    freed.notify_one();
    return c;
  }

  // The front is the oldest because Give appends at the back with the current time, under the
  // lock.
  std::optional<Clock::time_point> OldestIdle() const {
    std::lock_guard lock(mu);
    if (idle.empty()) return std::nullopt;
    return idle.front().since;
  }

  // A slot of the shared limit for a new connection: true once it has one,
  // false when this pool should look again (it has an idle connection or
  // was closed meanwhile).
  Result<bool> AcquireSlot(const Context& ctx) {
    ConnLimit::State& st = *limit->state_;
    for (;;) {
      uint64_t seen = 0;
      std::vector<std::shared_ptr<PoolState>> pools;
      {
        std::lock_guard lock(st.mu);
        // The slot is taken in the same locked step as the check, so two pools cannot both get the
        // last one.
        if (st.max <= 0 || st.open < st.max) {
          ++st.open;
          return true;
        }
        // Read before the pools are searched. A connection that closes or falls idle after this
        // moment changes the generation, so the wait below returns at once instead of missing it.
        seen = st.generation;
        std::erase_if(st.pools, [](const std::weak_ptr<PoolState>& w) { return w.expired(); });
        // Only pointers are collected under the limit's lock; the pools' own locks are taken after
        // it is released, since ShareLimit takes the two in the opposite order.
        for (const auto& w : st.pools) {
          if (auto p = w.lock(); p != nullptr && p.get() != this) pools.push_back(std::move(p));
        }
      }
      {
        // The caller must not hold mu here. An idle connection of this pool is better than a new
        // one, so Take is sent back to fetch it.
        std::lock_guard lock(mu);
        if (closed || !idle.empty()) return false;
      }
      // At the bound: the connection idle longest in another pool gives
      // its slot to this one.
      std::shared_ptr<PoolState> oldest;
      Clock::time_point since{};
      for (const auto& p : pools) {
        if (auto t = p->OldestIdle(); t && (oldest == nullptr || *t < since)) {
          oldest = p;
          since = *t;
        }
      }
      if (oldest != nullptr) {
        // The slot changes hands without touching the limit's count: with max 3 and open 3 it
        // stays at 3. The old connection is closed before the new one is made. If Evict finds
        // nothing, someone else was faster and the search starts over.
        if (std::unique_ptr<Connection> c = oldest->Evict()) {
          c.reset();
          return true;
        }
        continue;
      }
      std::unique_lock lock(st.mu);
      ++st.waiters;
      // Wakes on any change of generation, not only on a free slot, because a connection that fell
      // idle elsewhere can be evicted. If the wait ends without a change, the context is over and
      // its error is returned.
      const bool changed = ctx.Wait(st.changed, lock, [&] { return st.generation != seen; });
      --st.waiters;
      if (!changed) return ctx.Err();
    }
  }

  // Gives a usable idle connection if there is one, else connects. The inner loop runs under the
  // lock until it finds an idle connection or room under max_open; connecting happens without the
  // lock, so a slow server does not hold up the pool's other callers.
  Result<std::unique_ptr<Connection>> Take(const Context& ctx) {
    Dropped drop{this};
    for (;;) {
      std::unique_lock lock(mu);
      for (;;) {
        if (closed) return Error::New("sql: database is closed");
        if (ctx.Done()) return ctx.Err();
        Prune(drop.conns);
        // Takes the most recently returned first, so that the surplus stays untouched at the front
        // and ages out. The connection still counts in open; one that is no longer usable is
        // dropped and the next is tried.
        while (!idle.empty()) {
          Idle i = std::move(idle.back());
          idle.pop_back();
          if (i.conn->Usable()) {
            created[i.conn.get()] = i.created;
            return std::move(i.conn);
          }
          drop.conns.push_back(std::move(i.conn));
          --open;
        }
        if (max_open <= 0 || open < max_open) break;
        // The result is not needed: the loop starts over and checks closed, the context and the
        // counts again under the lock.
        ctx.Wait(freed, lock, [&] { return closed || !idle.empty() || open < max_open; });
      }
      // Reserves the place before the lock is released. Every way out that yields no connection
      // must undo this and wake a waiter.
      ++open;
      lock.unlock();
      if (limit != nullptr) {
        Result<bool> slot = AcquireSlot(ctx);
        if (!slot.ok() || !*slot) {
          // No slot, either by error or because the pool should look again: the reservation is
          // undone in both cases, and only an error ends the call.
          lock.lock();
          --open;
          lock.unlock();
          freed.notify_one();
          if (!slot.ok()) return slot.error();
          continue;
        }
      }
      Result<std::unique_ptr<Connection>> c = driver->Connect(ctx);
      lock.lock();
      if (!c.ok()) {
        --open;
        lock.unlock();
        freed.notify_one();
        // The slot won in AcquireSlot goes back too, or the shared limit would shrink by one with
        // each failed connect.
        Released(1);
        return c.error();
      }
      created[c->get()] = Clock::now();
      return std::move(*c);
    }
  }

  // Takes back a connection from Take, keeping it idle or closing it. It is closed if the pool is
  // closed or already has max_idle idle ones, or if the connection has expired or is unusable;
  // with max_idle 2 and two idle, a third is closed.
  void Give(std::unique_ptr<Connection> c) {
    if (!c) return;
    Dropped drop{this};
    bool kept = false;
    {
      std::lock_guard lock(mu);
      auto it = created.find(c.get());
      const Clock::time_point born = it != created.end() ? it->second : Clock::now();
      // Removed before the connection can be closed: a later connection at the same address must
      // not inherit this one's age.
      if (it != created.end()) created.erase(it);
      Idle i{std::move(c), born, Clock::now()};
      if (closed || max_idle <= 0 || static_cast<int>(idle.size()) >= max_idle || Expired(i, Clock::now()) ||
          !i.conn->Usable()) {
        drop.conns.push_back(std::move(i.conn));
        --open;
      } else {
        idle.push_back(std::move(i));
        kept = true;
      }
    }
    // One return makes room for one caller, either through the idle connection or through the
    // lower count.
    freed.notify_one();
    // A pool waiting at the shared limit may take this idle one's slot.
    if (kept && limit != nullptr) limit->state_->Bump();
  }
};

// A driver's cursor bound to the connection it reads through: once its
// rows end, or at Close or destruction, the driver's cursor is closed and
// dropped and `done` runs, once (giving the connection back).
class BoundRows final : public Rows {
 public:
  // The column types are copied, so they can still be read once the driver's cursor is gone. This
  // relies on rows_ being declared before cols_, as members are initialised in that order.
  BoundRows(std::unique_ptr<Rows> rows, std::function<void()> done)
      : rows_(std::move(rows)), cols_(rows_->ColumnTypes()), done_(std::move(done)) {}
  ~BoundRows() override { Finish(); }
  BoundRows(const BoundRows&) = delete;
  BoundRows& operator=(const BoundRows&) = delete;

  const std::vector<ColumnType>& ColumnTypes() const override { return cols_; }
  // Running out of rows already finishes the cursor, so a caller who reads to the end gives the
  // connection back without calling Close.
  bool Next() override {
    if (!rows_) return false;
    if (rows_->Next()) return true;
    Finish();
    return false;
  }
  Error Scan(std::vector<Value>& dest) override {
    if (!rows_) return Error::New("sql: Scan called without calling Next");
    return rows_->Scan(dest);
  }
  // After the end the answer comes from the copy that Finish saved, since the driver's cursor no
  // longer exists.
  Error Err() const override { return rows_ ? rows_->Err() : err_; }
  Error Close() override {
    Finish();
    return close_err_;
  }

 private:
  void Finish() {
    if (!rows_) return;
    close_err_ = rows_->Close();
    err_ = rows_->Err();
    rows_.reset();  // the driver's cursor goes before its connection does
    // done_ is emptied before it runs, so it cannot run twice even if it leads back here.
    if (done_) std::exchange(done_, nullptr)();
  }

  std::unique_ptr<Rows> rows_;
  std::vector<ColumnType> cols_;
  std::function<void()> done_;
  Error err_{};
  Error close_err_{};
};

// Values lie row after row: with 3 columns, row 2 is at indexes 6 to 8. They are moved out, not
// copied, so each row can be scanned once.
Error BufferedRows::Scan(std::vector<Value>& dest) {
  if (pos_ >= rows_) return Error::New("sql: Scan called without calling Next");
  const size_t n = cols_.size();
  dest.resize(n);
  for (size_t i = 0; i < n; ++i) dest[i] = std::move(values_[pos_ * n + i]);
  return {};
}

// Shared by a StatementWatch, the timer's schedule and the thread making a call, so it outlives
// whichever ends first. The phase only moves forward: watching, cancelling, grace, cutting.
struct WatchState {
  enum Phase { kWatching, kCancelling, kGrace, kCutting };
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> cancel;
  std::function<void()> cut_fn;
  Phase phase = kWatching;
  bool done = false;     // disarmed
  bool running = false;  // a call of cancel or cut is under way
  // Under the timer's lock: the watch's entry in its schedule.
  std::optional<std::pair<Clock::time_point, uint64_t>> key{};
};

namespace {

// The one timer thread of the statement watches: a schedule by time, each
// watch in it once at most. A watch that comes due gets a thread for its
// call (cancel, or cut after the grace), so a call that blocks holds up no
// other watch.
class WatchTimer {
 public:
  enum class Step { kCancel, kCut };

  static WatchTimer& Get() {
    static WatchTimer* timer = new WatchTimer();  // lives as long as the process
    return *timer;
  }

  // Replaces the watch's entry if it has one. The sequence number in the key keeps two watches due
  // at the same instant apart.
  void Schedule(const std::shared_ptr<WatchState>& w, Clock::time_point when, Step step) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      if (w->key) due_.erase(*w->key);
      w->key = std::make_pair(when, ++seq_);
      due_.emplace(*w->key, Entry{w, step});
      // Only a new front entry shortens the timer's sleep; for others it wakes in time anyway.
      earliest = due_.begin()->first == *w->key;
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    if (earliest) cv_.notify_one();
  }

  // The watch's context was cancelled: its cancel comes due now.
  void Now(const std::shared_ptr<WatchState>& w) {
    {
      std::lock_guard lock(w->mu);
      if (w->done || w->phase != WatchState::kWatching) return;
    }
    Schedule(w, Clock::now(), Step::kCancel);
  }

  void Remove(const std::shared_ptr<WatchState>& w) {
    std::lock_guard lock(mu_);
    if (w->key) due_.erase(*w->key);
    w->key.reset();
  }

 private:
  struct Entry {
    std::shared_ptr<WatchState> watch;
    Step step;
  };

  WatchTimer() = default;

  void Loop() {
    NameThisThread("sql-watch");
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point next = due_.begin()->first.first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      Entry e = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      // Cleared along with the entry, so that a later Schedule or Remove does not look for a key
      // that is gone.
      e.watch->key.reset();
      lock.unlock();
      // Called without the timer's lock. Fire takes the watch's lock, and the thread it starts
      // takes the timer's while holding the watch's, so holding both here in the other order could
      // deadlock.
      Fire(e);
      lock.lock();
    }
  }

  // Starts the call the entry is due for, unless the watch moved on (an
  // entry popped just before the watch was scheduled anew is stale).
  static void Fire(const Entry& e) {
    const std::shared_ptr<WatchState>& w = e.watch;
    {
      std::lock_guard lock(w->mu);
      if (w->done || w->running) return;
      if (e.step == Step::kCancel && w->phase != WatchState::kWatching) return;
      if (e.step == Step::kCut && w->phase != WatchState::kGrace) return;
      w->phase = e.step == Step::kCancel ? WatchState::kCancelling : WatchState::kCutting;
      w->running = true;
    }
    std::thread([w, step = e.step] {
      NameThisThread("sql-cancel");
      // Read and called without the lock: both functions are set before the watch is first
      // scheduled and stay unchanged, and a blocking call must not stop Fired() or Cut() from
      // answering.
      const std::function<void()>& call = step == Step::kCancel ? w->cancel : w->cut_fn;
      if (call) call();
      std::lock_guard lock(w->mu);
      w->running = false;
      if (step == Step::kCancel) {
        w->phase = WatchState::kGrace;
        // Checked and scheduled under the watch's lock, so a Disarm that is waiting removes this
        // entry afterwards or has already prevented it.
        if (!w->done) Get().Schedule(w, Clock::now() + StatementWatch::kGrace, Step::kCut);
      }
      w->cv.notify_all();
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> due_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace

// Both functions are stored before anything is scheduled, as the timer may fire at once when the
// deadline has passed. A deadline and a cancellation lead to the same cancel step, and whichever
// comes first starts it.
StatementWatch::StatementWatch(const Context& ctx, std::function<void()> cancel, std::function<void()> cut)
    : state_(std::make_shared<WatchState>()) {
  state_->cancel = std::move(cancel);
  state_->cut_fn = std::move(cut);
  if (auto dl = ctx.Deadline()) WatchTimer::Get().Schedule(state_, *dl, WatchTimer::Step::kCancel);
  std::stop_token stop = ctx.StopToken();
  // Called at once when the context is cancelled already.
  if (stop.stop_possible()) {
    on_stop_.emplace(std::move(stop), std::function<void()>([w = state_] { WatchTimer::Get().Now(w); }));
  }
}

// After the first call returns, neither cancel nor cut runs or will run, so what they refer to may
// be destroyed. It must not be called from within either of them, since it would wait for itself.
void StatementWatch::Disarm() {
  on_stop_.reset();  // waits for a cancellation being passed on
  {
    std::unique_lock lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    state_->cv.wait(lock, [&] { return !state_->running; });
  }
  WatchTimer::Get().Remove(state_);
}

// True from the moment cancel is started, and it stays so through the later phases.
bool StatementWatch::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->phase != WatchState::kWatching;
}

// True once cut has been started, and also after it returned, since no later phase follows.
bool StatementWatch::Cut() const {
  std::lock_guard lock(state_->mu);
  return state_->phase == WatchState::kCutting;
}

namespace {
// Non-finite values are spelled out here because to_chars would write nan and inf. Finite ones get
// the shortest text that reads back as the same double, such as 0.1.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  return std::string(buf.data(), r.ptr);
}
}  // namespace

// A null gives the empty text, the same as an empty string, so callers who must tell them apart
// have to look at the Value itself.
std::string ValueText(const Value& v) {
  struct V {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return DoubleText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return b.data; }
    std::string operator()(const Timestamp& t) const {
      // Rounds down, where division rounds toward zero, so that the fraction is never negative.
      // For -1 ns this gives second -1 and 999999999 ns, printed as 1969-12-31
      // 23:59:59.999999999+00.
      const int64_t secs = t.unix_nanos / 1000000000 - (t.unix_nanos % 1000000000 < 0 ? 1 : 0);
      const int64_t nanos = t.unix_nanos - secs * 1000000000;
      const std::time_t tt = static_cast<std::time_t>(secs);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      std::array<char, 64> buf{};
      const size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
      return fmt::format("{}.{:09d}+00", std::string_view(buf.data(), n), nanos);
    }
  };
  return std::visit(V{}, v);
}

// Rounds up, so 1.2 s left gives 2. A deadline already passed still gives 1, and the top is 86400;
// the fallback is returned as it is.
int SecondsLeft(const Context& ctx, int fallback) {
  auto dl = ctx.Deadline();
  if (!dl) return fallback;
  const auto left = std::chrono::ceil<std::chrono::seconds>(*dl - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 1, 86400));
}

// Meant for a connection at rest, where nothing should arrive. The zero timeout makes poll answer
// at once, and a failing poll counts as closed.
bool SocketClosed(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return true;
  return n > 0;  // readable while idle: closed, or data nobody asked for
}

}  // namespace detail

using detail::PoolState;

std::unique_ptr<DB> detail::MakeDB(std::shared_ptr<Driver> driver) {
  auto pool = std::make_shared<PoolState>();
  pool->driver = std::move(driver);
  return std::unique_ptr<DB>(new DB(std::move(pool)));
}

Conn::Conn(std::shared_ptr<PoolState> pool, std::unique_ptr<detail::Connection> c)
    : pool_(std::move(pool)), conn_(std::move(c)) {}

Conn::~Conn() { (void)Close(); }  // returning a connection cannot fail

// One cursor at a time: a new query closes the one before, whose remaining rows are lost even if
// the new query then fails.
Result<std::unique_ptr<Rows>> Conn::Query(const Context& ctx, const std::string& sql, const std::vector<Arg>& args) {
  if (!conn_) return Error::New("sql: connection is already closed");
  if (open_ != nullptr) (void)open_->Close();  // its rows are given up; the query before is over
  auto rows = conn_->Query(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  // The callback holds a plain pointer to this Conn. That works because Close, which the
  // destructor calls too, finishes an open cursor first, and a finished cursor does not call back.
  auto bound = std::make_unique<detail::BoundRows>(std::move(*rows), [this] { open_ = nullptr; });
  open_ = bound.get();
  return std::unique_ptr<Rows>(std::move(bound));
}

Error Conn::Prepare(const Context& ctx, const std::string& name, const std::string& sql) {
  if (!conn_) return Error::New("sql: connection is already closed");
  if (open_ != nullptr) (void)open_->Close();
  return conn_->Prepare(ctx, name, sql);
}

// May be called repeatedly: after the first time there is no connection left to give back.
Error Conn::Close() {
  if (open_ != nullptr) (void)open_->Close();  // the cursor cannot outlive its connection
  if (!conn_) return {};
  pool_->Give(std::move(conn_));
  return {};
}

DB::~DB() { (void)Close(); }  // nothing to report at destruction

// Borrows a connection for one query. On failure it goes back at once, and Give decides whether it
// is still fit to keep.
Result<std::unique_ptr<Rows>> DB::Query(const Context& ctx, const std::string& sql, const std::vector<Arg>& args) {
  auto c = pool_->Take(ctx);
  if (!c.ok()) return c.error();
  std::unique_ptr<detail::Connection> conn = std::move(*c);
  auto rows = conn->Query(ctx, sql, args);
  if (!rows.ok()) {
    pool_->Give(std::move(conn));
    return rows.error();
  }
  // The cursor reads through the connection; it comes back when the rows
  // are done.
  auto held = std::make_shared<std::unique_ptr<detail::Connection>>(std::move(conn));
  // std::function needs a copyable callable, hence the shared holder around the move-only
  // connection. The captured pool keeps it alive for a cursor that outlives its DB; Give then
  // closes the connection, the pool being closed.
  return std::unique_ptr<Rows>(
      new detail::BoundRows(std::move(*rows), [pool = pool_, held] { pool->Give(std::move(*held)); }));
}

Result<std::unique_ptr<Conn>> DB::Connection(const Context& ctx) {
  auto c = pool_->Take(ctx);
  if (!c.ok()) return c.error();
  return std::unique_ptr<Conn>(new Conn(pool_, std::move(*c)));
}

// Getting a connection is the whole check: it was either an idle one that reported itself usable
// or one newly made.
Error DB::Ping(const Context& ctx) {
  auto c = pool_->Take(ctx);
  if (!c.ok()) return c.error();
  pool_->Give(std::move(*c));
  return {};
}

// Zero or less lifts the bound. Lowering it closes nothing here, but new connections wait until
// the count is below it. The idle bound is pulled down along with it (2 becomes 1 for n = 1) and
// is not raised again later.
void DB::SetMaxOpenConns(int n) {
  std::lock_guard lock(pool_->mu);
  pool_->max_open = n;
  if (n > 0 && pool_->max_idle > n) pool_->max_idle = n;
  pool_->freed.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  // Declared before the lock, so it is destroyed after it: the pruned connections are closed with
  // the pool unlocked.
  detail::PoolState::Dropped drop{pool_.get()};
  std::lock_guard lock(pool_->mu);
  pool_->max_idle = pool_->max_open > 0 ? std::min(n, pool_->max_open) : n;
  pool_->Prune(drop.conns);
}

// A pool joins one limit for good; later calls do nothing.
void DB::ShareLimit(std::shared_ptr<ConnLimit> limit) {
  if (limit == nullptr) return;
  std::lock_guard lock(pool_->mu);
  if (pool_->limit != nullptr) return;
  {
    std::lock_guard l(limit->state_->mu);
    // Connections already open count from now on. This may take the limit above its max, say 3
    // plus 2 under a max of 4, and then no slot is free until enough have closed.
    limit->state_->open += pool_->open;
    limit->state_->pools.push_back(pool_);
  }
  pool_->limit = std::move(limit);
}

// Closes nothing by itself. Idle connections are measured against the new value at the next Take
// or SetMaxIdleConns, those in use when they are given back.
void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(pool_->mu);
  pool_->max_lifetime = d;
}

void DB::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(pool_->mu);
  pool_->max_idle_time = d;
}

// Connections still being made count as in use: open 5 with 2 idle gives 3.
PoolStats DB::Stats() const {
  std::lock_guard lock(pool_->mu);
  const int idle = static_cast<int>(pool_->idle.size());
  return PoolStats{.open = pool_->open, .in_use = pool_->open - idle, .idle = idle};
}

// Closes the idle connections now; those in use are closed as they are given back. Waiting callers
// wake and get the closed error. A second call does nothing.
Error DB::Close() {
  std::deque<detail::Idle> drop;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    drop.swap(pool_->idle);
    pool_->open -= static_cast<int>(drop.size());
  }
  pool_->freed.notify_all();
  const int n = static_cast<int>(drop.size());
  // Closed outside the lock and before their slots are handed on.
  drop.clear();
  pool_->Released(n);
  if (pool_->limit != nullptr) pool_->limit->state_->Bump();  // a pool waiting on its own closed one looks again
  return {};
}

ConnLimit::ConnLimit(int max) : state_(std::make_unique<State>()) { state_->max = max; }
ConnLimit::~ConnLimit() = default;

// Needs no lock, as max is set in the constructor and not changed afterwards.
int ConnLimit::Max() const { return state_->max; }

int ConnLimit::Open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

namespace {

enum class Kind { Postgres, Mysql, SqlServer, Tds, Unavailable, Unknown };

// Matching is exact, including case. Names that are recognised but have no driver here are kept
// apart from unknown ones, so that the error can say which it is.
Kind KindOf(const std::string& driver) {
  if (driver == "postgres") return Kind::Postgres;
  if (driver == "mysql") return Kind::Mysql;
  if (driver == "sqlserver" || driver == "mssql") return Kind::SqlServer;
  if (driver == "tds" || driver == "syb") return Kind::Tds;
  if (driver == "oracle" || driver == "hdb" || driver == "snowflake" || driver == "clickhouse") {
    return Kind::Unavailable;
  }
  return Kind::Unknown;
}

Result<std::unique_ptr<DB>> Finish(Result<std::shared_ptr<detail::Driver>> d) {
  if (!d.ok()) return d.error();
  return detail::MakeDB(std::move(*d));
}

Error NoDriver(const std::string& driver, Kind k) {
  if (k == Kind::Unavailable) return Errorf("driver {} is not available on this platform", Quote(driver));
  return Errorf("unknown driver {}", Quote(driver));
}

}  // namespace

// Also true for recognised names without a driver, such as oracle, for which Open still fails.
bool KnownDriver(const std::string& driver) { return KindOf(driver) != Kind::Unknown; }

namespace {

// Parses the data source before building the driver, so a malformed one fails here. SqlServer and
// Tds share NewTds and differ in the parser and the flag.
Result<std::shared_ptr<detail::Driver>> NewDriver(const std::string& driver, const std::string& data_source) {
  const Kind k = KindOf(driver);
  switch (k) {
    case Kind::Postgres: return detail::NewPostgres(data_source, nullptr);
    case Kind::Mysql: {
      auto parts = ParseMysqlDataSource(data_source);
      if (!parts.ok()) return parts.error();
      return detail::NewMysql(*parts);
    }
    case Kind::SqlServer: {
      auto parts = ParseSqlServerDataSource(data_source);
      if (!parts.ok()) return parts.error();
      return detail::NewTds(*parts, true);
    }
    case Kind::Tds: {
      auto parts = ParseTdsDataSource(data_source);
      if (!parts.ok()) return parts.error();
      return detail::NewTds(*parts, false);
    }
    default: return NoDriver(driver, k);
  }
}

// Asks the hook for the data source of every connection it makes.
class HookDriver final : public detail::Driver {
 public:
  HookDriver(std::string name, ConnectHook hook) : name_(std::move(name)), hook_(std::move(hook)) {}
  Error Load() const override { return {}; }
  // Builds a fresh driver for each connection, so a changed answer from the hook applies to the
  // next one. Errors in the data source therefore appear here and not when the DB is opened.
  Result<std::unique_ptr<detail::Connection>> Connect(const Context& ctx) const override {
    Result<std::string> source = hook_(ctx);
    if (!source.ok()) return source.error();
    Result<std::shared_ptr<detail::Driver>> d = NewDriver(name_, *source);
    if (!d.ok()) return d.error();
    if (Error err = (*d)->Load()) return err;
    return (*d)->Connect(ctx);
  }

 private:
  std::string name_;
  ConnectHook hook_;
};

// MySQL parameters are checked on every call, since each set of parts comes anew from the hook.
Result<std::shared_ptr<detail::Driver>> NewPartsDriver(Kind k, const ConnParts& parts) {
  switch (k) {
    case Kind::Mysql: {
      if (Error err = CheckMysqlParams(parts.params)) return err;
      return detail::NewMysql(parts);
    }
    case Kind::SqlServer: return detail::NewTds(parts, true);
    case Kind::Tds: return detail::NewTds(parts, false);
    default: return Error::New("sql: connection parts are not taken by this driver");
  }
}

// Asks the hook for the parts of every connection it makes.
class PartsHookDriver final : public detail::Driver {
 public:
  PartsHookDriver(Kind kind, ConnectPartsHook hook) : kind_(kind), hook_(std::move(hook)) {}
  Error Load() const override { return {}; }
  Result<std::unique_ptr<detail::Connection>> Connect(const Context& ctx) const override {
    Result<ConnParts> parts = hook_(ctx);
    if (!parts.ok()) return parts.error();
    Result<std::shared_ptr<detail::Driver>> d = NewPartsDriver(kind_, *parts);
    if (!d.ok()) return d.error();
    if (Error err = (*d)->Load()) return err;
    return (*d)->Connect(ctx);
  }

 private:
  Kind kind_;
  ConnectPartsHook hook_;
};

}  // namespace

// Refuses unsuitable drivers up front, so that a wrong name fails at opening and not at the first
// query.
Result<std::unique_ptr<DB>> OpenPartsWithConnectHook(const std::string& driver, ConnectPartsHook hook) {
  const Kind k = KindOf(driver);
  if (k == Kind::Unavailable || k == Kind::Unknown) return NoDriver(driver, k);
  if (k == Kind::Postgres) return Error::New("sql: connection parts are not taken by this driver");
  return detail::MakeDB(std::make_shared<PartsHookDriver>(k, std::move(hook)));
}

Result<std::unique_ptr<DB>> Open(const std::string& driver, const std::string& data_source) {
  return Finish(NewDriver(driver, data_source));
}

// Unlike the variant with parts, this one takes Postgres too. The hook is not called until a
// connection is needed.
Result<std::unique_ptr<DB>> OpenWithConnectHook(const std::string& driver, ConnectHook hook) {
  const Kind k = KindOf(driver);
  if (k == Kind::Unavailable || k == Kind::Unknown) return NoDriver(driver, k);
  return detail::MakeDB(std::make_shared<HookDriver>(driver, std::move(hook)));
}

// The parts are fixed here, so a bad MySQL parameter is reported at opening, before any pool
// exists.
Result<std::unique_ptr<DB>> OpenParts(const std::string& driver, const ConnParts& parts) {
  const Kind k = KindOf(driver);
  switch (k) {
    case Kind::Postgres: return Finish(detail::NewPostgres("", &parts));
    case Kind::Mysql: {
      if (Error err = CheckMysqlParams(parts.params)) return err;
      return Finish(detail::NewMysql(parts));
    }
    case Kind::SqlServer: return Finish(detail::NewTds(parts, true));
    case Kind::Tds: return Finish(detail::NewTds(parts, false));
    default: return NoDriver(driver, k);
  }
}

}  // namespace quarnel::sqldb
