/*
 * Checks that a receiver turns query rows into log batches, against real Postgres and MariaDB
 * servers where they can be started and without a server for the rest. LogsConfig and MustCreate
 * build the receiver through its factory, Host gives it storage and collects its status events,
 * and LogBodySink stands at the end as the consumer, flattening each batch into strings to
 * compare. Collections run on the receiver's own tasks, so Host and LogBodySink guard what they
 * collect with a mutex, and the tests wait on the sink instead of counting runs. Restart tests
 * reuse one temporary directory, through which the tracking value passes from one receiver to the
 * next.
 */
#include "receiver/sqlqueryreceiver/logs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "component/componentstatus/status.h"
#include "consumer/consumer.h"
#include "extension/storage/filestorage/testing_host.h"
#include "extension/storage/filestorage/testing_util.h"
#include "internal/sqlquery/datasource.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/postgres.h"
#include "tests/testservers/start.h"

namespace quarnel::sqlqueryreceiver {
namespace {

using namespace std::chrono_literals;

// Each case starts with an empty record slice, so a length of 1 proves that a row gives exactly
// one record even when RowToLog also returns errors. Errors are expected joined by newlines, the
// body column's first and then the attributes in the order configured.
TEST(SqlQueryLogsTest, RowToLog) {
  struct Case {
    const char* name;
    sqlquery::StringMap row;
    sqlquery::LogsCfg cfg;
    const char* body;  // nullptr: a record without a body
    std::map<std::string, std::string> attrs;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"all present",
       {{"b", "hello"}, {"a", "1"}, {"x", "2"}},
       {"b", {"a", "x"}},
       "hello",
       {{"a", "1"}, {"x", "2"}},
       ""},
      {"empty body text is a body", {{"b", ""}}, {"b", {}}, "", {}, ""},
      {"body missing: the record keeps its attributes",
       {{"a", "1"}},
       {"b", {"a"}},
       nullptr,
       {{"a", "1"}},
       "rowToLog: body_column 'b' not found in result set"},
      {"body and attribute missing",
       {},
       {"b", {"a", "c"}},
       nullptr,
       {},
       "rowToLog: body_column 'b' not found in result set\n"
       "rowToLog: attribute_column 'a' not found in result set\n"
       "rowToLog: attribute_column 'c' not found in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlog::Logs logs = tlog::NewLogs();
    tlog::LogRecordSlice records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    Error err = RowToLog(c.row, c.cfg, records, tcommon::Timestamp(7));
    EXPECT_EQ(err ? err.Message() : "", c.err);
    ASSERT_EQ(records.Len(), 1);
    tlog::LogRecord r = records.At(0);
    // An empty text and a missing body are different results: the case with body "" takes this
    // branch and compares text, while nullptr asks for a value of type Empty.
    if (c.body) {
      EXPECT_EQ(r.Body().Str(), c.body);
    } else {
      EXPECT_EQ(r.Body().Type(), tcommon::ValueType::Empty);
    }
    EXPECT_EQ(static_cast<uint64_t>(r.ObservedTimestamp()), 7u);
    // The loop below looks up expected keys only, so this count is what catches an extra
    // attribute, or one set for a column the row lacks.
    EXPECT_EQ(r.Attributes().Len(), static_cast<int>(c.attrs.size()));
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(r.Attributes().Get(k).first.Str(), v);
  }
}

// A host with a file storage extension that also keeps status events.
struct Host final : public component::Host, public componentstatus::Reporter {
  // The ID must equal the one LogsConfig puts in config.storage, or Start finds no storage. Hosts
  // made on the same directory see the same stored values, which is how a restart is played.
  explicit Host(const std::string& dir) {
    exts[component::MustNewID("file_storage")] = std::make_shared<filestorage::testing::DirectoryStorage>(
        dir, /*fsync=*/false);
  }
  component::Extensions GetExtensions() const override { return exts; }
  void Report(const componentstatus::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  // Gives the recoverable errors in the order they were reported, copied under the lock because a
  // collection may still be reporting. Other status events are left out, so index 0 is the first
  // error and not a start-up event.
  std::vector<std::string> ErrorTexts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Status() == componentstatus::Status::StatusRecoverableError) out.push_back(e.Err().Message());
    }
    return out;
  }
  component::Extensions exts;
  std::mutex mu;
  std::vector<componentstatus::Event> events;
};

// A consumer that refuses its first `refuse` batches and keeps the bodies
// of the records of every batch, accepted or not.
class LogBodySink {
 public:
  explicit LogBodySink(int refuse) : refuse_(refuse) {}
  // The consumer keeps a plain pointer to this sink, so the sink must outlive the receiver. The
  // tests declare it before the receiver, which therefore goes first.
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs([this](const Context&, tlog::Logs ld) -> Error {
      std::vector<std::string> bodies;
      for (int i = 0; i < ld.ResourceLogs().Len(); ++i) {
        auto sls = ld.ResourceLogs().At(i).ScopeLogs();
        for (int j = 0; j < sls.Len(); ++j) {
          // These checks run inside a callback that returns an Error, where the ASSERT macros do
          // not compile since they return void. A mismatch is recorded and the batch still goes
          // on.
          EXPECT_EQ(sls.At(j).Scope().Name(), kScopeName);
          EXPECT_EQ(sls.At(j).Scope().Version(), "");
          for (int k = 0; k < sls.At(j).LogRecords().Len(); ++k) {
            auto r = sls.At(j).LogRecords().At(k);
            EXPECT_NE(static_cast<uint64_t>(r.ObservedTimestamp()), 0u);
            std::string body = r.Body().Type() == tcommon::ValueType::Empty ? "<none>" : std::string(r.Body().Str());
            if (auto id = r.Attributes().Get("id"); id.second) body += "#" + std::string(id.first.Str());
            bodies.push_back(body);
          }
        }
      }
      std::lock_guard lock(mu_);
      // With refuse_ at 1 the first batch takes it to 0 and gets the error, and the second is
      // accepted. The choice and the count change under one lock, so two deliveries cannot both
      // use up the same refusal.
      bool refused = refuse_ > 0;
      if (refused) --refuse_;
      // Must come before the push_back below: both lists are empty only until the first batch,
      // refused or accepted, has been stored.
      if (refused_.empty() && accepted_.empty()) first_at_ = std::chrono::steady_clock::now();
      (refused ? refused_ : accepted_).push_back(bodies);
      cv_.notify_all();
      return refused ? Error::New("queue is full") : Error();
    });
  }
  // The accepted batches once n of them came (or after 10 s).
  std::vector<std::vector<std::string>> WaitAccepted(size_t n, std::chrono::seconds wait = 10s) {
    std::unique_lock lock(mu_);
    // A refused batch wakes this wait too, and the predicate sends it back to sleep. On a timeout
    // the caller gets what there is, so it must check the size before indexing; more than n
    // batches may also come back. With n = 0 it returns at once.
    cv_.wait_for(lock, wait, [&] { return accepted_.size() >= n; });
    return accepted_;
  }
  // When the first batch came.
  std::chrono::steady_clock::time_point FirstAt() {
    std::lock_guard lock(mu_);
    // Before any batch this is the clock's zero point, so a test that measures from its own start
    // gets a negative span and fails.
    return first_at_;
  }
  std::vector<std::vector<std::string>> Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int refuse_;
  std::vector<std::vector<std::string>> accepted_, refused_;
  std::chrono::steady_clock::time_point first_at_{};
};

struct Server {
  const char* name;
  sqlquery::Config cfg;
  const char* param;  // the positional parameter's spelling
};

// A null server is left out, so a loop over the result covers whatever could be started. Postgres
// comes first, which is why Servers(pg, nullptr)[0] is the Postgres entry.
std::vector<Server> Servers(const testservers::Postgres* pg, const testservers::MariaDb* my) {
  std::vector<Server> out;
  if (pg) {
    out.push_back({"postgres",
                   {.driver = "postgres",
                    .host = "127.0.0.1",
                    .port = pg->Port(),
                    .database = "postgres",
                    .username = testservers::Postgres::kUser},
                   "$1"});
  }
  if (my) {
    out.push_back({"mariadb",
                   {.driver = "mysql",
                    .host = "127.0.0.1",
                    .port = my->Port(),
                    .database = testservers::MariaDb::kDatabase,
                    .username = testservers::MariaDb::kUser,
                    .password = testservers::MariaDb::kPassword},
                   "?"});
  }
  return out;
}

// Opens and closes its own handle, so the statement shares no session with the receiver under
// test. A failed ASSERT ends only this helper; the calling test goes on with the failure recorded.
void Exec(const sqlquery::Config& cfg, const std::string& sql) {
  auto db = sqlquery::OpenDB(cfg);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto rows = (*db)->Query(Context::Background(), sql);
  ASSERT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  EXPECT_FALSE((*rows)->Close());
  EXPECT_FALSE((*db)->Close());
}

Config LogsConfig(const sqlquery::Config& db, std::vector<sqlquery::Query> queries) {
  Config c;
  c.config.driver = db.driver;
  c.config.host = db.host;
  c.config.port = db.port;
  c.config.database = db.database;
  c.config.username = db.username;
  c.config.password = db.password;
  // The delay has to be above zero for a quick first run, since zero means waiting a whole
  // interval. Runs are then due at about 10 ms, 110 ms and 210 ms, so waiting for two batches
  // stays short. Tests that need other timing or no storage change the returned config.
  c.config.controller_config.initial_delay = 10ms;
  c.config.controller_config.collection_interval = 100ms;
  c.config.storage = component::MustNewID("file_storage");
  c.config.queries = std::move(queries);
  return c;
}

std::shared_ptr<component::Component> MustCreate(const Config& c, LogBodySink& sink, Logger log = Logger()) {
  component::CreateSettings set;
  set.id = component::MustNewID("sql_query");
  set.telemetry.logger = std::move(log);
  auto r = NewFactory()->CreateLogs(Context::Background(), set, component::NewConfig(c), sink.Consumer());
  // The function returns a value, so it cannot use ASSERT; it records the failure and returns
  // nullptr, which callers check before Start. The message is evaluated only when the check fails,
  // so error() is not called on a good result.
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

// Runs a receiver made from c until sink accepted n batches (or 10 s
// passed), then shuts it down; the accepted batches.
std::vector<std::vector<std::string>> RunUntil(const Config& c, LogBodySink& sink, const std::shared_ptr<Host>& host,
                                               size_t n, Logger log = Logger(), std::chrono::seconds wait = 10s) {
  auto r = MustCreate(c, sink, std::move(log));
  if (r == nullptr) return {};
  if (Error err = r->Start(Context::Background(), host)) {
    ADD_FAILURE() << err.Message();
    return {};
  }
  // The batches are copied before Shutdown, so one accepted in between is missing from the result.
  // Shutdown has to finish before the return because callers open the same storage directory again
  // with the next receiver.
  auto accepted = sink.WaitAccepted(n, wait);
  EXPECT_FALSE(r->Shutdown(Context::Background()));
  return accepted;
}

// Rows move the tracking value only once a batch was accepted: the refused
// first batch comes again, and after a restart on the same storage only
// newer rows are read.
TEST(SqlQueryLogsTest, TrackingValueSurvivesRefusalAndRestart) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  // One available server is enough to run the test; it is skipped only when both are absent.
  if (!pg && !my) GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  for (const Server& s : Servers(pg.get(), my.get())) {
    SCOPED_TRACE(s.name);
    Exec(s.cfg, "CREATE TABLE events (id INT, msg VARCHAR(20))");
    Exec(s.cfg, "INSERT INTO events VALUES (1, 'a'), (2, NULL), (3, 'c')");
    fstest::TempDir dir("sqlquery-logs");
    // The tracked query falls silent once its rows are accepted, while the 'tick' query gives a
    // row on each run. Batches therefore keep coming, and a batch holding only "tick" shows that
    // the tracked query ran and found nothing new.
    const std::vector<sqlquery::Query> queries = {
        sqlquery::Query{.sql = std::string("SELECT id, msg FROM events WHERE id > ") + s.param + " ORDER BY id",
                        .logs = {sqlquery::LogsCfg{.body_column = "msg", .attribute_columns = {"id"}}},
                        .tracking_column = "id",
                        .tracking_start_value = "0"},
        // Without a tracking column: every run reads its one row.
        sqlquery::Query{.sql = "SELECT 'tick' AS t", .logs = {sqlquery::LogsCfg{.body_column = "t"}}},
    };
    const Config c = LogsConfig(s.cfg, queries);
    ASSERT_FALSE(cfgmap::Validate(c));

    // The row whose body is NULL keeps its record, without a body.
    const std::vector<std::string> first_rows = {"a#1", "<none>#2", "c#3", "tick"};
    {
      LogBodySink sink(/*refuse=*/1);
      auto host = std::make_shared<Host>(dir.Path());
      auto core = std::make_shared<ObserverCore>();
      // Run 1 selects id > 0 and is refused, so the value stays 0. Run 2 selects the same three
      // rows and is accepted, moving the value to 3. Run 3 selects id > 3 and gives only "tick".
      // Two accepted batches thus take three runs.
      auto accepted = RunUntil(c, sink, host, 2, Logger(core));
      auto warned = core->WithMessage("problems encountered getting log rows");
      ASSERT_FALSE(warned.empty());
      EXPECT_EQ(warned[0].Find("error")->AsString(), "column \"msg\": NULL value");
      auto failed = core->WithMessage("failed to send logs");
      // The sink refuses exactly one batch, so a second entry here would mean that an accepted
      // batch was reported as failed.
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].Find("error")->AsString(), "queue is full");
      ASSERT_EQ(sink.Refused().size(), 1u);
      EXPECT_EQ(sink.Refused()[0], first_rows);
      ASSERT_GE(accepted.size(), 2u);
      EXPECT_EQ(accepted[0], first_rows);  // the refused rows, again
      EXPECT_EQ(accepted[1], std::vector<std::string>{"tick"});
      // The NULL body is reported.
      auto errs = host->ErrorTexts();
      ASSERT_FALSE(errs.empty());
      EXPECT_EQ(errs[0], "rowToLog: body_column 'msg' not found in result set");
    }
    Exec(s.cfg, "INSERT INTO events VALUES (4, 'd'), (5, 'e')");
    {
      LogBodySink sink(/*refuse=*/0);
      // The same config gives the same query id and so the same storage key. The stored 3 wins
      // over the start value "0"; if it had been lost, this batch would begin with "a#1" again.
      auto accepted = RunUntil(c, sink, std::make_shared<Host>(dir.Path()), 2);
      ASSERT_GE(accepted.size(), 2u);
      EXPECT_EQ(accepted[0], (std::vector<std::string>{"d#4", "e#5", "tick"}));
      EXPECT_EQ(accepted[1], std::vector<std::string>{"tick"});
    }
    Exec(s.cfg, "DROP TABLE events");
  }
}

// An agent killed with SIGKILL loses no rows: after a restart on the same
// storage the query goes on after the last row the consumer accepted.
TEST(SqlQueryLogsTest, TrackingValueSurvivesAKilledAgent) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  if (!pg && !my) GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  for (const Server& s : Servers(pg.get(), my.get())) {
    SCOPED_TRACE(s.name);
    Exec(s.cfg, "CREATE TABLE killed (id INT, msg VARCHAR(20))");
    Exec(s.cfg, "INSERT INTO killed VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    fstest::TempDir dir("sqlquery-logs");
    const std::string sent = dir.Path() + "/accepted";
    const Config c = LogsConfig(
        s.cfg, {sqlquery::Query{.sql = std::string("SELECT id, msg FROM killed WHERE id > ") + s.param + " ORDER BY id",
                                .logs = {sqlquery::LogsCfg{.body_column = "msg"}},
                                .tracking_column = "id",
                                .tracking_start_value = "0"}});
    // The child gets a copy of the parent's stdio buffers; emptying them first keeps pending test
    // output from appearing twice if the child flushes.
    fflush(nullptr);
    // The receiver is created after the fork because a child process has only the thread that
    // called fork: workers started earlier would not exist in it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The agent: appends the bodies of each accepted batch to a file,
      // refusing the first batch.
      bool refused = false;
      auto next = *consumer::NewLogs([&](const Context&, tlog::Logs ld) -> Error {
        if (!refused) {
          refused = true;
          return Error::New("queue is full");
        }
        // The stream is local, so it is flushed and closed before the receiver sees the batch
        // accepted. Rows are thus in the file before the tracking value can move past them, and
        // the file shows what was accepted even after SIGKILL.
        std::ofstream out(sent, std::ios::app);
        auto records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
        for (int i = 0; i < records.Len(); ++i) out << records.At(i).Body().Str() << "\n";
        return {};
      });
      component::CreateSettings set;
      set.id = component::MustNewID("sql_query");
      auto r = NewFactory()->CreateLogs(Context::Background(), set, component::NewConfig(c), next);
      // _exit skips the exit handlers and destructors the child inherited, which belong to the
      // parent's test run. The exit code 2 is seen below as a process that did not end by a
      // signal.
      if (!r.ok() || (*r)->Start(Context::Background(), std::make_shared<Host>(dir.Path()))) _exit(2);
      for (;;) pause();
    }
    std::string got;
    // Polls for at most 200 times 50 ms, 10 s in all. The exact match is checked again after the
    // kill, so running out of tries fails there.
    for (int i = 0; i < 200 && got != "a\nb\nc\n"; ++i) {
      std::this_thread::sleep_for(50ms);
      got = filestorage::testing::ReadFile(sent);
    }
    // About three intervals pass, and a value that had not moved would append the rows again. The
    // pause also lets the receiver store the value, which happens after the consumer returns: a
    // kill between the two would make the restarted receiver read a, b and c again.
    std::this_thread::sleep_for(300ms);  // runs with no new rows
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure it is gone before this process opens the same storage
    // directory.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(filestorage::testing::ReadFile(sent), "a\nb\nc\n");  // the refused batch came again, once accepted

    Exec(s.cfg, "INSERT INTO killed VALUES (4, 'd')");
    LogBodySink sink(/*refuse=*/0);
    auto accepted = RunUntil(c, sink, std::make_shared<Host>(dir.Path()), 1);
    ASSERT_GE(accepted.size(), 1u);
    EXPECT_EQ(accepted[0], std::vector<std::string>{"d"});
    Exec(s.cfg, "DROP TABLE killed");
  }
}

// Two mappings give two records per row, first mapping first; a failing
// statement does not hold back the other query's records.
// A 64 MiB column value arrives whole as one record's body.
TEST(SqlQueryLogsTest, LargeValueArrivesWhole) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  auto my = testservers::StartOrFail<testservers::MariaDb>();
  if (!pg && !my) GTEST_SKIP() << testservers::Postgres::SkipReason() << "; " << testservers::MariaDb::SkipReason();
  constexpr size_t kBytes = size_t{64} << 20;
  for (const Server& s : Servers(pg.get(), my.get())) {
    SCOPED_TRACE(s.name);
    // MariaDB sends no row longer than its packet limit (16 MiB by default);
    // each Exec opens a new connection, which sees the new limit.
    if (std::string_view(s.name) == "mariadb") Exec(s.cfg, "SET GLOBAL max_allowed_packet = 268435456");
    // The parameter's spelling tells the servers apart: "$1" means Postgres, whose TEXT can hold
    // the value. MariaDB's TEXT ends at 65,535 bytes, so it needs LONGTEXT.
    Exec(s.cfg, "CREATE TABLE big_value (v " + std::string(s.param[0] == '$' ? "TEXT" : "LONGTEXT") + ")");
    // The single 'y' at the end marks the last byte: a value cut short loses it, and a changed
    // byte earlier shows up as the first one that is not 'x'.
    Exec(s.cfg, "INSERT INTO big_value SELECT CONCAT(REPEAT('x', " + std::to_string(kBytes - 1) + "), 'y')");
    Config c = LogsConfig(
        s.cfg, {sqlquery::Query{.sql = "SELECT v FROM big_value", .logs = {sqlquery::LogsCfg{.body_column = "v"}}}});
    // Leaves one run time to finish before the next is due, as exactly one batch is expected
    // below.
    c.config.controller_config.collection_interval = 60s;
    fstest::TempDir dir("sqlquery-logs");
    LogBodySink sink(/*refuse=*/0);
    // Reading and converting 64 MiB took up to 25 s on a machine running
    // the whole suite at once (5-11 s alone): a generous wait.
    auto accepted = RunUntil(c, sink, std::make_shared<Host>(dir.Path()), 1, Logger(), 120s);
    ASSERT_EQ(accepted.size(), 1u);
    ASSERT_EQ(accepted[0].size(), 1u);
    const std::string& body = accepted[0][0];
    // Size, first differing position and last byte are compared instead of the whole text, so a
    // failure does not print 64 MiB.
    ASSERT_EQ(body.size(), kBytes);
    EXPECT_EQ(body.find_first_not_of('x'), kBytes - 1);
    EXPECT_EQ(body.back(), 'y');
  }
}

TEST(SqlQueryLogsTest, MappingsAndAFailingQuery) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  Server s = Servers(pg.get(), nullptr)[0];
  fstest::TempDir dir("sqlquery-logs");
  Config c = LogsConfig(
      s.cfg,
      {
          sqlquery::Query{.sql = "SELECT * FROM missing_table", .logs = {sqlquery::LogsCfg{.body_column = "x"}}},
          sqlquery::Query{.sql = "SELECT 'r1' AS a, 'x1' AS b UNION ALL SELECT 'r2', 'x2'",
                          .logs = {sqlquery::LogsCfg{.body_column = "a"}, sqlquery::LogsCfg{.body_column = "b"}}},
      });
  c.config.storage.reset();
  // With no initial delay the first run comes one interval after Start.
  c.config.controller_config.initial_delay = cfgmap::Duration{0};
  c.config.controller_config.collection_interval = 400ms;
  LogBodySink sink(0);
  auto host = std::make_shared<Host>(dir.Path());
  auto core = std::make_shared<ObserverCore>();
  auto r = MustCreate(c, sink, Logger(core));
  ASSERT_NE(r, nullptr);
  // Taken before Start, so the measured span includes the start itself and a slow machine can only
  // make it longer, never shorter than the interval.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(r->Start(Context::Background(), host));
  auto accepted = sink.WaitAccepted(1);
  EXPECT_GE(sink.FirstAt() - started, 400ms);
  EXPECT_FALSE(r->Shutdown(Context::Background()));
  ASSERT_GE(accepted.size(), 1u);
  // Records are grouped by mapping and not by row: both rows through column a, then both through
  // column b. The failing first query adds nothing to the batch.
  EXPECT_EQ(accepted[0], (std::vector<std::string>{"r1", "r2", "x1", "x2"}));
  auto errs = host->ErrorTexts();
  ASSERT_FALSE(errs.empty());
  // rfind with position 0 is a prefix test. The rest of the text comes from the server, so only
  // the table's name is looked for.
  EXPECT_EQ(errs[0].rfind("scraper: ", 0), 0u) << errs[0];
  EXPECT_NE(errs[0].find("missing_table"), std::string::npos) << errs[0];
  auto logged = core->WithMessage("error collecting logs");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].Find("query")->AsString(), "query-0: SELECT * FROM missing_table");
  // The log entry and the status event must carry the same text, so an operator can match one to
  // the other.
  EXPECT_EQ(logged[0].Find("error")->AsString(), errs[0]);
}

TEST(SqlQueryLogsTest, StartFailures) {
  fstest::TempDir dir("sqlquery-logs");
  const sqlquery::Query q{.sql = "SELECT 1 AS v", .logs = {sqlquery::LogsCfg{.body_column = "v"}}};
  struct Case {
    const char* name;
    std::string driver;
    std::optional<component::ID> storage;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing storage", "postgres", component::NewIDWithName(component::MustNewType("file_storage"), "other"),
       "error connecting to storage: storage extension 'file_storage/other' not found"},
      {"driver unavailable", "oracle", component::MustNewID("file_storage"),
       "failed to open db connection: driver \"oracle\" is not available on this platform"},
  };
  // Each case breaks one thing only: the first has a usable driver, the second a storage the host
  // does have. Shutdown is called after the failed Start as well and must return no error.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = LogsConfig({.driver = k.driver, .host = "127.0.0.1", .port = 1, .database = "d"}, {q});
    c.config.storage = k.storage;
    LogBodySink sink(0);
    auto r = MustCreate(c, sink);
    ASSERT_NE(r, nullptr);
    Error err = r->Start(Context::Background(), std::make_shared<Host>(dir.Path()));
    EXPECT_EQ(err ? err.Message() : "", k.err);
    EXPECT_FALSE(r->Shutdown(Context::Background()));
  }
}

// Shutdown before Start and a second Start are ignored; opening a handle
// connects to nothing, so no server is needed.
TEST(SqlQueryLogsTest, RepeatedStartAndShutdown) {
  fstest::TempDir dir("sqlquery-logs");
  Config c = LogsConfig({.driver = "postgres", .host = "127.0.0.1", .port = 1, .database = "d"},
                        {sqlquery::Query{.sql = "SELECT 1 AS v", .logs = {sqlquery::LogsCfg{.body_column = "v"}}}});
  // Puts the first run far beyond the end of the test, so no statement is sent to port 1.
  c.config.controller_config.initial_delay = 1h;
  LogBodySink sink(0);
  auto r = MustCreate(c, sink);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->Shutdown(Context::Background()));
  auto host = std::make_shared<Host>(dir.Path());
  ASSERT_FALSE(r->Start(Context::Background(), host));
  EXPECT_FALSE(r->Start(Context::Background(), host));
  EXPECT_FALSE(r->Shutdown(Context::Background()));
  EXPECT_FALSE(r->Shutdown(Context::Background()));
  // Started again after a shutdown, on a fresh storage client.
  ASSERT_FALSE(r->Start(Context::Background(), host));
  EXPECT_FALSE(r->Shutdown(Context::Background()));
}

// Shutdown cancels a statement that is still running and returns promptly.
TEST(SqlQueryLogsTest, ShutdownCancelsARunningStatement) {
  auto pg = testservers::StartOrFail<testservers::Postgres>();
  if (!pg) GTEST_SKIP() << testservers::Postgres::SkipReason();
  Server s = Servers(pg.get(), nullptr)[0];
  // The 30 s sleep outlasts kShutdownWait, so a Shutdown that merely waited would use up its 10 s
  // and fail the check below. The cast is there because pg_sleep returns void, and the body needs
  // a text column.
  Config c = LogsConfig(s.cfg, {sqlquery::Query{.sql = "SELECT pg_sleep(30)::text AS v",
                                                .logs = {sqlquery::LogsCfg{.body_column = "v"}}}});
  c.config.storage.reset();
  LogBodySink sink(0);
  auto r = MustCreate(c, sink);
  ASSERT_NE(r, nullptr);
  // The storage setting was reset above, so the receiver asks for no storage client and the host's
  // directory need not exist.
  ASSERT_FALSE(r->Start(Context::Background(), std::make_shared<Host>("/nonexistent")));
  std::this_thread::sleep_for(300ms);  // the statement is running
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(r->Shutdown(Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kShutdownWait);
  // Asking for 0 batches reads the list without waiting; the cancelled statement must not have
  // produced a record.
  EXPECT_TRUE(sink.WaitAccepted(0).empty());
}

}  // namespace
}  // namespace quarnel::sqlqueryreceiver
