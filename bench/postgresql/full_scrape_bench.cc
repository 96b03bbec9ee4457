// A whole scrape of a real PostgreSQL 15 server holding 20 databases of 200
// tables, each with an index (its primary key) and each written and read
// once so that its statistics are non-zero, against a hand-written libpq
// loop that runs the same statements and builds the same OTLP points.
//
// The receiver: its default metrics and resource model (a resource per
// table, index and database, and one for the server), every database but
// "postgres" (the connect database, excluded). The loop: plain PQexec on
// one connection per database (and one on "postgres" for the cluster-wide
// statements), each row turned into its points in place. Both sides on the
// process's CPU clock (the server runs in processes of its own);
// BM_FullTurnAbout runs both in every iteration and reports
// scrape_over_direct. Before timing, the two batches are compared point by
// point (resource, metric, attributes, and the value of every metric the
// statements themselves cannot move). BM_FullReads splits the cost: the
// receiver's client operations alone against the loop's statements alone.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/common/cpu_clock.h"
#include "receiver/postgresqlreceiver/client.h"
#include "receiver/postgresqlreceiver/scraper.h"
#include "receiver/postgresqlreceiver/statements.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/postgres.h"

namespace {

using namespace quarnel;
using namespace quarnel::postgresqlreceiver;
using testservers::Postgres;

// With kTables this makes 20 * 200 = 4000 tables, each with one primary key index. DirectReads
// also opens this many connections.
constexpr int kDatabases = 20;
constexpr int kTables = 200;

// The values are not quoted, so a name with a space or a quote would break libpq's key=value
// format; names from DatabaseName have neither. TLS is off here as it is in ScrapeConfig, so
// neither side pays for encryption.
std::string ConnString(int port, const std::string& db) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + Postgres::kUser + " dbname=" + db +
         " sslmode=disable";
}

// A failed attempt still yields a connection object, which carries the error text, so the status
// has to be asked for. The caller owns the result and ends it with PQfinish.
PGconn* Connect(int port, const std::string& db) {
  PGconn* c = PQconnectdb(ConnString(port, db).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect %s: %s\n", db.c_str(), PQerrorMessage(c));
    std::abort();
  }
  return c;
}

// Takes several statements in one string. PQexec stops at the first that fails and returns the
// last result, so one status check covers them all. Both statuses are accepted because the setup
// text ends in an INSERT in one call and a SELECT in another. The message is cut at 80 characters,
// as the text may hold hundreds of statements.
void MustExec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%.80s: %s\n", sql.c_str(), PQresultErrorMessage(r));
    std::abort();
  }
  PQclear(r);
}

// Server creates the databases under these names and DirectReads connects by them, bench0 to
// bench19.
std::string DatabaseName(int i) { return "bench" + std::to_string(i); }

// The server, made once (stopped at exit): the databases, their tables,
// one row and one read through the index each.
Postgres& Server() {
  static const std::unique_ptr<Postgres> server = [] {
    std::unique_ptr<Postgres> s = Postgres::Start();
    if (s == nullptr) {
      std::fprintf(stderr, "PostgreSQL did not start: %s\n", Postgres::SkipReason().c_str());
      std::exit(1);
    }
    PGconn* admin = Connect(s->Port(), "postgres");
    // One call per database: PostgreSQL runs a string of several statements as one transaction,
    // and CREATE DATABASE is refused inside one.
    for (int i = 0; i < kDatabases; ++i) MustExec(admin, "CREATE DATABASE " + DatabaseName(i));
    PQfinish(admin);
    for (int i = 0; i < kDatabases; ++i) {
      PGconn* c = Connect(s->Port(), DatabaseName(i));
      // For a table of one row the planner would favour a sequential scan, and the index scan
      // counts would stay at zero. The setting lasts for the session, so it also covers the reads
      // sent by the second MustExec on this connection.
      std::string sql = "SET enable_seqscan = off;";
      for (int j = 0; j < kTables; ++j) {
        const std::string t = "t" + std::to_string(j);
        sql += "CREATE TABLE " + t + " (id int PRIMARY KEY, v int);INSERT INTO " + t + " VALUES (1, " +
               std::to_string(j) + ");";
      }
      MustExec(c, sql);
      sql.clear();
      for (int j = 0; j < kTables; ++j) sql += "SELECT v FROM t" + std::to_string(j) + " WHERE id = 1;";
      MustExec(c, sql);
      PQfinish(c);  // its statistics are flushed as it ends
    }
    return s;
  }();
  return *server;
}

// The first call also starts and fills the server, through Server(), which takes a while; the
// benchmarks make their configuration or scraper before their timed loops for that reason.
Config ScrapeConfig() {
  Config cfg;
  cfg.addr.endpoint = "127.0.0.1:" + std::to_string(Server().Port());
  cfg.username = Postgres::kUser;
  cfg.tls.insecure = true;
  // Direct skips the same name in its database list. If the two differed, the batches would differ
  // by a whole database.
  cfg.exclude_databases = {"postgres"};
  // A connection kept per database, as the loop keeps one: the backend
  // counts of both sides then agree, and neither pays for reconnecting.
  cfg.connection_pool.max_open_total = 0;
  return cfg;
}

// Returns a scraper that has been started, so the caller has to shut it down. A failure aborts, as
// there is nothing to measure without it.
std::unique_ptr<PostgreSQLScraper> MakeScraper() {
  component::CreateSettings set;
  set.id = component::ID(component::MustNewType("postgresql"));
  const Config cfg = ScrapeConfig();
  auto s = PostgreSQLScraper::New(cfg, NewClientFactory(cfg), set,
                                  [] { return Result<std::string>(std::string("h")); });
  // The order matters: Start is reached only when New succeeded, since a failed result holds no
  // scraper to call. An Error converts to true when it is set.
  if (!s.ok() || (*s)->Start(Context::Background(), nullptr)) std::abort();
  return std::move(*s);
}

// The metrics the loop makes: name, unit, sum (else gauge), monotonic.
struct MetricDef {
  const char* name;
  // PointLines compares this text by its length alone.
  const char* description;
  const char* unit;
  // False makes Add create a gauge, and monotonic is then not looked at.
  bool sum;
  bool monotonic;
};
// These definitions repeat the receiver's own. A name, unit, kind or description length that
// drifts from it shows up as a difference in Compare, which stops BM_FullTurnAbout before any
// timing.
constexpr MetricDef kBlocksRead{"postgresql.blocks_read", "The number of blocks read.", "1", true, true};
constexpr MetricDef kOperations{"postgresql.operations", "The number of db row operations.", "1", true, true};
constexpr MetricDef kRows{"postgresql.rows", "The number of rows in the database.", "1", true, false};
constexpr MetricDef kTableSize{"postgresql.table.size",
                               "Total disk space used by a table, including its indexes and TOAST data.", "By", true,
                               false};
constexpr MetricDef kVacuumCount{"postgresql.table.vacuum.count", "Number of times a table has manually been vacuumed.",
                                 "{vacuum}", true, true};
// The adjacent literals are joined into one string, so the space at the end of each piece counts
// towards the length that is compared.
constexpr MetricDef kBackends{"postgresql.backends",
                              "The number of backend processes associated with each database. Counts backends across "
                              "all connection states (active, idle, idle-in-transaction) and all backend types, "
                              "including non-client backends such as autovacuum and parallel workers.",
                              "1", true, false};
constexpr MetricDef kCommits{"postgresql.commits", "The number of commits.", "1", true, true};
constexpr MetricDef kDbSize{"postgresql.db_size", "The database disk usage.", "By", true, false};
constexpr MetricDef kRollbacks{"postgresql.rollbacks", "The number of rollbacks.", "1", true, true};
constexpr MetricDef kTableCount{"postgresql.table.count", "Number of user tables in a database.", "{table}", true,
                                false};
constexpr MetricDef kIndexScans{"postgresql.index.scans", "The number of index scans on a table.", "{scans}", true,
                                true};
constexpr MetricDef kIndexSize{"postgresql.index.size", "The size of the index on disk.", "By", false, false};
constexpr MetricDef kBuffersAllocated{"postgresql.bgwriter.buffers.allocated", "Number of buffers allocated.",
                                      "{buffers}", true, true};
constexpr MetricDef kBuffersWrites{"postgresql.bgwriter.buffers.writes", "Number of buffers written.", "{buffers}",
                                   true, true};
constexpr MetricDef kCheckpointCount{"postgresql.bgwriter.checkpoint.count", "The number of checkpoints performed.",
                                     "{checkpoints}", true, true};
constexpr MetricDef kDuration{"postgresql.bgwriter.duration",
                              "Total time spent writing and syncing files to disk by checkpoints.", "ms", true, true};
constexpr MetricDef kMaxWritten{
    "postgresql.bgwriter.maxwritten",
    "Number of times the background writer stopped a cleaning scan because it had written too many buffers.", "1", true,
    true};
constexpr MetricDef kConnectionMax{"postgresql.connection.max",
                                   "Configured maximum number of client connections allowed", "{connections}", false,
                                   false};
constexpr MetricDef kDatabaseCount{"postgresql.database.count", "Number of user databases.", "{databases}", true,
                                   false};
constexpr MetricDef kDataDelay{"postgresql.replication.data_delay", "The amount of data delayed in replication.", "By",
                               false, false};
constexpr MetricDef kWalAge{"postgresql.wal.age", "Age of the oldest WAL file.", "s", false, false};

// One statement's result, read by row and column.
class PgResult {
 public:
  // The text is needed only while PQexec runs, so callers may pass the c_str() of a temporary.
  // Anything but a row set aborts the process, so a constructed object has a result that can be
  // read.
  PgResult(PGconn* c, const char* sql) : r_(PQexec(c, sql)) {
    if (PQresultStatus(r_) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%.60s: %s\n", sql, PQresultErrorMessage(r_));
      std::abort();
    }
  }
  // Frees the memory that the views from Text point into, so a view, or a map keyed by views, must
  // not outlive its PgResult.
  ~PgResult() { PQclear(r_); }
  // A copy would free the same result twice.
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  int Rows() const { return PQntuples(r_); }
  // A null column reads as an empty view; use Null where the difference matters.
  std::string_view Text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
  }
  bool Null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  // Parsing stops at the first character that is no digit, so "15.4" gives 15. An empty or null
  // column leaves the 0 from the initialization, and no error is reported.
  int64_t Int(int row, int col) const {
    const std::string_view t = Text(row, col);
    int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  // As with Int, a null or unreadable column gives 0.
  double Double(int row, int col) const {
    const std::string_view t = Text(row, col);
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }

 private:
  PGresult* r_;
};

// The server's identity, as the receiver puts it on every resource.
struct Identity {
  std::string instance_id;
  std::string address;
  int64_t port = 0;
  // Comes from a scraped batch, see IdentityOf, so the loop need not know the receiver's version
  // string.
  std::string scope_version;
};

// The hand-written side. It keeps one connection to "postgres" and one per database, the latter
// opened by the first Run that lists the database and kept until the object goes. Not for use from
// two threads: Run keeps its batch and timestamp in members that the helpers read.
class Direct {
 public:
  explicit Direct(Identity id) : id_(std::move(id)), main_(Connect(Server().Port(), "postgres")) {
    // The start time of all points of this object, taken once; ts_ is taken anew by each Run. The
    // cast is needed because the tick of system_clock differs between platforms.
    start_ = tcommon::Timestamp(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
  }
  ~Direct() {
    for (auto& [name, c] : conns_) PQfinish(c);
    PQfinish(main_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Reads the cluster-wide statistics first, then goes through the databases one by one, and ends
  // with the server. Per database it appends an entry for each table, one for the database itself
  // and one for each index.
  tmetric::Metrics Run() {
    ts_ = tcommon::Timestamp(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    tmetric::Metrics md = tmetric::NewMetrics();
    // A handle into the local batch, through which Entry appends. It is replaced on every Run, so
    // Entry may be called only from here on and until Run returns.
    rms_ = md.ResourceMetrics();
    std::vector<std::string> dbs;
    {
      // The names are copied into dbs, so this result can be freed at the end of the block.
      const PgResult list(main_, kListDatabasesQuery);
      for (int i = 0; i < list.Rows(); ++i) {
        if (list.Text(i, 0) != "postgres") dbs.emplace_back(list.Text(i, 0));
      }
    }
    // The cluster-wide statistics, by database name.
    const PgResult backends(main_, FilterQueryByDatabases(kBackendsQuery, dbs, true).c_str());
    // The filtered text is a temporary that lives until the end of this declaration, which is long
    // enough for the constructor's PQexec.
    const PgResult sizes(main_, FilterQueryByDatabases(kDatabaseSizeQuery, dbs, false).c_str());
    const PgResult stats(main_, FilterQueryByDatabases(kDatabaseStatsQuery, dbs, false).c_str());
    // The keys of these three maps are views into the results above, which are declared first and
    // therefore destroyed last.
    const std::unordered_map<std::string_view, int> backend_rows = ByName(backends);
    const std::unordered_map<std::string_view, int> size_rows = ByName(sizes);
    const std::unordered_map<std::string_view, int> stat_rows = ByName(stats);

    for (const std::string& db : dbs) {
      // A reference to the map's slot: a new name inserts a null pointer, which the next line
      // replaces in place with an open connection.
      PGconn*& c = conns_[db];
      if (c == nullptr) c = Connect(Server().Port(), db);
      const PgResult blocks(c, kBlocksReadQuery);
      const PgResult tables(c, kTableMetricsQuery);
      // Joins the two statements: maps a table to its row in blocks, so each row of tables finds
      // its partner without a scan.
      std::unordered_map<std::string, int> block_rows;
      std::string key;
      for (int i = 0; i < blocks.Rows(); ++i) {
        // The buffer is reused from row to row, so after the first few names this need not
        // allocate. The same "column 0, dot, column 1" text is the join key here and the table
        // name on the resource below.
        key.assign(blocks.Text(i, 0)).append(".").append(blocks.Text(i, 1));
        block_rows.emplace(key, i);
      }
      for (int i = 0; i < tables.Rows(); ++i) {
        key.assign(tables.Text(i, 0)).append(".").append(tables.Text(i, 1));
        tmetric::MetricSlice ms = Entry(db, key, {});
        // A table without a row in blocks gets no blocks_read metric at all, while its other four
        // metrics are still made.
        if (auto it = block_rows.find(key); it != block_rows.end()) {
          tmetric::NumberDataPointSlice b = Add(ms, kBlocksRead);
          const int r = it->second;
          // The receiver's order of the sources.
          static constexpr std::pair<const char*, int> kSources[] = {
              {"heap_read", 2}, {"heap_hit", 3},   {"idx_read", 4},  {"idx_hit", 5},
              {"toast_hit", 7}, {"toast_read", 6}, {"tidx_read", 8}, {"tidx_hit", 9}};
          // The numbers are columns of kBlocksReadQuery, and toast_hit (7) stands before
          // toast_read (6) on purpose. Compare would not notice a changed order, because
          // PointLines sorts, but it would notice swapped columns if their values differ.
          for (const auto& [source, col] : kSources) IntPoint(b, blocks.Int(r, col), "source", source);
        }
        // Columns 4 to 7 are ins, upd, del and hot_upd, while the points go out as ins, del, upd,
        // hot_upd; hence 6 before 5.
        tmetric::NumberDataPointSlice ops = Add(ms, kOperations);
        IntPoint(ops, tables.Int(i, 4), "operation", "ins");
        IntPoint(ops, tables.Int(i, 6), "operation", "del");
        IntPoint(ops, tables.Int(i, 5), "operation", "upd");
        IntPoint(ops, tables.Int(i, 7), "operation", "hot_upd");
        tmetric::NumberDataPointSlice rows = Add(ms, kRows);
        // Dead rows come first but sit in the later column, 3; live rows are in column 2.
        IntPoint(rows, tables.Int(i, 3), "state", "dead");
        IntPoint(rows, tables.Int(i, 2), "state", "live");
        IntPoint(Add(ms, kTableSize), tables.Int(i, 9));
        IntPoint(Add(ms, kVacuumCount), tables.Int(i, 10));
      }
      // The database's own resource.
      tmetric::MetricSlice ms = Entry(db, {}, {});
      if (auto it = backend_rows.find(db); it != backend_rows.end())
        IntPoint(Add(ms, kBackends), backends.Int(it->second, 1));
      // Looked up once and used twice, for commits and for rollbacks. They are added on either
      // side of the size so that the metrics of this entry stand in order of name.
      auto st = stat_rows.find(db);
      if (st != stat_rows.end()) IntPoint(Add(ms, kCommits), stats.Int(st->second, 1));
      if (auto it = size_rows.find(db); it != size_rows.end()) IntPoint(Add(ms, kDbSize), sizes.Int(it->second, 1));
      if (st != stat_rows.end()) IntPoint(Add(ms, kRollbacks), stats.Int(st->second, 2));
      // Needs no statement of its own: the table query returns one row per table, so its row count
      // is the figure.
      IntPoint(Add(ms, kTableCount), tables.Rows());
      const PgResult indexes(c, kIndexStatsQuery);
      for (int i = 0; i < indexes.Rows(); ++i) {
        // The table name here is column 1 alone, unlike the table entries above, whose name has
        // column 0 in front of it.
        tmetric::MetricSlice im = Entry(db, indexes.Text(i, 1), indexes.Text(i, 2));
        IntPoint(Add(im, kIndexScans), indexes.Int(i, 4));
        IntPoint(Add(im, kIndexSize), indexes.Int(i, 3));
      }
    }

    // The server's resource.
    tmetric::MetricSlice ms = Entry({}, {}, {});
    {
      const PgResult version(main_, "SHOW server_version;");
      // Int turns the version text into its leading number. Nothing here branches on it; the
      // statement is run, and its result kept from being optimized away, so that the loop does the
      // work the receiver does.
      benchmark::DoNotOptimize(version.Int(0, 0));  // the major version chooses the statement
      const PgResult bg(main_, kBgWriterQuery);
      // The columns of the one row are: 0 requested, 1 scheduled, 2 write time, 3 sync time, 4
      // bgwriter, 5 backend, 6 backend_fsync, 7 checkpoints, 8 allocated, 9 maxwritten. The points
      // below are not made in that order, so take care with the numbers when changing one.
      IntPoint(Add(ms, kBuffersAllocated), bg.Int(0, 8));
      tmetric::NumberDataPointSlice w = Add(ms, kBuffersWrites);
      IntPoint(w, bg.Int(0, 4), "source", "bgwriter");
      IntPoint(w, bg.Int(0, 5), "source", "backend");
      IntPoint(w, bg.Int(0, 7), "source", "checkpoints");
      IntPoint(w, bg.Int(0, 6), "source", "backend_fsync");
      tmetric::NumberDataPointSlice cp = Add(ms, kCheckpointCount);
      IntPoint(cp, bg.Int(0, 0), "type", "requested");
      IntPoint(cp, bg.Int(0, 1), "type", "scheduled");
      tmetric::NumberDataPointSlice du = Add(ms, kDuration);
      // The two durations are the only floating-point values of the batch.
      DoublePoint(du, bg.Double(0, 3), "type", "sync");
      DoublePoint(du, bg.Double(0, 2), "type", "write");
      IntPoint(Add(ms, kMaxWritten), bg.Int(0, 9));
    }
    // The three statements run before their metrics are made, in the order DirectReads uses; the
    // metrics are then added in order of name.
    const PgResult wal(main_, kWalAgeQuery);
    const PgResult replication(main_, kReplicationQuery);
    const PgResult max_conn(main_, "SHOW max_connections;");
    IntPoint(Add(ms, kConnectionMax), max_conn.Int(0, 0));
    // The excluded "postgres" is not in dbs, so this is 20 on the bench server.
    IntPoint(Add(ms, kDatabaseCount), static_cast<int64_t>(dbs.size()));
    // With no replication client there is no metric, rather than one without points.
    if (replication.Rows() > 0) {
      tmetric::NumberDataPointSlice d = Add(ms, kDataDelay);
      for (int i = 0; i < replication.Rows(); ++i) {
        // A negative delay is passed over and leaves no point.
        if (replication.Int(i, 1) >= 0)
          IntPoint(d, replication.Int(i, 1), "replication_client", replication.Text(i, 0));
      }
    }
    // Never archived: both columns are the statement's time, and no age.
    if (wal.Text(0, 0) != wal.Text(0, 1)) IntPoint(Add(ms, kWalAge), WalAgeSeconds(wal.Text(0, 0), wal.Text(0, 1)));
    return md;
  }

 private:
  // Maps column 0 to its row number. A null name is skipped because Text would enter it as an
  // empty string; of two equal names the first row is kept.
  static std::unordered_map<std::string_view, int> ByName(const PgResult& r) {
    std::unordered_map<std::string_view, int> out;
    for (int i = 0; i < r.Rows(); ++i) {
      if (!r.Null(i, 0)) out.emplace(r.Text(i, 0), i);
    }
    return out;
  }

  // "YYYY-MM-DD HH:MM:SS[.ffffff]+TZ" texts of one server: whole seconds
  // between them.
  static int64_t WalAgeSeconds(std::string_view last, std::string_view now) {
    // Keeps the first 19 characters, which drops the fraction and the zone. Both texts have the
    // same zone, so reading them as UTC shifts both alike and the difference holds. From
    // 10:00:00.9 to 10:01:30.1 the result is 90.
    auto secs = [](std::string_view t) {
      tm parts{};
      // strptime needs a terminated string, and a view into the middle of a text has no terminator
      // of its own.
      std::string s(t.substr(0, 19));
      strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
      return static_cast<int64_t>(timegm(&parts));
    };
    return secs(now) - secs(last);
  }

  // A resource entry of the server with the object's names, and its
  // metrics.
  tmetric::MetricSlice Entry(std::string_view db, std::string_view table, std::string_view index) {
    // Appends a new entry on every call and does not look for an existing one with the same names,
    // so a caller adds all metrics of an object to the slice it got.
    tmetric::ResourceMetrics rm = rms_.AppendEmpty();
    tcommon::Map res = rm.Resource().Attributes();
    res.PutStr("service.instance.id", id_.instance_id);
    res.PutStr("server.address", id_.address);
    res.PutInt("server.port", id_.port);
    // The empty names decide what the entry stands for: database and table for a table, all three
    // for an index, database alone for a database, none for the server.
    if (!db.empty()) res.PutStr("postgresql.database.name", db);
    if (!table.empty()) res.PutStr("postgresql.table.name", table);
    if (!index.empty()) res.PutStr("postgresql.index.name", index);
    tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
    sm.Scope().SetName("quarnel/receiver/postgresqlreceiver");
    sm.Scope().SetVersion(id_.scope_version);
    return sm.Metrics();
  }

  // Appends a metric without points and returns the handle to add them by. For a gauge it returns
  // early, since monotonicity and temporality exist for sums only.
  static tmetric::NumberDataPointSlice Add(tmetric::MetricSlice& ms, const MetricDef& def) {
    tmetric::Metric m = ms.AppendEmpty();
    m.SetName(def.name);
    m.SetDescription(def.description);
    m.SetUnit(def.unit);
    if (!def.sum) return m.SetEmptyGauge().DataPoints();
    tmetric::Sum s = m.SetEmptySum();
    s.SetIsMonotonic(def.monotonic);
    s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
    return s.DataPoints();
  }

  // Takes the slice by value, which lets callers pass the result of Add directly; the new point
  // still lands in the batch, as the slice is a handle. It sets the times and leaves the value to
  // the caller.
  tmetric::NumberDataPoint Point(tmetric::NumberDataPointSlice dps) const {
    tmetric::NumberDataPoint dp = dps.AppendEmpty();
    dp.SetStartTimestamp(start_);
    dp.SetTimestamp(ts_);
    return dp;
  }
  void IntPoint(tmetric::NumberDataPointSlice dps, int64_t v, std::string_view key = {},
                std::string_view value = {}) const {
    tmetric::NumberDataPoint dp = Point(dps);
    dp.SetIntValue(v);
    // Without a key the point has no attributes, which is how the single-point metrics such as
    // table size are made.
    if (!key.empty()) dp.Attributes().PutStr(key, value);
  }
  void DoublePoint(tmetric::NumberDataPointSlice dps, double v, std::string_view key, std::string_view value) const {
    tmetric::NumberDataPoint dp = Point(dps);
    dp.SetDoubleValue(v);
    dp.Attributes().PutStr(key, value);
  }

  Identity id_;
  PGconn* main_;
  // Holds no null pointer between runs, since Connect either returns an open connection or aborts.
  std::map<std::string, PGconn*> conns_;
  tmetric::ResourceMetricsSlice rms_;
  tcommon::Timestamp start_{}, ts_{};
};

// The values the scrape's statements cannot move between the two sides'
// runs (the statistics of the user tables and indexes, sizes and counts);
// the others (activity, commits, the background writer) only by key.
const std::set<std::string_view> kStable = {
    "postgresql.blocks_read",        "postgresql.operations",    "postgresql.rows",        "postgresql.table.size",
    "postgresql.table.vacuum.count", "postgresql.table.count",   "postgresql.index.scans", "postgresql.index.size",
    "postgresql.database.count",     "postgresql.connection.max"};

// Every point of a batch as one line: its resource, scope, metric (name,
// unit, kind), attributes and, for the stable metrics, value.
std::vector<std::string> PointLines(const tmetric::Metrics& md) {
  std::vector<std::string> out;
  // Sorts the pairs, so two maps with the same content give the same text whatever order they were
  // filled in.
  auto attrs = [](const tcommon::Map& m) {
    std::vector<std::string> kv;
    for (auto [k, v] : m.All()) kv.push_back(std::string(k) + "=" + v.AsString());
    std::sort(kv.begin(), kv.end());
    std::string s;
    for (const std::string& x : kv) s += x + ",";
    return s;
  };
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    const std::string res = attrs(rm.Resource().Attributes());
    for (int j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      tmetric::ScopeMetrics sm = rm.ScopeMetrics().At(j);
      const std::string scope = std::string(sm.Scope().Name()) + "@" + std::string(sm.Scope().Version());
      for (int k = 0; k < sm.Metrics().Len(); ++k) {
        tmetric::Metric m = sm.Metrics().At(k);
        tmetric::NumberDataPointSlice dps;
        std::string kind;
        // Whatever is not a sum is read as a gauge; the loop makes no other kind.
        if (m.Type() == tmetric::MetricTypeSum) {
          dps = m.Sum().DataPoints();
          kind = m.Sum().IsMonotonic() ? "sum+" : "sum";
        } else {
          dps = m.Gauge().DataPoints();
          kind = "gauge";
        }
        // For postgresql.commits this gives "postgresql.commits 1 sum+ 22", where 22 is the length
        // of "The number of commits.". The length stands in for the description to keep the lines
        // short, so a change that keeps the length goes unnoticed.
        const std::string metric = std::string(m.Name()) + " " + std::string(m.Unit()) + " " + kind + " " +
                                   std::to_string(std::string(m.Description()).size());
        const bool stable = kStable.contains(m.Name());
        for (int p = 0; p < dps.Len(); ++p) {
          tmetric::NumberDataPoint dp = dps.At(p);
          std::string line = res + "|" + scope + "|" + metric + "|" + attrs(dp.Attributes());
          // The stable metrics all hold integers. Timestamps are in no line, as the two sides run
          // at different moments.
          if (stable) line += "|" + std::to_string(dp.IntValue());
          out.push_back(std::move(line));
        }
      }
    }
  }
  // Makes the comparison independent of the order of entries, metrics and points, and
  // set_difference in Compare requires sorted input.
  std::sort(out.begin(), out.end());
  return out;
}

// The receiver's identity, read off one of its batches.
Identity IdentityOf(const PostgreSQLScraper& s, const tmetric::Metrics& md) {
  Identity id{.instance_id = s.ServiceInstanceID(),
              .address = s.Endpoint().address,
              .port = s.Endpoint().port,
              .scope_version = {}};
  // An empty batch leaves the version empty instead of reading past the end.
  if (md.ResourceMetrics().Len() > 0 && md.ResourceMetrics().At(0).ScopeMetrics().Len() > 0) {
    id.scope_version = std::string(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Scope().Version());
  }
  return id;
}

// Both sides once; the error, if their batches differ.
std::string Compare(PostgreSQLScraper& s, Direct& d) {
  // The scrape goes first, and if it fails the loop is not run. An empty string means that the
  // batches agree.
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  if (r.err) return "scrape: " + r.err.Message();
  const std::vector<std::string> a = PointLines(r.data), b = PointLines(d.Run());
  if (a == b) return {};
  std::vector<std::string> only_a, only_b;
  // Repeated lines are matched by number: a line that occurs twice in a and once in b is left over
  // once. The message quotes the first leftover of each side and no more, as thousands may differ.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  std::string msg = std::to_string(a.size()) + " points scraped, " + std::to_string(b.size()) + " built";
  if (!only_a.empty()) msg += "; only scraped: " + only_a[0];
  if (!only_b.empty()) msg += "; only built: " + only_b[0];
  return msg;
}

// Where the time goes: the receiver's client operations of one scrape
// (its statements read into the client's structures, serially, no points),
// and the loop's statements alone (PQexec, each result dropped unread).
int64_t ClientReads(ClientFactory& f) {
  const Context& ctx = Context::Background();
  int64_t n = 0;
  Result<std::shared_ptr<Client>> main = f.GetClient(ctx, "postgres");
  if (!main.ok()) std::abort();
  Result<std::vector<std::string>> dbs = (*main)->ListDatabases(ctx);
  if (!dbs.ok()) std::abort();
  // The list is not relied on to leave out the connect database, which would otherwise be read
  // like the benchmark's own.
  std::erase(*dbs, "postgres");
  std::map<std::string, int64_t> backends, sizes;
  std::map<std::string, DatabaseStats> stats;
  // The braces evaluate the three calls one after another, left to right. Their errors are looked
  // at at the end of the function.
  Error errs[] = {(*main)->GetBackends(ctx, *dbs, backends), (*main)->GetDatabaseSize(ctx, *dbs, sizes),
                  (*main)->GetDatabaseStats(ctx, *dbs, stats)};
  // The count serves to show that something was read; BM_FullReads hands it to DoNotOptimize.
  n += static_cast<int64_t>(backends.size() + sizes.size() + stats.size());
  for (const std::string& db : *dbs) {
    Result<std::shared_ptr<Client>> c = f.GetClient(ctx, db);
    if (!c.ok()) std::abort();
    std::map<TableKey, TableIOStats> blocks;
    std::map<TableKey, TableStats> tables;
    std::map<TableKey, IndexStat> indexes;
    // Stops at the first call that returns an error, and any error aborts, so a partial read is
    // not timed as a whole one.
    if ((*c)->GetBlocksReadByTable(ctx, db, blocks) || (*c)->GetDatabaseTableMetrics(ctx, db, tables) ||
        (*c)->GetIndexStats(ctx, db, indexes)) {
      std::abort();
    }
    n += static_cast<int64_t>(blocks.size() + tables.size() + indexes.size());
    (void)(*c)->Close();
  }
  std::vector<ReplicationStats> replication;
  if (!(*main)->GetBGWriterStats(ctx).ok() || !(*main)->GetMaxConnections(ctx).ok() ||
      (*main)->GetReplicationStats(ctx, replication)) {
    std::abort();
  }
  (void)(*main)->GetLatestWalAgeSeconds(ctx);  // never archived: an error
  (void)(*main)->Close();
  for (const Error& e : errs) {
    if (e) std::abort();
  }
  return n;
}

class DirectReads {
 public:
  // Opens all connections up front, so that connecting falls outside the timed loop of
  // BM_FullReads.
  DirectReads() : main_(Connect(Server().Port(), "postgres")) {
    for (int i = 0; i < kDatabases; ++i) conns_.push_back(Connect(Server().Port(), DatabaseName(i)));
  }
  ~DirectReads() {
    for (PGconn* c : conns_) PQfinish(c);
    PQfinish(main_);
  }
  DirectReads(const DirectReads&) = delete;
  DirectReads& operator=(const DirectReads&) = delete;

  int64_t Run() {
    std::vector<std::string> dbs;
    // The names are made here, not taken from the list statement, whose result is merely counted.
    for (int i = 0; i < kDatabases; ++i) dbs.push_back(DatabaseName(i));
    int64_t n = Rows(main_, kListDatabasesQuery);
    n += Rows(main_, FilterQueryByDatabases(kBackendsQuery, dbs, true).c_str());
    n += Rows(main_, FilterQueryByDatabases(kDatabaseSizeQuery, dbs, false).c_str());
    n += Rows(main_, FilterQueryByDatabases(kDatabaseStatsQuery, dbs, false).c_str());
    for (PGconn* c : conns_) n += Rows(c, kBlocksReadQuery) + Rows(c, kTableMetricsQuery) + Rows(c, kIndexStatsQuery);
    // The same five statements, in the same order, that Direct::Run sends for the server's entry.
    for (const char* sql :
         {"SHOW server_version;", kBgWriterQuery, kWalAgeQuery, kReplicationQuery, "SHOW max_connections;"}) {
      n += Rows(main_, sql);
    }
    return n;
  }

 private:
  // The temporary frees its result at the end of the expression, so a result is held no longer
  // than it takes to count its rows.
  static int64_t Rows(PGconn* c, const char* sql) { return PgResult(c, sql).Rows(); }
  PGconn* main_;
  std::vector<PGconn*> conns_;
};

void BM_FullReads(benchmark::State& state) {
  const Config cfg = ScrapeConfig();
  std::shared_ptr<ClientFactory> f = NewClientFactory(cfg);
  DirectReads d;
  double client = 0, direct = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    // The process clock includes every thread of this process, so work the client might do on
    // other threads would be counted too. Time spent waiting for the server is not CPU time and
    // does not show.
    const double t0 = benchutil::ProcessCpuSeconds();
    rows += ClientReads(*f);
    const double t1 = benchutil::ProcessCpuSeconds();
    rows += d.Run();
    const double t2 = benchutil::ProcessCpuSeconds();
    client += t1 - t0;
    direct += t2 - t1;
  }
  benchmark::DoNotOptimize(rows);
  // The mean per iteration: 0.5 s summed over 10 iterations is 50 ms.
  state.counters["client_cpu_ms"] = client * 1e3 / static_cast<double>(state.iterations());
  state.counters["libpq_cpu_ms"] = direct * 1e3 / static_cast<double>(state.iterations());
  state.counters["client_over_libpq"] = client / direct;
  (void)f->Close();
}
BENCHMARK(BM_FullReads)->Unit(benchmark::kMillisecond);

void BM_FullScrape(benchmark::State& state) {
  auto s = MakeScraper();
  int64_t points = 0;
  for (auto _ : state) {
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    if (r.err) {
      state.SkipWithError(r.err.Message().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    points += r.data.DataPointCount();
    benchmark::DoNotOptimize(r);
  }
  state.counters["points_per_scrape"] = static_cast<double>(points) / static_cast<double>(state.iterations());
  (void)s->Shutdown();
}
BENCHMARK(BM_FullScrape)->Unit(benchmark::kMillisecond);

void BM_FullDirect(benchmark::State& state) {
  auto s = MakeScraper();
  // One scrape before the loop supplies the identity. The scraper is then shut down, so its
  // connections do not stay open beside the loop's.
  Direct d(IdentityOf(*s, s->Scrape(Context::Background()).data));
  (void)s->Shutdown();
  int64_t points = 0;
  for (auto _ : state) {
    tmetric::Metrics md = d.Run();
    points += md.DataPointCount();
    benchmark::DoNotOptimize(md);
  }
  state.counters["points_per_loop"] = static_cast<double>(points) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullDirect)->Unit(benchmark::kMillisecond);

void BM_FullTurnAbout(benchmark::State& state) {
  auto s = MakeScraper();
  Direct d(IdentityOf(*s, s->Scrape(Context::Background()).data));
  // Besides checking, this runs both sides once, so the connections Direct opens on its first run
  // are already there when timing starts.
  if (const std::string diff = Compare(*s, d); !diff.empty()) {
    state.SkipWithError(("the batches differ: " + diff).c_str());
    (void)s->Shutdown();
    return;
  }
  double scrape = 0, direct = 0;
  int64_t scrape_points = 0, direct_points = 0;
  for (auto _ : state) {
    // As r and md live to the end of the body, past t2, freeing the batches is charged to neither
    // side.
    const double t0 = benchutil::ProcessCpuSeconds();
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    scrape_points += r.data.DataPointCount();
    benchmark::DoNotOptimize(r);
    const double t1 = benchutil::ProcessCpuSeconds();
    tmetric::Metrics md = d.Run();
    direct_points += md.DataPointCount();
    benchmark::DoNotOptimize(md);
    const double t2 = benchutil::ProcessCpuSeconds();
    scrape += t1 - t0;
    direct += t2 - t1;
    // Checked after both sides have been timed, so the intervals hold nothing but the work itself
    // and the counting of its points.
    if (r.err) {
      state.SkipWithError(r.err.Message().c_str());
      break;
    }
  }
  // Compare saw a single pair of batches; this covers the timed ones, by count alone.
  if (scrape_points != direct_points) {
    state.SkipWithError(("point counts differ: " + std::to_string(scrape_points) + " scraped, " +
                         std::to_string(direct_points) + " built")
                            .c_str());
  }
  state.counters["scrape_over_direct"] = scrape / direct;
  state.counters["scrape_cpu_ms"] = scrape * 1e3 / static_cast<double>(state.iterations());
  state.counters["direct_cpu_ms"] = direct * 1e3 / static_cast<double>(state.iterations());
  // Reported for both sides, so that a ratio can be read together with the amount of work behind
  // it.
  state.counters["points_per_scrape"] = static_cast<double>(scrape_points) / static_cast<double>(state.iterations());
  state.counters["points_per_loop"] = static_cast<double>(direct_points) / static_cast<double>(state.iterations());
  (void)s->Shutdown();
}
BENCHMARK(BM_FullTurnAbout)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
