/*
 * Fetches the status page, splits it into keys and values and records the known ones as metrics
 * under the old names, the new names or both. Start must succeed first, since it makes the client
 * that Scrape needs. A scrape then runs in fixed order: GetStats reads the page, ParseStats splits
 * it, each value goes to the metrics builder, and the emitted batch gets its CPU attributes
 * rewritten if the new names are on. A failed fetch ends the scrape with an empty batch, while a
 * bad value costs just its own points.
 */
#include "receiver/apachereceiver/scraper.h"
#include "internal/base/reference_page.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "featuregate/registry.h"
#include "internal/base/io.h"
#include "internal/coreinternal/parseutils/url.h"
#include "scraper/scrapererror/scrapererror.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::apachereceiver {

namespace {

// The byte length of the UTF-8 character at s[i]; 1 for a byte that starts
// no valid character.
size_t CharLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Tells whether byte i + k exists and lies in the given range; a character cut off by the end of
  // the text therefore fails here instead of being read past the end.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return c >= lo && c <= hi;
  };
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters;
  // they fall through to length 1.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 1;
  if (b >= 0xE0 && b <= 0xEF) {
    // The second byte is narrowed for two lead bytes: after 0xE0 it starts at 0xA0 to shut out
    // overlong forms, after 0xED it ends at 0x9F to shut out the surrogates U+D800 to U+DFFF.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 1;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // The same narrowing for four bytes: 0xF0 needs at least 0x90 to avoid overlong forms, and
    // 0xF4 at most 0x8F to stay within U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 1;
  }
  return 1;
}

// Maps one scoreboard character to its state label. The labels must match the seeded list in
// ParseScoreboard, and Scrape turns the same texts into attribute values. Case matters: 'S' is
// starting, 's' is unknown.
std::string_view ScoreboardLabel(char c) {
  switch (c) {
    case '_': return "waiting";
    case 'S': return "starting";
    case 'R': return "reading";
    case 'W': return "sending";
    case 'K': return "keepalive";
    case 'D': return "dnslookup";
    case 'C': return "closing";
    case 'L': return "logging";
    case 'G': return "finishing";
    case 'I': return "idle_cleanup";
    case '.': return "open";
    default: return "unknown";
  }
}

// Replaces level and mode by apache.process.level and cpu.mode (after the
// other attributes).
void SetCPUTimeNewFormatAttributes(const tcommon::Map& attrs, const std::string& level, const std::string& mode) {
  (void)attrs.Remove("level");
  (void)attrs.Remove("mode");
  attrs.PutStr("apache.process.level", level);
  attrs.PutStr("cpu.mode", mode);
}

}  // namespace

// Walks the page line by line without trimming, so a carriage return before the newline stays in
// the value and makes a later number parse fail.
std::map<std::string, std::string, std::less<>> ParseStats(std::string_view page) {
  std::map<std::string, std::string, std::less<>> out;
  size_t start = 0;
  // The loop also runs with start equal to the size, which is a valid empty substr: a page ending
  // in a newline yields one last empty line, ignored for lack of a separator. A last line without
  // a newline sets end to the size, so start becomes size + 1 and the loop ends.
  while (start <= page.size()) {
    size_t end = page.find('\n', start);
    if (end == std::string_view::npos) end = page.size();
    const std::string_view line = page.substr(start, end - start);
    if (const size_t sep = line.find(": "); sep != std::string_view::npos) {
      out.insert_or_assign(std::string(line.substr(0, sep)), std::string(line.substr(sep + 2)));
    }
    start = end + 1;
  }
  return out;
}

std::map<std::string, int64_t, std::less<>> ParseScoreboard(std::string_view scoreboard) {
  std::map<std::string, int64_t, std::less<>> counts;
  // Seeding with zero makes a state that no worker is in show up as 0 instead of vanishing from
  // the metrics. "unknown" is not seeded and appears only once counted.
  for (std::string_view label : {"waiting", "starting", "reading", "sending", "keepalive", "dnslookup", "closing",
                                 "logging", "finishing", "idle_cleanup", "open"}) {
    counts.emplace(label, 0);
  }
  for (size_t i = 0; i < scoreboard.size();) {
    const size_t n = CharLength(scoreboard, i);
    // A multi-byte character counts as one unknown, not one per byte: the two bytes of "é" add 1.
    // A stray byte also has length 1 and reaches the default label.
    const std::string_view label = n == 1 ? ScoreboardLabel(scoreboard[i]) : "unknown";
    ++counts[std::string(label)];
    i += n;
  }
  return counts;
}

Result<ServerAddress> ParseResourceAttributes(std::string_view endpoint) {
  Result<parseutils::URL> u = parseutils::ParseURL(endpoint);
  if (!u.ok()) return u.error();
  ServerAddress a{.name = u->Hostname(), .port = u->Port()};
  if (a.port.empty()) {
    if (u->scheme == "http") a.port = "80";
    if (u->scheme == "https") a.port = "443";
  }
  return a;
}

// The builder is made from cfg_, the member copy, so cfg_ must stay declared before mb_ in the
// class. The gates are read here once: changing a gate later does not affect an existing scraper.
Scraper::Scraper(const Config& cfg, ServerAddress server, const component::CreateSettings& set)
    : cfg_(cfg),
      telemetry_(set.telemetry),
      mb_(cfg_.metrics_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)),
      server_(std::move(server)),
      emit_old_(!metadata::DisableOldFormatMetricsGate().IsEnabled()),
      emit_new_(metadata::EnableNewFormatMetricsGate().IsEnabled()) {
  // Told as the receiver is made, before every start, so that `validate`,
  // which makes the pipelines' components without starting them, tells it
  // too.
  if (!emit_new_) {
    telemetry_.logger.Warn(
        "The apache receiver's metric and attribute names will change in a future release to be more consistent. "
        "The current (original) names are still emitted by default. To preview and migrate to the new names, enable "
        "the receiver.apache.enableNewFormatMetrics feature gate. Review any TSL statements, dashboards, alerts and "
        "routing that reference the current names before migrating.",
        {{"documentation", ReferencePage("apache.md") + "#migrating-to-the-new-names"}});
  }
}

// Makes the HTTP client from a copy of the client settings. A null host is allowed and passes a
// null extensions pointer on. client_ is assigned only on success, so after a failed first start
// Scrape still reports that it has no client.
Error Scraper::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  component::Extensions ext;
  if (host != nullptr) ext = host->GetExtensions();
  confighttp::ClientConfig client_cfg = cfg_.client;
  Result<std::unique_ptr<confighttp::Client>> c = client_cfg.ToClient(ctx, host != nullptr ? &ext : nullptr,
                                                                      telemetry_);
  if (!c.ok()) return c.error();
  client_ = std::move(*c);
  return {};
}

Result<std::string> Scraper::GetStats(const Context& ctx) {
  // The scrape's deadline ends the request too, beside the client's own
  // time-out.
  nethttp::Request req{.ctx = ctx, .method = "GET", .url = cfg_.client.endpoint};
  Result<std::unique_ptr<nethttp::Response>> resp = client_->Do(req);
  if (!resp.ok()) return resp.error();
  const int status = (*resp)->status_code;
  // The status is judged before the body is read, so an error page is never parsed as statistics
  // even if it has matching lines.
  if (status < 200 || status > 299) {
    (void)(*resp)->body->Close();
    return Errorf("unexpected status {}", status);
  }
  std::vector<uint8_t> body;
  // The read stops at the size limit, which bounds the memory one answer can take. The body is
  // closed before the error is looked at, so success and failure both release it.
  Error err = ReadAll(*(*resp)->body, body, kMaxStatusPageBytes);
  (void)(*resp)->body->Close();
  if (err) {
    // The limit case is recognised by its message text, so this string must stay equal to the one
    // ReadAll gives; otherwise the raw error is returned instead of the one naming the size.
    if (err.Message() == "read limit exceeded") {
      return Errorf("status page larger than {} bytes", kMaxStatusPageBytes);
    }
    return err;
  }
  return std::string(body.begin(), body.end());
}

scraper::Scraped<tmetric::Metrics> Scraper::Scrape(const Context& ctx) {
  if (client_ == nullptr) return {tmetric::NewMetrics(), Error::New("failed to connect to Apache HTTPd")};
  // Starts the builder's scrape before the fetch, ahead of any recording.
  mb_.BeginScrape();
  Result<std::string> page = GetStats(ctx);
  if (!page.ok()) {
    telemetry_.logger.Error("failed to fetch Apache Httpd stats", {ErrorField(page.error())});
    return {tmetric::NewMetrics(), page.error()};
  }
  // Taken after the page has arrived and used for all points below, so the points of one scrape
  // line up in time.
  const tcommon::Timestamp now = tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
  scrapererror::ScrapeErrors errs;
  // Collects a failure and lets the scrape go on. Each failed recording counts as one, so a value
  // recorded under both name forms counts twice when it does not parse.
  auto add = [&](Error err) {
    if (err) errs.AddPartial(1, std::move(err));
  };
  using metadata::AttributeApacheConnectionState;
  using metadata::AttributeConnectionState;
  using metadata::AttributeCPULevel;
  using metadata::AttributeCPUMode;
  using metadata::AttributeWorkersState;
  auto async = [&](std::string_view v, AttributeConnectionState old_state, AttributeApacheConnectionState new_state) {
    if (emit_old_) add(mb_.RecordApacheConnectionsAsyncDataPoint(now, v, old_state));
    if (emit_new_) add(mb_.RecordApacheConnectionStatusDataPoint(now, v, new_state));
  };
  // Each known key's recording; other keys are ignored. The table is made
  // once, not per scrape.
  enum class Key {
    kUptime,
    kLoad1,
    kLoad5,
    kLoad15,
    kCPULoad,
    kCPUUser,
    kCPUSystem,
    kCPUChildrenUser,
    kCPUChildrenSystem,
    kReqPerSec,
    kBytesPerSec,
    kTotalDuration,
    kTotalKBytes,
    kTotalAccesses,
    kConnsTotal,
    kBusyWorkers,
    kIdleWorkers,
    kConnsAsyncWriting,
    kConnsAsyncKeepAlive,
    kConnsAsyncClosing,
    kScoreboard,
  };
  // The keys are views of string literals, which live as long as the program, so the static table
  // may hold them without copies. Lookup is exact, including case and inner spaces.
  static const std::map<std::string_view, Key, std::less<>> kKeys = {
      {"ServerUptimeSeconds", Key::kUptime},
      {"Load1", Key::kLoad1},
      {"Load5", Key::kLoad5},
      {"Load15", Key::kLoad15},
      {"CPULoad", Key::kCPULoad},
      {"CPUUser", Key::kCPUUser},
      {"CPUSystem", Key::kCPUSystem},
      {"CPUChildrenUser", Key::kCPUChildrenUser},
      {"CPUChildrenSystem", Key::kCPUChildrenSystem},
      {"ReqPerSec", Key::kReqPerSec},
      {"BytesPerSec", Key::kBytesPerSec},
      {"Total Duration", Key::kTotalDuration},
      {"Total kBytes", Key::kTotalKBytes},
      {"Total Accesses", Key::kTotalAccesses},
      {"ConnsTotal", Key::kConnsTotal},
      {"BusyWorkers", Key::kBusyWorkers},
      {"IdleWorkers", Key::kIdleWorkers},
      {"ConnsAsyncWriting", Key::kConnsAsyncWriting},
      {"ConnsAsyncKeepAlive", Key::kConnsAsyncKeepAlive},
      {"ConnsAsyncClosing", Key::kConnsAsyncClosing},
      {"Scoreboard", Key::kScoreboard},
  };
  auto record = [&](Key key, std::string_view v) {
    switch (key) {
      case Key::kUptime: add(mb_.RecordApacheUptimeDataPoint(now, v)); break;
      case Key::kLoad1: add(mb_.RecordApacheLoad1DataPoint(now, v)); break;
      case Key::kLoad5: add(mb_.RecordApacheLoad5DataPoint(now, v)); break;
      case Key::kLoad15: add(mb_.RecordApacheLoad15DataPoint(now, v)); break;
      case Key::kCPULoad: add(mb_.RecordApacheCPULoadDataPoint(now, v)); break;
      case Key::kCPUUser:
        add(mb_.RecordApacheCPUTimeDataPoint(now, v, AttributeCPULevel::kSelf, AttributeCPUMode::kUser));
        break;
      case Key::kCPUSystem:
        add(mb_.RecordApacheCPUTimeDataPoint(now, v, AttributeCPULevel::kSelf, AttributeCPUMode::kSystem));
        break;
      case Key::kCPUChildrenUser:
        add(mb_.RecordApacheCPUTimeDataPoint(now, v, AttributeCPULevel::kChildren, AttributeCPUMode::kUser));
        break;
      case Key::kCPUChildrenSystem:
        add(mb_.RecordApacheCPUTimeDataPoint(now, v, AttributeCPULevel::kChildren, AttributeCPUMode::kSystem));
        break;
      case Key::kReqPerSec: add(mb_.RecordApacheRequestRateDataPoint(now, v)); break;
      case Key::kBytesPerSec: add(mb_.RecordApacheTrafficRateDataPoint(now, v)); break;
      case Key::kTotalDuration: add(mb_.RecordApacheRequestTimeDataPoint(now, v)); break;
      case Key::kTotalKBytes: {
        int64_t kb = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), kb);
        // The whole value must be a number: "1.5" stops at the point and "3\r" at the carriage
        // return, so both are refused, as is an empty value. Only an out-of-range number gets the
        // other message.
        if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
          add(Errorf("failed to parse int64 for ApacheTraffic, value was {}: {}", v,
                     ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
          break;
        }
        // Kilobytes become bytes, 3 giving 3072. The product is formed in unsigned arithmetic,
        // where a huge count wraps around; in signed arithmetic the overflow would be undefined.
        mb_.RecordApacheTrafficDataPoint(now, static_cast<int64_t>(static_cast<uint64_t>(kb) * 1024));
        break;
      }
      case Key::kTotalAccesses:
        if (emit_old_) add(mb_.RecordApacheRequestsDataPoint(now, v));
        if (emit_new_) add(mb_.RecordApacheRequestCountDataPoint(now, v));
        break;
      case Key::kConnsTotal:
        if (emit_old_) add(mb_.RecordApacheCurrentConnectionsDataPoint(now, v));
        if (emit_new_) add(mb_.RecordApacheConnectionActiveDataPoint(now, v));
        break;
      case Key::kBusyWorkers:
        if (emit_old_) add(mb_.RecordApacheWorkersDataPoint(now, v, AttributeWorkersState::kBusy));
        if (emit_new_) add(mb_.RecordApacheWorkerActiveDataPoint(now, v));
        break;
      case Key::kIdleWorkers:
        if (emit_old_) add(mb_.RecordApacheWorkersDataPoint(now, v, AttributeWorkersState::kIdle));
        if (emit_new_) add(mb_.RecordApacheWorkerIdleDataPoint(now, v));
        break;
      case Key::kConnsAsyncWriting:
        async(v, AttributeConnectionState::kWriting, AttributeApacheConnectionState::kWriting);
        break;
      case Key::kConnsAsyncKeepAlive:
        async(v, AttributeConnectionState::kKeepalive, AttributeApacheConnectionState::kKeepalive);
        break;
      case Key::kConnsAsyncClosing:
        async(v, AttributeConnectionState::kClosing, AttributeApacheConnectionState::kClosing);
        break;
      case Key::kScoreboard:
        // The limit is the scoreboard's length in bytes, so "_W." gives 3. Open slots count too,
        // and the point is recorded whatever the gates.
        mb_.RecordApacheWorkerLimitDataPoint(now, static_cast<int64_t>(v.size()));
        for (const auto& [label, count] : ParseScoreboard(v)) {
          if (emit_old_) {
            mb_.RecordApacheScoreboardDataPoint(now, count, metadata::AttributeScoreboardStateFromText(label));
          }
          if (emit_new_) {
            mb_.RecordApacheWorkerStatusDataPoint(now, count, metadata::AttributeApacheWorkerStateFromText(label));
          }
        }
        break;
    }
  };
  // The map has one value per key, so a repeated line cannot record a metric twice. Keys come in
  // sorted order, not page order.
  for (const auto& [key, value] : ParseStats(*page)) {
    if (auto it = kKeys.find(key); it != kKeys.end()) record(it->second, value);
  }
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  rb.SetApacheServerName(server_.name);
  rb.SetApacheServerPort(server_.port);
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  tmetric::Metrics md = mb_.Emit({metadata::WithResource(*res)});
  // Must follow Emit, because it edits the points of the finished batch; the builder itself
  // records CPU time with level and mode only.
  if (emit_new_) ApplyCPUTimeNewFormat(md);
  // The batch is returned even when errors were collected, so the values that parsed are still
  // delivered.
  return {std::move(md), errs.Combine()};
}

// Gives apache.cpu.time its new attribute names. With the old names still on, each point is kept
// and a renamed copy is added, so four points become eight; with them off, the points are renamed
// in place and stay four.
void Scraper::ApplyCPUTimeNewFormat(const tmetric::Metrics& md) const {
  auto text = [](const tcommon::Value& v) {
    return v.Type() == tcommon::ValueType::Str ? std::string(v.Str()) : std::string();
  };
  const tmetric::ResourceMetricsSlice rms = md.ResourceMetrics();
  for (int i = 0; i < rms.Len(); ++i) {
    const tmetric::ScopeMetricsSlice sms = rms.At(i).ScopeMetrics();
    for (int j = 0; j < sms.Len(); ++j) {
      const tmetric::MetricSlice ms = sms.At(j).Metrics();
      for (int k = 0; k < ms.Len(); ++k) {
        const tmetric::Metric m = ms.At(k);
        // The type is checked along with the name, since Sum() below is meant for a sum metric
        // only.
        if (m.Name() != "apache.cpu.time" || m.Type() != tmetric::MetricTypeSum) continue;
        const tmetric::NumberDataPointSlice dps = m.Sum().DataPoints();
        // The length is fixed before copies are appended, so the loop covers the original points
        // and not its own additions.
        const int before = dps.Len();
        for (int p = 0; p < before; ++p) {
          auto [level, has_level] = dps.At(p).Attributes().Get("level");
          auto [mode, has_mode] = dps.At(p).Attributes().Get("mode");
          // When the metric settings drop level or mode, the points lack it and are left as they
          // are, with no empty new attribute added.
          if (!has_level || !has_mode) continue;
          // Copied out first, because the rewrite removes the very attributes these texts come
          // from.
          const std::string level_text = text(level);
          const std::string mode_text = text(mode);
          if (emit_old_) {
            // The copy is appended before point p is fetched again by index, so no handle taken
            // before the slice grew is used as the source.
            const tmetric::NumberDataPoint copy = dps.AppendEmpty();
            dps.At(p).CopyTo(copy);
            SetCPUTimeNewFormatAttributes(copy.Attributes(), level_text, mode_text);
          } else {
            SetCPUTimeNewFormatAttributes(dps.At(p).Attributes(), level_text, mode_text);
          }
        }
      }
    }
  }
}

}  // namespace quarnel::apachereceiver
