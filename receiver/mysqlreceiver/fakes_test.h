// A database client and client factory whose results a test sets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "receiver/mysqlreceiver/client.h"

namespace quarnel::mysqlreceiver {

// A client whose results the test sets; an operation named in `fail` fails.
class FakeClient : public Client {
 public:
  // Keyed by the names the methods pass to Op, such as "health", "global" or "top". A key that
  // matches none of them has no effect.
  std::map<std::string, Error> fail;
  // Filled by Op in call order, failed operations included. Close, GetDBVersion and ExplainQuery
  // don't go through Op, so they neither appear here nor can be made to fail.
  std::vector<std::string> calls;
  DbVersion version{};
  std::map<std::string, std::string> status;
  // The second value is no number on purpose of the default data: a caller that parses the values
  // meets one that doesn't parse.
  std::map<std::string, std::string> innodb{{"buffer_pool_size", "16777216"}, {"buffer_pool_size_other", "x"}};
  InnodbTransactionStats trx{};
  InnodbRedoLogStats log_status{};
  std::vector<TableStats> tables;
  std::vector<IoWaitsStats> table_io;
  std::vector<IndexIoWaitsStats> index_io;
  std::vector<StatementEventStats> digests;
  std::vector<TableLockWaitEventStats> locks;
  std::vector<ReplicaStatusStats> replica;
  double exec_time = 0;
  int64_t sessions = 0;
  // The replica_names argument of the latest GetReplicaStatusStats call, kept even when that call
  // fails.
  bool replica_vocabulary = false;
  // Counts the Close calls, so a test can tell one shutdown from a repeated one.
  int closes = 0;

  Error Close() override {
    ++closes;
    return {};
  }
  Error CheckDBAvailability(const Context&) override { return Op("health"); }
  DbVersion GetDBVersion() const override { return version; }
  Result<std::map<std::string, std::string>> GetGlobalStats(const Context&) override { return Ret("global", status); }
  Result<std::vector<IndexIoWaitsStats>> GetIndexIoWaitsStats(const Context&) override {
    return Ret("index_io", index_io);
  }
  Result<InnodbRedoLogStats> GetInnodbRedoLogStatsFromLogStatus(const Context&) override {
    return Ret("log_status", log_status);
  }
  Result<std::map<std::string, std::string>> GetInnodbStats(const Context&) override { return Ret("innodb", innodb); }
  Result<InnodbTransactionStats> GetInnodbTransactionStats(const Context&) override { return Ret("trx", trx); }
  Result<double> GetQueryExecutionTime(const Context&) override { return Ret("exec_time", exec_time); }
  Result<int64_t> GetActiveSessionCount(const Context&) override { return Ret("sessions", sessions); }
  Result<std::vector<ReplicaStatusStats>> GetReplicaStatusStats(const Context&, bool replica_names) override {
    replica_vocabulary = replica_names;
    return Ret("replica", replica);
  }
  Result<std::vector<StatementEventStats>> GetStatementEventsStats(const Context&) override {
    return Ret("digests", digests);
  }
  Result<std::vector<IoWaitsStats>> GetTableIoWaitsStats(const Context&) override { return Ret("table_io", table_io); }
  Result<std::vector<TableLockWaitEventStats>> GetTableLockWaitEventStats(const Context&) override {
    return Ret("locks", locks);
  }
  Result<std::vector<TableStats>> GetTableStats(const Context&) override { return Ret("tables", tables); }
  // The logs side: what the summary and the running statements give, and
  // the plan of each statement text (none: empty).
  std::vector<TopQuery> top;
  std::vector<QuerySample> samples;
  std::map<std::string, std::string> plans;
  std::vector<std::string> explained;  // the statement texts asked for, in order
  // The flags of the latest GetTopQueries and GetQuerySamples calls, which show what the scraper
  // concluded from version.
  bool with_sample_text = false, with_processlist = false;
  // Ignores the row limit and the lookback time and returns every row of top, so limits have no
  // effect through this fake.
  Result<std::vector<TopQuery>> GetTopQueries(const Context&, uint64_t, uint64_t, bool sample_text) override {
    with_sample_text = sample_text;
    // Works on a copy, so clearing the sample texts leaves top intact for a later call with
    // another version.
    std::vector<TopQuery> rows = top;
    if (!sample_text) {
      for (TopQuery& q : rows) q.query_sample_text.clear();  // the statement without the column
    }
    return Ret("top", rows);
  }
  Result<std::vector<QuerySample>> GetQuerySamples(const Context&, uint64_t, bool processlist) override {
    with_processlist = processlist;
    return Ret("samples", samples);
  }
  std::string ExplainQuery(const Context&, std::string_view, std::string_view statement, std::string_view,
                           std::string_view, const Logger&) override {
    // Recorded before the lookup, so statements without a plan are listed too. A plan served from
    // the scraper's cache adds nothing here, which is how a test can see a cache hit.
    explained.emplace_back(statement);
    auto it = plans.find(std::string(statement));
    return it == plans.end() ? std::string() : it->second;
  }

 private:
  // Notes the call first and then looks for a failure; an empty Error means success.
  Error Op(const std::string& name) {
    calls.push_back(name);
    auto it = fail.find(name);
    return it == fail.end() ? Error{} : it->second;
  }
  // Gives either the error set for name or a copy of v, so the caller may move from the result
  // without emptying the test's data.
  template <typename T>
  Result<T> Ret(const std::string& name, const T& v) {
    if (Error err = Op(name)) return err;
    return v;
  }
};

// Each successful Connect hands out the same client, so a reconnect keeps the calls, counts and
// results the test already holds. Setting connect_error makes Connect fail until it is cleared.
class FakeFactory : public ClientFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeClient> c) : client(std::move(c)) {}
  Result<std::shared_ptr<Client>> Connect(const Context&) override {
    if (connect_error) return connect_error;
    return std::shared_ptr<Client>(client);
  }
  // The provider is dropped: this factory opens no connection that would need credentials.
  void SetCredentialProvider(std::shared_ptr<dbauth::Provider>) override {}
  std::shared_ptr<FakeClient> client;
  Error connect_error{};
};

}  // namespace quarnel::mysqlreceiver
