#include "receiver/sqlqueryreceiver/logs.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "component/componentstatus/status.h"
#include "extension/storage/storage.h"
#include "internal/base/thread.h"
#include "internal/sqldb/taskrunner.h"
#include "internal/sqlquery/datasource.h"
#include "lumbra/adapter/receiver.h"
#include "receiver/receiverhelper/obsreport.h"

namespace quarnel::sqlqueryreceiver {
namespace {

// The runners store their tracking values from their own tasks; the
// storage client is shared.
std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

// Hands a part of a run downstream at once; gives the consumer's error.
using SendFunc = std::function<Error(tlog::Logs)>;

// What one runner's run gives: its records, its errors and, with a
// tracking column and at least one row, the value of the last row (kept
// until the batch is accepted).
struct Collected {
  tlog::Logs logs = tlog::NewLogs();
  Error err{};
  std::optional<std::string> tracking_value{};
};

class QueryRunner {
 public:
  QueryRunner(std::string id, sqlquery::Query query, sqlquery::TelemetryConfig telemetry, Logger logger,
              std::shared_ptr<storage::Client> storage)
      : id_(std::move(id)),
        query_(std::move(query)),
        telemetry_(telemetry),
        logger_(std::move(logger)),
        storage_(std::move(storage)),
        tracking_value_(query_.tracking_start_value),
        key_(id_ + ".trackingValue") {}

  const std::string& ID() const { return id_; }
  const std::string& TrackingValue() const { return tracking_value_; }

  // Makes the client over the receiver's shared handle.
  void Start(const Context& ctx, sqldb::DB* db) {
    client_ = sqlquery::NewDbClient(std::make_shared<sqlquery::DbWrapper>(db), query_.sql, logger_, telemetry_);
    tracking_value_ = RetrieveTrackingValue(ctx);
  }

  // The stored value, or tracking_start_value when none is stored or the
  // read fails.
  std::string RetrieveTrackingValue(const Context& ctx) {
    if (!storage_) return query_.tracking_start_value;
    auto got = storage_->Get(ctx, key_);
    if (!got.ok() || got->empty()) return query_.tracking_start_value;
    return std::move(*got);
  }

  // Makes value the parameter of the next run and stores it (without a
  // tracking column: nothing).
  Error StoreTrackingValue(const Context& ctx, const std::string& value) {
    if (query_.tracking_column.empty()) return {};
    tracking_value_ = value;
    if (!storage_) return {};
    std::lock_guard lock(StoreMutex());
    return storage_->Set(ctx, key_, value);
  }

  // Runs the query. Every sqlquery::kRowsPerBatch rows, the records so far go
  // downstream through send as a batch of their own, so that a result of
  // any size is never held whole; the last rows' records are returned.
  //
  // With a tracking column, each part the consumer accepted moves the
  // tracking value to its last row (stored at once). A refused part stops
  // the run: nothing after it is sent, so the next run selects again from
  // the last row accepted and no row is lost or sent twice. A query that
  // fails after some parts went keeps those (and their tracking value);
  // the rows read since the last part are dropped, and the error says how
  // many rows went. Without a tracking column, each run reads anew: a
  // refused part is lost (reported), and the run goes on.
  Collected Collect(const Context& parent, const SendFunc& send) {
    Collected out;
    const auto now = tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
    std::vector<sqldb::Arg> args;
    const bool tracking = !query_.tracking_column.empty();
    if (tracking) args.emplace_back(tracking_value_);
    // Rows are converted as they are read; the records of every mapping
    // after the first wait in a scope of their own and follow in order.
    const size_t n = query_.logs.size();
    struct Part {
      tlog::Logs logs = tlog::NewLogs();
      tlog::Logs later = tlog::NewLogs();
      std::vector<tlog::LogRecordSlice> slices{};
      size_t rows = 0;
      explicit Part(size_t n) {
        tlog::ScopeLogs sl = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
        sl.Scope().SetName(kScopeName);
        slices.push_back(sl.LogRecords());
        if (n > 1) {
          tlog::ScopeLogsSlice scopes = later.ResourceLogs().AppendEmpty().ScopeLogs();
          for (size_t m = 1; m < n; ++m) slices.push_back(scopes.AppendEmpty().LogRecords());
        }
      }
      tlog::Logs Take() {
        for (size_t m = 1; m < slices.size(); ++m) slices[m].MoveAndAppendTo(slices[0]);
        return std::move(logs);
      }
    };
    auto part = std::make_unique<Part>(n);
    std::vector<std::vector<Error>> errs(n);
    std::vector<Error> sent_errs;
    std::optional<std::string> last;
    size_t sent_rows = 0;
    bool refused = false;
    Context ctx = Context::Background();
    Context::CancelFunc stop;
    std::tie(ctx, stop) = parent.WithCancel();  // stops the statement after a refused part
    Error err = client_->QueryEachRow(ctx, args, [&](const sqlquery::Row& row) {
      if (refused) return;  // the statement is being stopped
      for (size_t m = 0; m < n; ++m) {
        if (Error e = RowToLog(row, query_.logs[m], part->slices[m], now)) errs[m].push_back(std::move(e));
      }
      if (tracking) {
        const std::string* text = row.Find(query_.tracking_column);
        last.emplace(text != nullptr ? *text : std::string());
      }
      if (++part->rows < sqlquery::kRowsPerBatch || !send) return;
      const size_t rows = part->rows;
      Error e = send(part->Take());
      part = std::make_unique<Part>(n);
      if (e) {
        sent_errs.push_back(std::move(e));
        if (!tracking) return;
        refused = true;
        stop();
        return;
      }
      sent_rows += rows;
      if (tracking) sent_errs.push_back(StoreTrackingValue(Context::Background(), *last));
    });
    stop();
    if (refused) {
      out.logs = tlog::NewLogs();
      out.err = Join(sent_errs);
      return out;
    }
    if (err) {
      if (!Is(err, sqlquery::NullColumnWarning())) {
        out.logs = tlog::NewLogs();
        out.err = Errorf("scraper: {}", err);
        if (sent_rows > 0) {
          out.err = Errorf("{} (the {} rows read before were sent; the rest of this run is dropped{})", out.err,
                           sent_rows, tracking ? " and read again by the next run" : "");
        }
        sent_errs.push_back(std::move(out.err));
        out.err = Join(sent_errs);
        return out;
      }
      if (!query_.ignore_null_values) logger_.Warn("problems encountered getting log rows", {ErrorField(err)});
    }
    out.logs = part->Take();
    if (part->rows > 0) out.tracking_value = std::move(last);
    std::vector<Error> all = std::move(sent_errs);
    for (auto& e : errs) all.insert(all.end(), std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
    out.err = Join(all);
    return out;
  }

  void Close() { client_.reset(); }

 private:
  std::string id_;
  sqlquery::Query query_;
  sqlquery::TelemetryConfig telemetry_;
  Logger logger_;
  std::shared_ptr<storage::Client> storage_;
  std::shared_ptr<sqlquery::DbClient> client_;
  std::string tracking_value_;
  std::string key_;
};

// Everything the collecting task touches; it holds a share, so a task
// given up by Shutdown still finds it all.
struct Running {
  sqlquery::Config cfg;
  Logger logger;
  consumer::ConsumerPtr<tlog::Logs> next;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv;
  std::shared_ptr<component::Host> host;
  std::shared_ptr<storage::Client> storage;
  std::vector<std::shared_ptr<QueryRunner>> runners;
  // The handle the runners share (opened only when there are runners), and
  // the workers their statements run on beside the collecting task.
  std::unique_ptr<sqldb::DB> db;
  sqldb::TaskRunner tasks{"sql-query-logs", kMaxLogConnections - 1};
  Context ctx = Context::Background();  // cancelled by Shutdown
  Context::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool close_when_done = false;  // set when Shutdown gave up waiting

  // Closes the handle, then the storage client.
  Error CloseAll() {
    std::vector<Error> errs;
    for (auto& r : runners) r->Close();
    if (db) errs.push_back(db->Close());
    db.reset();
    if (storage) errs.push_back(storage->Close(Context::Background()));
    storage.reset();
    return Join(errs, kErrorListSeparator);
  }

  // Passes a part of a run on at once, as the collection passes its batch.
  Error Send(tlog::Logs part) {
    if (ctx.Done()) return Error::New("shutting down");  // nothing more is sent
    const int64_t count = part.LogRecordCount();
    Context op = obsrecv->StartLogsOp(Context::Background());
    Error err = next->ConsumeLogs(Context::Background(), std::move(part));
    obsrecv->EndLogsOp(op, "sql_query", count, err);
    if (err) logger.Error("failed to send logs", {ErrorField(err)});
    return err;
  }

  void Collect() {
    std::vector<Collected> results(runners.size());
    {
      std::vector<std::function<void()>> work;
      work.reserve(runners.size());
      for (size_t i = 0; i < runners.size(); ++i) {
        work.emplace_back([this, i, &results] {
          // The deadline runs from the statement's start, not from the
          // collection's: a query waiting for a worker loses none of it.
          auto [ctx, cancel] = cfg.controller_config.timeout.count() > 0
                                   ? this->ctx.WithTimeout(cfg.controller_config.timeout)
                                   : this->ctx.WithCancel();
          results[i] = runners[i]->Collect(ctx, [this](tlog::Logs part) { return Send(std::move(part)); });
          cancel();
          if (results[i].err) {
            logger.Error("error collecting logs",
                         {ErrorField(results[i].err), Field{"query", std::string(runners[i]->ID())}});
          }
        });
      }
      tasks.Run(std::move(work));
    }                        // the statements honour the cancellation of Shutdown
    if (ctx.Done()) return;  // shutting down: nothing is sent or stored

    tlog::Logs batch = tlog::NewLogs();
    std::vector<Error> errs;
    for (Collected& r : results) {
      r.logs.ResourceLogs().MoveAndAppendTo(batch.ResourceLogs());
      errs.push_back(r.err);
    }
    const int64_t count = batch.LogRecordCount();
    if (count > 0) {
      Context op = obsrecv->StartLogsOp(Context::Background());
      Error err = next->ConsumeLogs(Context::Background(), std::move(batch));
      obsrecv->EndLogsOp(op, "sql_query", count, err);
      if (err) {
        logger.Error("failed to send logs", {ErrorField(err)});
      } else {
        // Only rows the consumer accepted move the tracking values.
        for (size_t i = 0; i < runners.size(); ++i) {
          if (!results[i].tracking_value) continue;
          errs.push_back(runners[i]->StoreTrackingValue(Context::Background(), *results[i].tracking_value));
        }
      }
    }
    Error err = Join(errs);
    componentstatus::ReportStatus(host.get(), err ? componentstatus::NewRecoverableErrorEvent(err)
                                                  : componentstatus::NewEvent(componentstatus::Status::StatusOK));
  }

  void Loop() {
    NameThisThread("sql-query-logs");
    const auto interval = cfg.controller_config.collection_interval;
    const auto delay = cfg.controller_config.initial_delay;
    auto next_at = Context::Clock::now() + (delay.count() > 0 ? std::chrono::nanoseconds(delay) : interval);
    for (;;) {
      if (!ctx.Sleep(next_at - Context::Clock::now())) break;
      Collect();
      next_at += interval;
      // A collection that overran its period starts the next one at once,
      // but never queues more than one.
      if (auto now = Context::Clock::now(); next_at < now) next_at = now;
    }
    std::lock_guard lock(mu);
    done = true;
    done_cv.notify_all();
    if (!close_when_done) return;
    if (Error err = CloseAll()) logger.Warn("closing after a late stop failed", {ErrorField(err)});
  }
};

class LogsReceiver final : public component::Component {
 public:
  LogsReceiver(sqlquery::Config cfg, OpenFunc open, component::CreateSettings set,
               consumer::ConsumerPtr<tlog::Logs> next, std::shared_ptr<receiverhelper::ObsReport> obsrecv)
      : cfg_(std::move(cfg)),
        open_(std::move(open)),
        set_(std::move(set)),
        next_(std::move(next)),
        obsrecv_(std::move(obsrecv)) {}
  // A receiver the service shut down is not shut down again (its debug
  // line would say it was never started).
  ~LogsReceiver() override {
    if (running_) (void)Shutdown(Context::Background());
  }

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    const Logger& log = set_.telemetry.logger;
    if (running_) {
      log.Debug("requested start, but already started, ignoring.");
      return {};
    }
    log.Debug("starting...");
    auto storage = adapter::GetStorageClient(ctx, host, cfg_.storage, set_.id);
    if (!storage.ok()) return Errorf("error connecting to storage: {}", storage.error());
    auto run = std::make_shared<Running>();
    run->cfg = cfg_;
    run->logger = log;
    run->next = next_;
    run->obsrecv = obsrecv_;
    run->host = host;
    run->storage = std::move(storage).value();
    for (size_t i = 0; i < cfg_.queries.size(); ++i) {
      const sqlquery::Query& q = cfg_.queries[i];
      if (q.logs.empty()) continue;
      run->runners.push_back(std::make_shared<QueryRunner>("query-" + std::to_string(i) + ": " + q.sql, q,
                                                           cfg_.telemetry, log, run->storage));
    }
    if (!run->runners.empty()) {
      auto db = open_(cfg_);
      if (!db.ok()) {
        (void)run->CloseAll();  // the start error says what matters
        return Errorf("failed to open db connection: {}", db.error());
      }
      run->db = std::move(*db);
      // As many connections as statements run at once, kept idle between
      // collections.
      run->db->SetMaxOpenConns(kMaxLogConnections);
      run->db->SetMaxIdleConns(kMaxLogConnections);
    }
    for (auto& r : run->runners) r->Start(ctx, run->db.get());
    std::tie(run->ctx, run->cancel) = Context::Background().WithCancel();
    running_ = run;
    task_ = std::jthread([run] { run->Loop(); });
    log.Debug("started.");
    return {};
  }

  Error Shutdown(const Context& ctx) override {
    const Logger& log = set_.telemetry.logger;
    if (!running_) {
      log.Debug("Requested shutdown, but not started, ignoring.");
      return {};
    }
    log.Debug("stopping...");
    std::shared_ptr<Running> run = std::move(running_);
    run->cancel();
    auto until = Context::Clock::now() + kShutdownWait;
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    Error err;
    {
      std::unique_lock lock(run->mu);
      if (!run->done_cv.wait_until(lock, until, [&] { return run->done; })) {
        run->close_when_done = true;
        lock.unlock();
        task_.detach();
        log.Warn("log collection did not stop in time; its handle closes when it ends");
        log.Debug("stopped.");
        return Error::New("log collection did not stop in time");
      }
    }
    task_.join();
    err = run->CloseAll();
    log.Debug("stopped.");
    return err;
  }

 private:
  sqlquery::Config cfg_;
  OpenFunc open_;
  component::CreateSettings set_;
  consumer::ConsumerPtr<tlog::Logs> next_;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv_;
  std::shared_ptr<Running> running_;
  std::jthread task_;
};

}  // namespace

Error RowToLog(const sqlquery::StringMap& row, const sqlquery::LogsCfg& cfg, const tlog::LogRecordSlice& records,
               tcommon::Timestamp observed) {
  return RowToLog(sqlquery::Row(row), cfg, records, observed);
}

Error RowToLog(const sqlquery::Row& row, const sqlquery::LogsCfg& cfg, const tlog::LogRecordSlice& records,
               tcommon::Timestamp observed) {
  std::vector<Error> errs;
  tlog::LogRecord record = records.AppendEmpty();
  record.SetObservedTimestamp(observed);
  if (const std::string* body = row.Find(cfg.body_column)) {
    record.Body().SetStr(*body);
  } else {
    errs.push_back(Errorf("rowToLog: body_column '{}' not found in result set", cfg.body_column));
  }
  for (const std::string& col : cfg.attribute_columns) {
    if (const std::string* text = row.Find(col)) {
      record.Attributes().PutStr(col, *text);
    } else {
      errs.push_back(Errorf("rowToLog: attribute_column '{}' not found in result set", col));
    }
  }
  return Join(errs);
}

Result<std::shared_ptr<component::Component>> CreateLogs(const OpenFunc& open, const component::CreateSettings& set,
                                                         const component::ConfigPtr& cfg,
                                                         consumer::ConsumerPtr<tlog::Logs> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a SQL query receiver configuration");
  auto obsrecv = receiverhelper::ObsReport::New({.receiver_id = set.id, .transport = "", .receiver_settings = set});
  if (!obsrecv.ok()) return obsrecv.error();
  if (c->config.datasource.IsZero()) {
    // Checks the parts; the handle is opened from the parts, not this text.
    auto text = sqlquery::BuildDataSourceString(c->config);
    if (!text.ok()) return text.error();
  }
  return std::shared_ptr<component::Component>(std::make_shared<LogsReceiver>(
      c->config, open ? open : OpenFunc(sqlquery::OpenDB), set, std::move(next), std::move(obsrecv).value()));
}

}  // namespace quarnel::sqlqueryreceiver
