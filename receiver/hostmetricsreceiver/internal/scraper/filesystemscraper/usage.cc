/*
 * Runs each blocking usage read on a detached thread and waits for it no longer than a deadline.
 * Caller and thread meet in a Call made for that one read. When the caller gives up, the path goes
 * into a set shared with the threads, and Get refuses it until the abandoned read ends, so
 * repeated scrapes do not pile up threads on a hung mount.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/usage.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/thread.h"

namespace quarnel::filesystemscraper {

struct BoundedUsage::Shared {
  std::mutex mu;
  std::set<std::string, std::less<>> blocked;
};

namespace {

struct Call {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<hoststats::FsUsage>> result;
  bool abandoned = false;
};

}  // namespace

BoundedUsage::BoundedUsage(Read read, std::chrono::milliseconds deadline)
    : read_(std::move(read)), deadline_(deadline), shared_(std::make_shared<Shared>()) {}

size_t BoundedUsage::Blocked() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->blocked.size();
}

Result<hoststats::FsUsage> BoundedUsage::Get(const Context& ctx, const std::string& path) const {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->blocked.contains(path)) return Error::New("usage at " + path + " is still blocked in an earlier read");
  }
  auto call = std::make_shared<Call>();
  // The thread owns copies of all it touches: it may outlive this scraper.
  Result<std::jthread> reading = StartThread("fs-usage", [call, read = read_, shared = shared_, path] {
    Result<hoststats::FsUsage> r = read(path);
    std::unique_lock<std::mutex> lock(call->mu);
    call->result.emplace(std::move(r));
    // The waiter sets abandoned and inserts the path while holding call->mu, so this erase cannot
    // come before the insert. Both sides lock call->mu first and the shared mutex second.
    if (call->abandoned) {
      std::lock_guard<std::mutex> sl(shared->mu);
      shared->blocked.erase(path);
    }
    lock.unlock();
    call->cv.notify_one();
  });
  if (!reading.ok()) return Errorf("usage at {}: {}", path, reading.error());
  reading.value().detach();

  auto until = std::chrono::steady_clock::now() + deadline_;
  // An earlier deadline in the context shortens the wait.
  if (std::optional<Context::Clock::time_point> dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  std::unique_lock<std::mutex> lock(call->mu);
  if (call->cv.wait_until(lock, until, [&] { return call->result.has_value(); })) return std::move(*call->result);
  call->abandoned = true;
  {
    std::lock_guard<std::mutex> sl(shared_->mu);
    shared_->blocked.insert(path);
  }
  return Error::New("timed out reading usage at " + path);
}

}  // namespace quarnel::filesystemscraper
