/*
 * Turns a plain-text status page into metric points. Scrape calls Fetch, which gets the page over
 * HTTP, reads it within a size limit and passes it to ParseStubStatus, where a Reader walks the
 * page in step with the template. Start builds the client, so it must succeed first; until then
 * Fetch returns an error. A failure in fetching or parsing ends the scrape with empty metrics and
 * that error.
 */
#include "receiver/nginxreceiver/scraper.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/base/io.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::nginxreceiver {

namespace {

// The page as the server writes it; "%d" is a signed 64-bit decimal.
constexpr std::string_view kTemplate =
    "Active connections: %d\nserver accepts handled requests\n%d %d %d\nReading: %d Writing: %d Waiting: %d\n";

// '\n' is left out, so skipping blanks never crosses a line. A '\r' is skipped only when no '\n'
// follows, because SkipBlanks stops at LineEnd.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A cursor over borrowed text, which must outlive it. pos_ is the offset of the next unread byte
// and is what the error messages report.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  void SkipBlanks() {
    while (pos_ < in_.size() && Blank(in_[pos_]) && !LineEnd()) ++pos_;
  }
  // A newline, or a carriage return and a newline.
  bool LineEnd() const {
    return (pos_ < in_.size() && in_[pos_] == '\n') ||
           (pos_ + 1 < in_.size() && in_[pos_] == '\r' && in_[pos_ + 1] == '\n');
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  Error Newline() {
    // Blanks may precede the line end, as in "291 \n", where the template has the newline right
    // after the number.
    SkipBlanks();
    if (!LineEnd()) return Unexpected("a newline");
    pos_ += in_[pos_] == '\r' ? 2 : 1;
    return {};
  }
  Error Spaces() {
    const size_t from = pos_;
    SkipBlanks();
    if (pos_ == from) return Unexpected("a space");
    return {};
  }
  Error Literal(char c) {
    if (AtEnd() || in_[pos_] != c) return Unexpected(Quote(std::string(1, c)));
    ++pos_;
    return {};
  }
  Result<int64_t> Number() {
    SkipBlanks();
    const size_t from = pos_;
    bool negative = false;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) negative = in_[pos_++] == '-';
    if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') {
      // Steps back over a sign, so for "-x" the error points at the '-'.
      pos_ = from;
      return Unexpected("an integer");
    }
    // Accumulated as a negative value, whose range is one larger.
    int64_t v = 0;
    for (; pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; ++pos_) {
      const int d = in_[pos_] - '0';
      // Tested before the multiplication, so v * 10 - d cannot overflow. With d = 8 the bound is
      // -922337203685477580, and a v equal to it gives exactly INT64_MIN; with d = 9 the bound is
      // -922337203685477579, so that same v is refused.
      if (v < (INT64_MIN + d) / 10) return Errorf("integer out of range at offset {}", from);
      v = v * 10 - d;
    }
    if (!negative) {
      // INT64_MIN has no positive counterpart: 9223372036854775808 is refused, while the same
      // digits after a '-' are accepted.
      if (v == INT64_MIN) return Errorf("integer out of range at offset {}", from);
      v = -v;
    }
    return v;
  }

 private:
  Error Unexpected(std::string_view what) const {
    if (AtEnd()) return Errorf("expected {} at offset {}, got the end of the page", what, pos_);
    return Errorf("expected {} at offset {}", what, pos_);
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

Result<StubStatus> ParseStubStatus(std::string_view page) {
  StubStatus s;
  // Same order as the "%d"s in kTemplate. `next` is not bounds-checked, so a "%d" added there
  // needs an entry here.
  int64_t* const fields[] = {&s.active, &s.accepted, &s.handled, &s.requests, &s.reading, &s.writing, &s.waiting};
  size_t next = 0;
  Reader r(page);
  for (size_t i = 0; i < kTemplate.size(); ++i) {
    const char c = kTemplate[i];
    Error err;
    if (c == '%') {
      Result<int64_t> v = r.Number();
      if (!v.ok()) return v.error();
      *fields[next++] = *v;
      ++i;  // the 'd'
    } else if (c == '\n') {
      // After the last number: blanks, then one newline or the end.
      if (i + 1 == kTemplate.size()) {
        r.SkipBlanks();
        // The page may stop without its final newline.
        if (r.AtEnd()) break;
      }
      err = r.Newline();
    } else if (c == ' ') {
      // One space in the template matches a run of one or more blanks.
      err = r.Spaces();
    } else {
      err = r.Literal(c);
    }
    if (err) return err;
  }
  return s;
}

// mb_ is built from cfg_, so cfg_ must stay declared before it in the class.
Scraper::Scraper(const Config& cfg, const component::CreateSettings& set)
    : cfg_(cfg),
      telemetry_(set.telemetry),
      mb_(cfg_.metrics_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)) {}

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

Result<StubStatus> Scraper::Fetch(const Context& ctx) {
  if (client_ == nullptr) return Error::New("failed to create a get request: the receiver has not started");
  // The scrape's deadline ends the request too, beside the client's own
  // time-out.
  nethttp::Request req{.ctx = ctx, .method = "GET", .url = cfg_.client.endpoint};
  Result<std::unique_ptr<nethttp::Response>> resp = client_->Do(req);
  if (!resp.ok()) return Errorf("failed to get {}: {}", cfg_.client.endpoint, resp.error());
  if ((*resp)->status_code != 200) {
    (void)(*resp)->body->Close();
    return Errorf("expected {} response, got {}", 200, (*resp)->status_code);
  }
  std::vector<uint8_t> body;
  // The error is kept until the body is closed, so both outcomes release it.
  Error err = ReadAll(*(*resp)->body, body, kMaxStatusPageBytes);
  (void)(*resp)->body->Close();
  if (err) {
    // The limit is recognised by its message text, which must stay equal to the one ReadAll gives.
    if (err.Message() == "read limit exceeded") {
      return Errorf("failed to read the response body: status page larger than {} bytes", kMaxStatusPageBytes);
    }
    return Errorf("failed to read the response body: {}", err);
  }
  // A view into `body`, not a copy; the result holds only integers, so it may outlive both.
  const std::string_view page(reinterpret_cast<const char*>(body.data()), body.size());
  Result<StubStatus> s = ParseStubStatus(page);
  if (!s.ok()) {
    std::string quoted = Quote(page.substr(0, kQuotedBodyBytes));
    if (page.size() > kQuotedBodyBytes) quoted += "...";
    return Errorf("failed to parse response body {}: failed to scan template metrics: {}", quoted, s.error());
  }
  return s;
}

scraper::Scraped<tmetric::Metrics> Scraper::Scrape(const Context& ctx) {
  mb_.BeginScrape();
  Result<StubStatus> s = Fetch(ctx);
  if (!s.ok()) {
    telemetry_.logger.Error("Failed to fetch nginx stats", {ErrorField(s.error())});
    return {tmetric::NewMetrics(), s.error()};
  }
  // One timestamp for all seven points, so the values of a scrape line up.
  const tcommon::Timestamp now = tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
  using metadata::AttributeState;
  mb_.RecordNginxRequestsDataPoint(now, s->requests);
  mb_.RecordNginxConnectionsAcceptedDataPoint(now, s->accepted);
  mb_.RecordNginxConnectionsHandledDataPoint(now, s->handled);
  // The four connection states are points of one metric, told apart by the state attribute.
  mb_.RecordNginxConnectionsCurrentDataPoint(now, s->active, AttributeState::kActive);
  mb_.RecordNginxConnectionsCurrentDataPoint(now, s->reading, AttributeState::kReading);
  mb_.RecordNginxConnectionsCurrentDataPoint(now, s->writing, AttributeState::kWriting);
  mb_.RecordNginxConnectionsCurrentDataPoint(now, s->waiting, AttributeState::kWaiting);
  return {mb_.Emit(), {}};
}

}  // namespace quarnel::nginxreceiver
