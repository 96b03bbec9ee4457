/*
 * Discovers targets from files that match glob patterns. Run watches the directories with inotify
 * and rereads every matching file after an event or when the refresh interval ends. Refresh turns
 * the files into groups with a source of path and index, and sends them together with empty groups
 * for sources that have disappeared. The state kept between refreshes is touched only on the
 * thread in Run, so it has no lock.
 */
#include <glob.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "internal/base/named_file.h"
#include "internal/promengine/discovery/discovery.h"

namespace quarnel::promengine::discovery {
namespace {

constexpr std::string_view kFilepathLabel = "__meta_filepath";

std::string DirOf(const std::string& pattern) {
  size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : pattern.substr(0, slash);
}

Result<Groups> ReadGroups(const std::string& path, const ParseLimits& limits) {
  Result<std::string> body = ReadNamedFile("file", path, limits.max_bytes);
  if (!body.ok()) return body.error();
  bool json = path.ends_with(".json") || path.ends_with(".JSON");
  return ParseGroups(*body, json ? Format::Json : Format::Yaml, limits);
}

class FileDiscoverer final : public Discoverer {
 public:
  FileDiscoverer(config::FileSDConfig cfg, FileOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
    // An interval of 0 would read the files without pause.
    if (cfg_.refresh_interval.count() <= 0) cfg_.refresh_interval = config::FileSDConfig{}.refresh_interval;
    // Later code uses the metrics pointer without a check, so it must not stay null.
    if (!opts_.metrics) opts_.metrics = std::make_shared<Metrics>();
  }

  void Run(const Context& ctx, const Update& up) override {
    // Nonblocking, because Drain reads until nothing is left and would otherwise hang on its last
    // read.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
      // A set, so patterns that share a directory lead to one watch.
      std::set<std::string> dirs;
      for (const std::string& p : cfg_.files) dirs.insert(DirOf(p));
      for (const std::string& d : dirs) {
        constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY;
        if (inotify_add_watch(fd, d.c_str(), kMask) < 0) {
          opts_.metrics->FileWatcherError();
          opts_.logger.Error("Cannot watch directory", {{"path", d}, {"errno", errno}});
        }
      }
    } else {
      opts_.metrics->FileWatcherError();
      opts_.logger.Error("Cannot watch directories, reading files only on refresh", {{"errno", errno}});
    }
    // The first read comes after the watches are set, so a change made during it is queued and
    // picked up by the loop.
    Refresh(up);
    auto next = std::chrono::steady_clock::now() + cfg_.refresh_interval;
    while (!ctx.Done()) {
      // The wait is capped at 200 ms because poll does not notice a cancelled context. With 50 ms
      // left to the next refresh it waits 50 ms.
      auto wait = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(200),
          std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()));
      bool changed = false;
      if (fd >= 0) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // An overdue refresh makes the wait negative, which poll would take as no timeout at all,
        // hence the clamp to 0.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) > 0) changed = Drain(fd);
      } else {
        ctx.Sleep(std::max(wait, std::chrono::milliseconds(0)));
      }
      if (changed) {
        // Editors and renames come as several events: let them settle.
        if (!ctx.Sleep(opts_.settle)) break;
        // Drops the events of the settling time, which the coming refresh covers. It must run
        // before Refresh, so that events during the reading stay queued.
        if (fd >= 0) Drain(fd);
      }
      if (changed || std::chrono::steady_clock::now() >= next) {
        Refresh(up);
        next = std::chrono::steady_clock::now() + cfg_.refresh_interval;
      }
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  // Only whether something happened matters: the events are not decoded, as every refresh reads
  // all files.
  static bool Drain(int fd) {
    bool any = false;
    alignas(inotify_event) char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) any = true;
    return any;
  }

  std::vector<std::string> Files() const {
    // The set sorts the paths and lets a file matched by two patterns be read once.
    std::set<std::string> out;
    for (const std::string& pattern : cfg_.files) {
      glob_t g{};
      if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) out.insert(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      globfree(&g);
    }
    return {out.begin(), out.end()};
  }

  void Refresh(const Update& up) {
    const auto began = std::chrono::steady_clock::now();
    Groups all;
    std::map<std::string, size_t> counts;
    for (const std::string& f : Files()) {
      Result<Groups> got = ReadGroups(f, limits_);
      Groups groups;
      if (got.ok()) {
        groups = std::move(*got);
        // Keeps the groups as parsed, before sources and the path label are added. A failed read
        // later starts from this copy.
        last_good_[f] = groups;
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) {
          opts_.metrics->FileRead(
              f, static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
        }
      } else {
        opts_.metrics->FileReadError();
        opts_.logger.Error("Error reading file", {{"path", f}, ErrorField(got.error())});
        auto it = last_good_.find(f);
        if (it == last_good_.end()) {
          // Never read: its sources (if any) stay as they were.
          if (auto c = counts_.find(f); c != counts_.end()) counts[f] = c->second;
          continue;
        }
        // The source indexes are set below, so the kept copy needs nothing more.
        groups = it->second;
      }
      for (size_t i = 0; i < groups.size(); ++i) {
        TargetGroup& g = groups[i];
        g.source = f + ":" + std::to_string(i);
        labels::Builder lb(g.labels);
        lb.Set(kFilepathLabel, f);
        g.labels = lb.Build();
        // Moves the group out but leaves the vector's size alone, so the count taken after the
        // loop is still right.
        all.push_back(std::move(g));
      }
      counts[f] = groups.size();
    }
    // Sources that are gone: empty groups take their targets away.
    for (const auto& [f, n] : counts_) {
      auto now = counts.find(f);
      size_t have = now == counts.end() ? 0 : now->second;
      // If a file had 3 groups and now has 1, this sends :1 and :2 without targets. For a file
      // that is gone, have is 0 and all of its sources are emptied.
      for (size_t i = have; i < n; ++i) all.push_back(TargetGroup{.source = f + ":" + std::to_string(i)});
      if (now == counts.end()) {
        // Forgetting the groups means that a file which comes back broken does not revive its old
        // targets.
        last_good_.erase(f);
        opts_.metrics->FileGone(f);
      }
    }
    // Replaced only after the loop above has compared the old counts with the new.
    counts_ = std::move(counts);
    opts_.metrics->FileScanned(std::chrono::steady_clock::now() - began);
    up(std::move(all));
  }

  config::FileSDConfig cfg_;
  FileOptions opts_;
  ParseLimits limits_{};
  std::map<std::string, size_t> counts_;
  std::map<std::string, Groups> last_good_;
};

}  // namespace

std::unique_ptr<Discoverer> NewFile(const config::FileSDConfig& cfg, const FileOptions& opts) {
  return std::make_unique<FileDiscoverer>(cfg, opts);
}

}  // namespace quarnel::promengine::discovery
