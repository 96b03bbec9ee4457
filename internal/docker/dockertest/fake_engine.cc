/*
 * Serves container, event and stats requests over HTTP on a Unix socket from an in-memory set of
 * containers. The control methods at the end change that set under one mutex, append to an event
 * log and wake the waiting streams; the request handlers, entered through Serve, turn the same
 * state into JSON. Stats streams write numbered samples until their container is removed or the
 * client goes, and event streams replay the log from a position and then follow it. State outlives
 * a Shutdown, so a later Start serves the same containers and history.
 */
#include "internal/docker/dockertest/fake_engine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/httpserver/server.h"

namespace quarnel::docker::dockertest {

using Json = nlohmann::json;

namespace {

// Shared by the server's response window and the run of blanks that Events writes first. The two
// must match: with fewer blanks than the window, the head of an event stream would be held back
// until the first events filled it.
constexpr size_t kResponseWindow = 512;

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Splits ns into whole seconds and a nine-digit remainder, so 1000000001 gives
// "1970-01-01T00:00:01.000000001Z". Expects zero or more, because / and % round toward zero.
std::string RFC3339Nano(int64_t ns) {
  const std::chrono::sys_seconds s{std::chrono::seconds(ns / 1000000000)};
  const auto days = std::chrono::floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{s - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), ns % 1000000000);
}

// `since` as the engine takes it: Unix seconds with an optional fraction,
// or an RFC 3339 time in UTC ("Z") or with an offset.
std::optional<int64_t> ParseSince(const std::string& text) {
  // No value means the parameter was not given, which Events treats differently from time zero.
  if (text.empty()) return std::nullopt;
  // The "T" between date and time tells the two forms apart; plain seconds have none.
  if (text.find('T') == std::string::npos) {
    const size_t dot = text.find('.');
    int64_t secs = std::stoll(text.substr(0, dot));
    int64_t frac = 0;
    if (dot != std::string::npos) {
      // The fraction is cut or padded to nine digits so that it reads as nanoseconds:
      // "1700000000.5" has f = "5", padded to "500000000", and gives 1700000000500000000.
      std::string f = text.substr(dot + 1, 9);
      while (f.size() < 9) f += '0';
      frac = std::stoll(f);
    }
    return secs * 1000000000 + frac;
  }
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  // tm counts years from 1900 and months from 0, so 2026-01 is stored as 126 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would shift them by the zone of the machine running the
  // tests.
  int64_t secs = timegm(&tm);
  int64_t frac = 0;
  // The length of "2026-01-01T00:00:00", so pos stands on the fraction, the offset or the "Z". The
  // loop over the fraction leaves it just behind the last digit, where the offset is looked for.
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    std::string f;
    for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0; ++pos) f += text[pos];
    f = f.substr(0, 9);
    while (f.size() < 9) f += '0';
    frac = std::stoll(f);
  }
  // An offset says how far local time is ahead of UTC, so it is taken away: "+02:00" subtracts
  // 7200 seconds and "-05:00" adds 18000. A "Z" changes nothing.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    std::sscanf(text.c_str() + pos + 1, "%d:%d", &oh, &om);
    secs -= (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  return secs * 1000000000 + frac;
}

}  // namespace

// Everything the handlers and the control methods share. The fields from containers down are
// guarded by mu, except the atomic requests; opts, dir and path are set by the constructor before
// serving starts and stay unchanged.
struct FakeEngine::State {
  FakeEngineOptions opts;
  std::string dir, path;
  std::unique_ptr<httpserver::Server> server;

  mutable std::mutex mu;
  // The _any variant is needed for waits that take a stop token, which std::condition_variable
  // does not offer.
  std::condition_variable_any cv;
  std::map<std::string, FakeContainer, std::less<>> containers;
  std::string info_name = "docker-host", info_os_type = "linux";
  // Add fills this before it inserts the container, and Destroy leaves the entry, so the at()
  // calls in Inspect find one for any listed container.
  std::map<std::string, int64_t, std::less<>> started_at;
  std::map<std::string, int64_t, std::less<>> samples;  // per container, served so far
  struct Event {
    int64_t time;
    std::string action, id;
  };
  // Append-only, so an index into it stays valid while a stream has released mu. Events skips old
  // entries from the front until one is recent enough, which relies on times that do not go
  // backwards.
  std::vector<Event> events;
  int open_stats = 0;
  int open_events = 0;
  std::atomic<int64_t> requests{0};
  Clock clock = [] { return std::chrono::system_clock::now(); };
  Intercept intercept;

  // Called with mu held, since SetClock may replace the clock. A clock function must therefore not
  // call FakeEngine methods that lock mu, or it would deadlock.
  int64_t Now() const { return UnixNanos(clock()); }
  // The caller holds mu and has already changed the container, so a woken stream sees the new
  // state together with the event.
  void Emit(std::string_view action, std::string_view id) {
    events.push_back({Now(), std::string(action), std::string(id)});
    cv.notify_all();
  }

  // The caller holds mu. The nested braces become JSON objects where every element is a pair
  // starting with a string, and arrays otherwise; empty ones are spelled out as Json::array() or
  // Json::object().
  Json Inspect(const FakeContainer& c) const {
    Json state = {{"Status", c.status},
                  {"Running", c.status == "running" || c.status == "paused"},
                  {"Paused", c.status == "paused"},
                  {"Restarting", false},
                  {"OOMKilled", false},
                  {"Dead", false},
                  {"Pid", 4242},
                  {"ExitCode", 0},
                  {"Error", ""},
                  {"StartedAt", RFC3339Nano(started_at.at(c.id))},
                  {"FinishedAt", "0001-01-01T00:00:00Z"}};
    // Without a health value the key is left out altogether, as for a container that has no health
    // check.
    if (!c.health.empty()) state["Health"] = {{"Status", c.health}, {"FailingStreak", 0}, {"Log", Json::array()}};
    // The image id is the image name padded on the left to 64 characters: "nginx" gets 59 zeros
    // before it, and a longer name is cut at 64. An empty hostname falls back to the first 12
    // characters of the id.
    return {{"Id", c.id},
            {"Created", RFC3339Nano(started_at.at(c.id))},
            {"Path", c.cmd.empty() ? "" : c.cmd[0]},
            {"Args", Json::array()},
            {"State", state},
            {"Image", "sha256:" + std::string(64 - std::min<size_t>(64, c.image.size()), '0') +
                          c.image.substr(0, std::min<size_t>(64, c.image.size()))},
            {"Name", c.name},
            {"RestartCount", c.restart_count},
            {"Driver", "overlay2"},
            {"HostConfig",
             {{"CpuShares", 0},
              {"NanoCpus", c.nano_cpus},
              {"CpusetCpus", c.cpuset_cpus},
              {"CpuQuota", 0},
              {"CpuPeriod", 0},
              {"Memory", 0}}},
            {"Config",
             {{"Hostname", c.hostname.empty() ? c.id.substr(0, 12) : c.hostname},
              {"Env", c.env},
              {"Cmd", c.cmd},
              {"Image", c.image},
              {"Labels", c.labels}}},
            {"NetworkSettings", {{"Networks", {{"bridge", {{"IPAddress", "172.17.0.2"}}}}}}}};
  }

  // Sample k of a container, with sample k-1 as the previous one.
  Json Stats(const FakeContainer& c, int64_t k, bool with_pre) const {
    // Counters grow linearly with n, so results can be computed by hand: from one sample to the
    // next total_usage rises by 100000000 and system_cpu_usage by 1000000000, a ratio of 0.1 for
    // any k. Kernel and user time add up to the total.
    auto cpu = [&](int64_t n) {
      Json usage = {{"total_usage", 100000000 * (n + 1)},
                    {"usage_in_kernelmode", 25000000 * (n + 1)},
                    {"usage_in_usermode", 75000000 * (n + 1)}};
      // Per-CPU times appear under cgroup v1 alone; the two equal halves add up to total_usage.
      if (!opts.cgroup_v2) {
        usage["percpu_usage"] = {50000000 * (n + 1), 50000000 * (n + 1)};
      }
      return Json{{"cpu_usage", usage},
                  {"system_cpu_usage", 1000000000LL * (n + 10)},
                  {"online_cpus", 2},
                  {"throttling_data", {{"periods", n}, {"throttled_periods", 0}, {"throttled_time", 0}}}};
    };
    Json mem;
    // The versions differ in the names of the counters as well as in their values. Usage less
    // inactive file pages is 50000000 - 5000000 = 45000000 here, and 104857600 - 10485760 =
    // 94371840 in the other branch.
    if (opts.cgroup_v2) {
      mem = {{"usage", 50000000},
             {"limit", 1073741824},
             {"stats",
              {{"anon", 30000000},
               {"file", 15000000},
               {"inactive_file", 5000000},
               {"active_file", 8192},
               {"pgfault", 1000 + k},
               {"pgmajfault", 5},
               {"unevictable", 0}}}};
    } else {
      mem = {{"usage", 104857600},
             {"max_usage", 209715200},
             {"failcnt", 0},
             {"limit", 1073741824},
             {"stats",
              {{"cache", 20971520},
               {"rss", 80000000},
               {"total_cache", 20971520},
               {"total_rss", 80000000},
               {"total_inactive_file", 10485760},
               {"inactive_file", 10485760},
               {"pgfault", 1000 + k}}}};
    }
    auto blk = [&](std::string_view op, int64_t v) {
      return Json{{"major", 8}, {"minor", 0}, {"op", op}, {"value", v}};
    };
    Json blkio;
    // Under v2 the operations are in lower case and the unused lists are null; under v1 they are
    // capitalised, a "Total" row sums the other two, and unused lists are empty arrays. A reader
    // has to cope with both shapes.
    if (opts.cgroup_v2) {
      blkio = {{"io_service_bytes_recursive", {blk("read", 4096 * k), blk("write", 8192 * k)}},
               {"io_serviced_recursive", nullptr},
               {"io_queue_recursive", nullptr},
               {"io_service_time_recursive", nullptr},
               {"io_wait_time_recursive", nullptr},
               {"io_merged_recursive", nullptr},
               {"io_time_recursive", nullptr},
               {"sectors_recursive", nullptr}};
    } else {
      blkio = {{"io_service_bytes_recursive", {blk("Read", 4096 * k), blk("Write", 8192 * k), blk("Total", 12288 * k)}},
               {"io_serviced_recursive", {blk("Read", k), blk("Write", 2 * k)}},
               {"io_queue_recursive", Json::array()},
               {"io_service_time_recursive", Json::array()},
               {"io_wait_time_recursive", Json::array()},
               {"io_merged_recursive", Json::array()},
               {"io_time_recursive", Json::array()},
               {"sectors_recursive", Json::array()}};
    }
    // Read once, so that read and preread are exactly one second apart, whatever
    // opts.sample_interval is.
    const int64_t now = Now();
    // Without a previous sample, preread is the zero time and precpu_stats lacks system_cpu_usage.
    // With one, precpu_stats equals the cpu_stats of sample k-1; for k = 1 that is cpu(0), which
    // already has nonzero counters.
    Json out = {
        {"read", RFC3339Nano(now)},
        {"preread", with_pre ? RFC3339Nano(now - 1000000000) : "0001-01-01T00:00:00Z"},
        {"id", c.id},
        {"name", c.name},
        {"pids_stats", {{"current", 3}, {"limit", 4096}}},
        {"num_procs", 0},
        {"storage_stats", Json::object()},
        {"blkio_stats", blkio},
        {"cpu_stats", cpu(k)},
        {"precpu_stats",
         with_pre ? cpu(k - 1) : Json{{"cpu_usage", {{"total_usage", 0}}}, {"throttling_data", Json::object()}}},
        {"memory_stats", mem},
        {"networks",
         {{"eth0",
           {{"rx_bytes", 1000 * k},
            {"rx_packets", 10 * k},
            {"rx_errors", 0},
            {"rx_dropped", 0},
            {"tx_bytes", 2000 * k},
            {"tx_packets", 20 * k},
            {"tx_errors", 0},
            {"tx_dropped", 0}}}}}};
    return out;
  }

  // Takes no lock, so it can be called with mu held, as List does, or without, as StatsAnswer
  // does. A failed write is ignored because the answer ends here anyway.
  static void WriteJSON(nethttp::ResponseWriter& w, int status, const Json& body) {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("Api-Version", "1.44");
    w.WriteHeader(status);
    (void)w.Write(body.dump() + "\n");
  }
  // Turns "%2Fweb" into "/web". A "%" without two hex digits after it is kept as it stands, and so
  // is "+".
  static std::string PercentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) != 0 &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2])) != 0) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        // Skips the two digits; the loop's own step skips the "%".
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  static void NoSuch(nethttp::ResponseWriter& w, std::string_view id) {
    WriteJSON(w, 404, {{"message", "No such container: " + std::string(id)}});
  }

  void Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    ++requests;
    // The intercept is copied under mu and called without it, so it may block or call the
    // FakeEngine's own methods without deadlock.
    Intercept fn;
    {
      std::lock_guard lock(mu);
      fn = intercept;
    }
    // An intercept that returns true has answered the request itself; on false the normal routing
    // goes on.
    if (fn && fn(w, r)) return;
    std::string path = r.path;
    // The version prefix, "/v1.44/...", is optional.
    if (path.size() > 2 && path[1] == 'v' && std::isdigit(static_cast<unsigned char>(path[2])) != 0) {
      // Cuts at the second slash: "/v1.44/info" becomes "/info". "/version" is not mistaken for a
      // prefix, because a digit must follow the "v".
      path = path.substr(path.find('/', 1));
    }
    // The first value of a query parameter; a missing one and an empty one look alike to the
    // handlers.
    auto first = [&](std::string_view q) {
      std::vector<std::string> v = r.QueryValues(q);
      return v.empty() ? std::string() : v[0];
    };
    if (path == "/_ping") {
      w.WriteHeader(200);
      (void)w.Write("OK");
      return;
    }
    if (path == "/version")
      return WriteJSON(w, 200, {{"ApiVersion", "1.44"}, {"MinAPIVersion", "1.24"}, {"Version", "25.0.0"}});
    if (path == "/info") {
      std::lock_guard lock(mu);
      return WriteJSON(w, 200,
                       {{"ID", "7TRN:IPZB"},
                        {"Containers", containers.size()},
                        {"Name", info_name},
                        {"OSType", info_os_type},
                        {"OperatingSystem", "Debian GNU/Linux 12 (bookworm)"},
                        {"Architecture", "x86_64"},
                        {"ServerVersion", "25.0.0"}});
    }
    if (path == "/containers/json") return List(w, first("filters"), first("all") == "1" || first("all") == "true");
    if (path == "/events") return Events(w, r, first("since"), first("until"), first("filters"));
    if (path.starts_with("/containers/")) {
      // 12 is the length of "/containers/". From "/containers/abc/stats" this leaves the id "abc"
      // and the op "stats"; without a further slash op is empty and the request ends in the 404
      // below.
      std::string rest = path.substr(12);
      const size_t slash = rest.find('/');
      const std::string id = rest.substr(0, slash);
      const std::string op = slash == std::string::npos ? "" : rest.substr(slash + 1);
      if (op == "json") {
        const std::string key = PercentDecoded(id);
        std::lock_guard lock(mu);
        // The map is keyed by id, so an id wins over a name. Names are then searched one by one,
        // with the leading slash optional: "web" finds "/web". The stats route looks up ids alone.
        auto it = containers.find(key);
        if (it == containers.end()) {
          it = std::find_if(containers.begin(), containers.end(),
                            [&](const auto& kv) { return kv.second.name == key || kv.second.name == "/" + key; });
        }
        if (it == containers.end()) return NoSuch(w, key);
        return WriteJSON(w, 200, Inspect(it->second));
      }
      if (op == "stats") {
        // Streaming is the default; it takes an explicit "false" or "0" to get a single sample.
        const bool stream = first("stream") != "false" && first("stream") != "0";
        return StatsAnswer(w, r, id, stream);
      }
    }
    WriteJSON(w, 404, {{"message", "page not found"}});
  }

  void List(nethttp::ResponseWriter& w, const std::string& filters, bool all) {
    std::vector<std::string> statuses;
    if (!filters.empty()) {
      // With exceptions turned off, malformed JSON gives a value that is not an object, so the
      // filter is ignored instead of the request failing.
      Json f = Json::parse(filters, nullptr, false);
      if (f.is_object() && f.contains("status")) {
        const Json& s = f["status"];
        // Both spellings of a filter are read: {"status":["running"]} and
        // {"status":{"running":true}}. In the second the keys count and their values are not
        // looked at.
        if (s.is_array()) {
          for (const Json& v : s) statuses.push_back(v.get<std::string>());
        } else if (s.is_object()) {
          for (const auto& [k, v] : s.items()) statuses.push_back(k);
        }
      }
    }
    Json out = Json::array();
    std::lock_guard lock(mu);
    for (const auto& [id, c] : containers) {
      // A status filter takes precedence over all; with neither, the list holds running
      // containers.
      if (statuses.empty() && !all && c.status != "running") continue;
      if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), c.status) == statuses.end()) continue;
      out.push_back({{"Id", c.id}, {"Names", {c.name}}, {"Image", c.image}, {"State", c.status}, {"Labels", c.labels}});
    }
    WriteJSON(w, 200, out);
  }

  void StatsAnswer(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const std::string& id, bool stream) {
    std::unique_lock lock(mu);
    auto it = containers.find(id);
    if (it == containers.end()) {
      // Released first so that writing the refusal does not hold up other requests.
      lock.unlock();
      return NoSuch(w, id);
    }
    if (!stream) {
      // The count is shared by all requests for the container, so two parallel streams each skip
      // the numbers the other took. It starts at 1 and outlives Destroy: an id added again
      // continues its counters.
      const int64_t k = ++samples[id];
      Json s = Stats(it->second, k, true);
      lock.unlock();
      return WriteJSON(w, 200, s);
    }
    ++open_stats;
    lock.unlock();
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    bool with_pre = false;
    lock.lock();
    for (;;) {
      // Looked up anew on every turn, because a Destroy while mu was free would have invalidated
      // the iterator.
      it = containers.find(id);
      if (it == containers.end()) break;  // destroyed: the stream ends
      const int64_t k = ++samples[id];
      // The text is built under mu and written without it, so a slow client cannot block the
      // control methods.
      std::string text = Stats(it->second, k, with_pre).dump() + "\n";
      // The first sample of a stream has no predecessor; the later ones do. A single answer above
      // carries one straight away.
      with_pre = true;
      lock.unlock();
      Error err = w.Write(text);
      lock.lock();
      if (err) break;
      // The next sample after the interval; a destroy or the client's going ends the stream.
      if (cv.wait_for(lock, r.ctx.StopToken(), opts.sample_interval, [&] { return containers.count(id) == 0; })) break;
      // A stopped wait returns the predicate's value, false, just as an elapsed interval does, so
      // the two have to be told apart here.
      if (r.ctx.Done()) break;
    }
    // Every way out of the loop holds mu, as the counter requires.
    --open_stats;
  }

  // Without `until` the stream stays open for new events; with it, it ends
  // after the events up to that time.
  void Events(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const std::string& since_text,
              const std::string& until_text, const std::string& filters) {
    std::vector<std::string> types, actions;
    if (!filters.empty()) {
      Json f = Json::parse(filters, nullptr, false);
      auto read = [&](std::string_view key, std::vector<std::string>& into) {
        if (!f.is_object() || !f.contains(key)) return;
        const Json& v = f[std::string(key)];
        if (v.is_array()) {
          for (const Json& x : v) into.push_back(x.get<std::string>());
        } else if (v.is_object()) {
          for (const auto& [k, unused] : v.items()) into.push_back(k);
        }
      };
      read("type", types);
      read("event", actions);
    }
    // No event is emitted with the action "-", so a filter that excludes containers gives a stream
    // that opens normally but carries no events.
    if (!types.empty() && std::find(types.begin(), types.end(), "container") == types.end()) actions = {"-"};
    std::optional<int64_t> since = ParseSince(since_text);
    std::optional<int64_t> until = ParseSince(until_text);
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    // Blanks between objects are allowed: one window of them sends the head
    // at once, as the engine does, before any event.
    if (w.Write(std::string(kResponseWindow, '\n'))) return;
    // Taken after the first write. The count rises and the starting position is fixed within one
    // locked stretch, so once OpenEventStreams shows the stream, later events are within its
    // reach.
    std::unique_lock lock(mu);
    ++open_events;
    // Declared after lock and therefore destroyed before it, while mu is still held.
    struct Open {
      State* s;
      ~Open() { --s->open_events; }  // under mu: every return below holds it
    } open{this};
    size_t next = 0;
    const int64_t from = since.value_or(Now());
    while (next < events.size() && events[next].time < from) ++next;
    // Without since the history is skipped and just new events are sent.
    if (!since) next = events.size();
    for (;;) {
      // Matching events are turned into text under mu and written after it is released; the log
      // may grow and move its elements in the meantime.
      std::vector<std::string> out;
      for (; next < events.size(); ++next) {
        const Event& e = events[next];
        // Leaves next short of the end, which the check after the writes takes as the sign that
        // until has been passed.
        if (until && e.time > *until) break;
        if (!actions.empty() && std::find(actions.begin(), actions.end(), e.action) == actions.end()) continue;
        Json m = {{"status", e.action},
                  {"id", e.id},
                  {"from", containers.count(e.id) != 0 ? containers.at(e.id).image : ""},
                  {"Type", "container"},
                  {"Action", e.action},
                  {"Actor", {{"ID", e.id}, {"Attributes", Json::object()}}},
                  {"scope", "local"},
                  {"time", e.time / 1000000000},
                  {"timeNano", e.time}};
        out.push_back(m.dump() + "\n");
      }
      lock.unlock();
      bool failed = false;
      for (const std::string& text : out) {
        if (w.Write(text)) {
          failed = true;
          break;
        }
      }
      lock.lock();
      if (failed) return;
      // Ends the stream when an event later than until was seen, or when the clock itself has
      // passed it and the log is used up.
      if (until && (next < events.size() || Now() > *until)) return;
      // Events that came while the lock was free are sent at once.
      if (!r.ctx.Wait(cv, lock, [&] { return events.size() > next; })) return;
    }
  }
};

FakeEngine::FakeEngine(FakeEngineOptions opts) : state_(std::make_shared<State>()) {
  state_->opts = opts;
  // A writable array, because mkdtemp replaces the X's in place. A directory of its own lets
  // several fakes run side by side.
  char tmpl[] = "/tmp/fake-engine-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  state_->dir = dir != nullptr ? dir : "/tmp";
  state_->path = state_->dir + "/docker.sock";
  // An error is dropped here; a caller that needs it sets opts.start to false and calls Start
  // itself.
  if (opts.start) (void)Start();
}

FakeEngine::~FakeEngine() {
  // Comes first because it removes the socket file, and rmdir fails on a directory that is not
  // empty.
  Shutdown();
  ::rmdir(state_->dir.c_str());
}

// May be called again after Shutdown, which clears server. A leftover socket file is removed
// first, since bind refuses a path that exists.
Error FakeEngine::Start() {
  if (state_->server != nullptr) return Error::New("already serving");
  ::unlink(state_->path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte stays zero from the initialisation, so the path is terminated.
  std::strncpy(addr.sun_path, state_->path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 512) != 0) {
    // Taken before close, which may overwrite errno.
    Error err = Error::New(std::strerror(errno));
    ::close(fd);
    return err;
  }
  // State owns the server and the server holds the handler; a shared_ptr captured here would close
  // that circle and keep State alive forever.
  std::weak_ptr<State> weak = state_;
  auto handler = nethttp::MakeHandler([weak](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (auto s = weak.lock()) s->Serve(w, r);
  });
  // A small response window: streamed answers go out as they are written,
  // as the engine sends them (HTTP/1.1 holds a response back until it fills
  // the window or ends).
  state_->server = httpserver::Server::New(
      {.handler = handler, .io_threads = 2, .workers = 1100, .response_window = kResponseWindow});
  return state_->server->Serve(httpserver::Listener(fd));
}

void FakeEngine::Shutdown() {
  {
    // The lock covers the wake-up alone: stream handlers need mu to finish, so it must be free
    // again before the server is shut down.
    std::lock_guard lock(state_->mu);
    state_->cv.notify_all();
  }
  // The check makes a second call harmless, as when the destructor follows an explicit Shutdown.
  if (state_->server != nullptr) state_->server->Shutdown();
  state_->server.reset();
  ::unlink(state_->path.c_str());
}

std::string FakeEngine::SocketPath() const { return state_->path; }
std::string FakeEngine::Endpoint() const { return "unix://" + state_->path; }

// An existing container with the same id is replaced, and "create" is emitted again.
void FakeEngine::Add(FakeContainer c) {
  std::lock_guard lock(state_->mu);
  const std::string id = c.id;
  state_->started_at[id] = state_->Now();
  // Read, like id above, before c is moved from.
  const bool running = c.status == "running";
  state_->containers.insert_or_assign(id, std::move(c));
  state_->Emit("create", id);
  if (running) state_->Emit("start", id);
}

// An unknown id is ignored without an event. The container stays known, and its open stats streams
// go on, since they end on removal and not on a status change.
void FakeEngine::Stop(std::string_view id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->containers.find(id);
  if (it == state_->containers.end()) return;
  it->second.status = "exited";
  state_->Emit("die", id);
  state_->Emit("stop", id);
}

void FakeEngine::StartAgain(std::string_view id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->containers.find(id);
  if (it == state_->containers.end()) return;
  it->second.status = "running";
  // A new start time, unlike Unpause, which resumes the same run and leaves StartedAt alone.
  state_->started_at[std::string(id)] = state_->Now();
  state_->Emit("start", id);
}

void FakeEngine::Pause(std::string_view id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->containers.find(id);
  if (it == state_->containers.end()) return;
  it->second.status = "paused";
  state_->Emit("pause", id);
}

void FakeEngine::Unpause(std::string_view id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->containers.find(id);
  if (it == state_->containers.end()) return;
  it->second.status = "running";
  state_->Emit("unpause", id);
}

// Emits no event; the new value shows in the next inspect answer.
void FakeEngine::SetHealth(std::string_view id, std::string health) {
  std::lock_guard lock(state_->mu);
  auto it = state_->containers.find(id);
  if (it != state_->containers.end()) it->second.health = std::move(health);
}

void FakeEngine::Destroy(std::string_view id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->containers.find(id);
  if (it == state_->containers.end()) return;
  // Erased before the event goes out, so a woken stats stream finds the container gone and ends,
  // and the "destroy" event has an empty "from".
  state_->containers.erase(it);
  state_->Emit("destroy", id);
}

std::vector<std::string> FakeEngine::RunningIDs() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [id, c] : state_->containers) {
    if (c.status == "running") out.push_back(id);
  }
  return out;
}

int FakeEngine::OpenStatsStreams() const {
  std::lock_guard lock(state_->mu);
  return state_->open_stats;
}

int FakeEngine::OpenEventStreams() const {
  std::lock_guard lock(state_->mu);
  return state_->open_events;
}

// Needs no lock because the counter is atomic; intercepted and refused requests are counted too.
int64_t FakeEngine::Requests() const { return state_->requests.load(); }

// Applies to later events and samples; times already in the log stay as they were.
void FakeEngine::SetClock(Clock clock) {
  std::lock_guard lock(state_->mu);
  state_->clock = std::move(clock);
}

void FakeEngine::SetInfo(std::string name, std::string os_type) {
  std::lock_guard lock(state_->mu);
  state_->info_name = std::move(name);
  state_->info_os_type = std::move(os_type);
}

// An empty function turns interception off. Requests that have already copied the old one still
// run it.
void FakeEngine::SetIntercept(Intercept fn) {
  std::lock_guard lock(state_->mu);
  state_->intercept = std::move(fn);
}

}  // namespace quarnel::docker::dockertest
