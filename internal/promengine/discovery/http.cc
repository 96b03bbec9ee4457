/*
 * Polls one URL for target groups in JSON and hands each good answer to a callback. NewHTTP builds
 * the discoverer around a Fetcher, and RoundTripperFetcher makes such a Fetcher from an HTTP
 * client. Run loops until its context ends: fetch, check status and content type, parse, label,
 * send, sleep. The number of groups in the last good answer is carried between rounds, so that
 * groups which vanish can be sent empty.
 */
#include <algorithm>
#include <charconv>

#include "internal/base/io.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/discovery/discovery.h"

namespace quarnel::promengine::discovery {
namespace {

constexpr std::string_view kURLLabel = "__meta_url";
constexpr std::string_view kHTTPMechanism = "http";

// The media type without parameters, lower case.
std::string MediaType(std::string_view content_type) {
  // Without a semicolon find gives npos and the whole text is kept. "Application/JSON ;
  // charset=utf-8" ends up as "application/json".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

class HTTPDiscoverer final : public Discoverer {
 public:
  HTTPDiscoverer(config::HTTPSDConfig cfg, Fetcher fetch, HTTPOptions opts)
      : cfg_(std::move(cfg)), fetch_(std::move(fetch)), opts_(std::move(opts)) {
    // An interval of 0 would ask the server without pause.
    if (cfg_.refresh_interval.count() <= 0) cfg_.refresh_interval = config::HTTPSDConfig{}.refresh_interval;
    if (!opts_.metrics) opts_.metrics = std::make_shared<Metrics>();
    opts_.metrics->AddRefreshMechanism(kHTTPMechanism);
  }

  void Run(const Context& ctx, const Update& up) override {
    do {
      const auto began = std::chrono::steady_clock::now();
      Result<Groups> groups = Refresh(ctx);
      // A refresh during which ctx ended is neither timed nor counted as failed, and its groups
      // are not sent.
      if (ctx.Done()) break;
      opts_.metrics->Refreshed(kHTTPMechanism, std::chrono::steady_clock::now() - began, !groups.ok());
      if (!groups.ok()) opts_.metrics->HTTPFailure();
      if (groups.ok()) {
        up(std::move(*groups));
      } else {
        // The last groups sent stay in force.
        opts_.logger.Error("Unable to refresh target groups", {{"url", cfg_.url}, ErrorField(groups.error())});
      }
    } while (ctx.Sleep(cfg_.refresh_interval));
  }

 private:
  Result<Groups> Refresh(const Context& ctx) {
    Result<HTTPAnswer> answer = fetch_(ctx, cfg_.url, cfg_.refresh_interval, opts_.limits.max_bytes);
    if (!answer.ok()) return answer.error();
    if (answer->status != 200) return Errorf("server returned HTTP status {}", answer->status);
    if (std::string t = MediaType(answer->content_type); t != "application/json") {
      return Errorf("unsupported content type {}", Quote(answer->content_type));
    }
    Result<Groups> groups = ParseGroups(answer->body, Format::Json, opts_.limits);
    if (!groups.ok()) return groups.error();
    size_t n = groups->size();
    for (size_t i = 0; i < n; ++i) {
      TargetGroup& g = (*groups)[i];
      // The position in the answer is the group's identity: the second group's source is the URL
      // plus ":1". A server that reorders its groups changes what each source holds.
      g.source = cfg_.url + ":" + std::to_string(i);
      labels::Builder lb(g.labels);
      lb.Set(kURLLabel, cfg_.url);
      g.labels = lb.Build();
    }
    // Positions the last good answer had and this one lacks go out once without targets. After
    // three groups and then one, i takes 1 and 2, so ":1" and ":2" are emptied.
    for (size_t i = n; i < last_length_; ++i)
      groups->push_back(TargetGroup{.source = cfg_.url + ":" + std::to_string(i)});
    // Set only after a good parse. A failed refresh returns earlier and keeps the old count, so
    // the next good one still empties what vanished.
    last_length_ = n;
    return groups;
  }

  config::HTTPSDConfig cfg_;
  Fetcher fetch_;
  HTTPOptions opts_;
  size_t last_length_ = 0;
};

}  // namespace

std::unique_ptr<Discoverer> NewHTTP(const config::HTTPSDConfig& cfg, Fetcher fetch, const HTTPOptions& opts) {
  return std::make_unique<HTTPDiscoverer>(cfg, std::move(fetch), opts);
}

Fetcher RoundTripperFetcher(std::shared_ptr<nethttp::RoundTripper> client) {
  return [client](const Context& ctx, const std::string& url, std::chrono::milliseconds refresh,
                  size_t max_bytes) -> Result<HTTPAnswer> {
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = url};
    req.header.Set("Accept", "application/json");
    char secs[32];
    // Milliseconds become seconds in the shortest form: 50 gives 0.05, 60000 gives 60. A failed
    // conversion leaves the value empty.
    auto [end, ec] = std::to_chars(secs, secs + sizeof secs, static_cast<double>(refresh.count()) / 1000.0);
    req.header.Set("X-Prometheus-Refresh-Interval-Seconds", std::string(secs, ec == std::errc() ? end : secs));
    Result<std::unique_ptr<nethttp::Response>> resp = client->RoundTrip(req);
    if (!resp.ok()) return resp.error();
    HTTPAnswer out{.status = (*resp)->status_code, .content_type = (*resp)->header.Get("Content-Type")};
    std::vector<uint8_t> body;
    // The body is closed before err is looked at, so a read that fails or passes max_bytes closes
    // it as well.
    Error err = ReadAll(*(*resp)->body, body, max_bytes);
    (void)(*resp)->body->Close();
    if (err) return Errorf("reading the answer: {}", err);
    out.body.assign(body.begin(), body.end());
    return out;
  };
}

}  // namespace quarnel::promengine::discovery
