/*
 * Checks the reporter through its callbacks and FatalErrors through its return values. The
 * reporter tests feed events to a fresh Recorder and compare what was forwarded and what was
 * refused. The FatalErrors tests cover order, the empty queue and the end of a context, and read
 * the kernel's per-thread counters to show that a blocked Take really sleeps.
 */
#include "service/internal/status/status.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace quarnel::service::status {
namespace {

using componentstatus::NewEvent;
using componentstatus::Status;

// Both callbacks capture this, so a Recorder has to stay where it was built: a copy would share
// the reporter and still fill the first object's vectors.
struct Recorder {
  std::vector<Status> seen;
  std::vector<Error> invalid;
  std::shared_ptr<Reporter> rep = NewReporter(
      [this](const InstanceID&, const Event& ev) { seen.push_back(ev.Status()); },
      [this](const Error& err) { invalid.push_back(err); });
};

// Every call returns an equal value, so only the variable that holds the result tells one machine
// from another.
InstanceID Inst() { return componentstatus::NewInstanceID(component::MustNewID("r"), component::Kind::Receiver()); }

TEST(Reporter, SequencesFollowTheStateMachine) {
  struct Case {
    std::string name;
    std::vector<Status> reported;
    std::vector<Status> forwarded;
  };
  using S = Status;
  // Each case lists the events reported and the subset expected to pass. In the first, OK is
  // refused from None and the machine stays there, so the Starting that follows is still accepted:
  // two reported, one forwarded, one refused.
  const std::vector<Case> cases = {
      {"first must be starting", {S::StatusOK, S::StatusStarting}, {S::StatusStarting}},
      {"full lifecycle",
       {S::StatusStarting, S::StatusOK, S::StatusOK, S::StatusRecoverableError, S::StatusRecoverableError, S::StatusOK,
        S::StatusStopping, S::StatusStopped},
       {S::StatusStarting, S::StatusOK, S::StatusOK, S::StatusRecoverableError, S::StatusRecoverableError, S::StatusOK,
        S::StatusStopping, S::StatusStopped}},
      {"permanent then only stopping",
       {S::StatusStarting, S::StatusPermanentError, S::StatusOK, S::StatusStopping, S::StatusStopped},
       {S::StatusStarting, S::StatusPermanentError, S::StatusStopping, S::StatusStopped}},
      {"fatal is final",
       {S::StatusStarting, S::StatusFatalError, S::StatusStopping, S::StatusStopped},
       {S::StatusStarting, S::StatusFatalError}},
      {"stopping from none refused", {S::StatusStopping}, {}},
      {"ok refused once stopping",
       {S::StatusStarting, S::StatusStopping, S::StatusOK, S::StatusStopped},
       {S::StatusStarting, S::StatusStopping, S::StatusStopped}},
      {"started once only", {S::StatusStarting, S::StatusOK, S::StatusStarting}, {S::StatusStarting, S::StatusOK}},
      {"unknown status refused", {S::StatusStarting, static_cast<S>(42)}, {S::StatusStarting}},
  };
  for (const Case& c : cases) {
    Recorder r;
    // One named object serves the whole sequence; a fresh Inst() per report would start a new
    // machine each time.
    InstanceID id = Inst();
    for (Status s : c.reported) r.rep->ReportStatus(id, NewEvent(s));
    EXPECT_EQ(r.seen, c.forwarded) << c.name;
    // Each report ends in exactly one of the two callbacks, so the refusals are the difference:
    // the fatal case reports 4, forwards 2 and must refuse 2.
    EXPECT_EQ(r.invalid.size(), c.reported.size() - c.forwarded.size()) << c.name;
  }
}

TEST(Reporter, RefusalTextAndSentinel) {
  Recorder r;
  InstanceID id = Inst();
  r.rep->ReportStatus(id, NewEvent(Status::StatusStarting));
  r.rep->ReportStatus(id, NewEvent(Status::StatusStopping));
  r.rep->ReportStatus(id, NewEvent(Status::StatusStopped));
  // Stopped has an empty row, so even repeating it is refused.
  r.rep->ReportStatus(id, NewEvent(Status::StatusStopped));
  ASSERT_EQ(r.invalid.size(), 1u);
  EXPECT_EQ(r.invalid[0].Message(), "cannot transition from StatusStopped to StatusStopped: invalid state transition");
  // The sentinel must stay recognisable inside the formatted error, not just in its text.
  EXPECT_TRUE(Is(r.invalid[0], ErrInvalidStateTransition()));
}

TEST(Reporter, OKIfStartingOnlyFromStarting) {
  Recorder r;
  InstanceID a = Inst(), b = Inst();
  r.rep->ReportOKIfStarting(a);  // never reported: machine at None, nothing forwarded
  EXPECT_TRUE(r.seen.empty());
  EXPECT_TRUE(r.invalid.empty());
  r.rep->ReportStatus(a, NewEvent(Status::StatusStarting));
  r.rep->ReportStatus(a, componentstatus::NewRecoverableErrorEvent(Error::New("x")));
  r.rep->ReportOKIfStarting(a);  // the component's own status is kept
  EXPECT_EQ(r.seen, (std::vector<Status>{Status::StatusStarting, Status::StatusRecoverableError}));
  // Equal but distinct instance objects have separate machines.
  r.rep->ReportStatus(b, NewEvent(Status::StatusStarting));
  r.rep->ReportOKIfStarting(b);
  EXPECT_EQ(r.seen.back(), Status::StatusOK);
  // Two events from a (Starting, RecoverableError) and two from b (Starting, OK); the calls that
  // did nothing add none.
  EXPECT_EQ(r.seen.size(), 4u);
}

TEST(FatalErrors, PutNeverBlocksAndKeepsOrder) {
  FatalErrors f;
  // The status callback hands fatal errors over while the reporter's lock is
  // held and nobody is taking them yet.
  auto rep = NewReporter(
      [&](const InstanceID&, const Event& ev) {
        // The callback also sees the Starting events, which must not enter the queue.
        if (ev.Status() == Status::StatusFatalError) f.Put(ev.Err());
      },
      {});
  InstanceID a = Inst(), b = Inst();
  // Loops over pointers because a copied InstanceID would have another address and so another
  // machine.
  for (InstanceID* id : {&a, &b}) {
    rep->ReportStatus(*id, NewEvent(Status::StatusStarting));
    rep->ReportStatus(*id, componentstatus::NewFatalErrorEvent(Error::New(id == &a ? "first" : "second")));
  }
  auto e1 = f.Take(Context::Background());
  auto e2 = f.TryTake();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->Message(), "first");
  EXPECT_EQ(e2->Message(), "second");
  // With both errors taken, TryTake returns at once, while Take below has to wait for its 30 ms
  // context to end.
  EXPECT_FALSE(f.TryTake());
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  EXPECT_FALSE(f.Take(ctx));
}

// The voluntary context switches of one thread of this process so far.
long WakeUpsOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 24 characters long, so substr(24) leaves the number, and stol skips the blank
    // before it. The nonvoluntary line does not start with this prefix and is passed over.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// The main loop's watcher waits in Take for the whole life of the agent: it
// sleeps until an error is put or its context ends, with no periodic look
// in between (counted as the waiting thread's wake-ups while nothing comes).
TEST(FatalErrors, TakeSleepsUntilPutOrTheEnd) {
  // The same measurement runs twice, since a wait could sleep properly for Put and still poll for
  // the end of its context, or the reverse.
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "ended by its context" : "woken by Put");
    FatalErrors f;
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::atomic<pid_t> tid{0};
    std::optional<Error> got;
    std::thread taker([&, c = ctx] {
      // The kernel's thread id, which names the directory under /proc; std::thread::id would not
      // do. A nonzero value also tells the test that the thread is running.
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      got = f.Take(c);
    });
    while (tid == 0) std::this_thread::yield();
    // Without this pause the switch made on entering the wait could be counted as a wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its wait
    const long before = WakeUpsOf(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = WakeUpsOf(tid);
    ASSERT_GE(before, 0);
    if (cancelled) {
      cancel();
    } else {
      f.Put(Error::New("late"));
    }
    // The join must come before got is read: got is a plain variable written by the taker thread.
    taker.join();
    // One stray wake-up is tolerated. A wait that looked every 20 ms would show about 25 in the
    // 500 ms window.
    EXPECT_LE(after - before, 1) << "the waiting thread woke " << after - before << " times in 0.5 s";
    if (cancelled) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Message(), "late");
    }
  }
}

}  // namespace
}  // namespace quarnel::service::status
