// 10,000 rows of three columns (bigint, double precision, text) read
// through the access layer's cursor, through the query layer's client
// (rows as text maps), and through libpq directly with the same typed
// conversions, from one server in the same run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "internal/sqldb/sqldb.h"
#include "internal/sqlquery/dbclient.h"
#include "tests/testservers/postgres.h"

namespace {

using namespace quarnel;

constexpr const char* kQuery = "SELECT id, ratio, label FROM bench_rows";

// Started once; stopped, with its directory removed, when the program ends.
testservers::Postgres* Server() {
  static const std::unique_ptr<testservers::Postgres> pg = [] {
    auto s = testservers::Postgres::Start();
    if (!s) {
      std::fprintf(stderr, "%s\n", testservers::Postgres::SkipReason().c_str());
      std::exit(1);
    }
    auto db = sqldb::Open("postgres", s->ConnString());
    auto made = (*db)->Query(Context::Background(),
                             "CREATE TABLE bench_rows AS SELECT g::int8 AS id, g / 7.0::float8 AS ratio, "
                             "'label-' || g AS label FROM generate_series(1, 10000) g");
    if (!made.ok()) std::exit(1);
    return s;
  }();
  return pg.get();
}

void BM_Cursor(benchmark::State& state) {
  auto db = sqldb::Open("postgres", Server()->ConnString());
  std::vector<sqldb::Value> row;
  int64_t sum = 0;
  for (auto _ : state) {
    auto rows = (*db)->Query(Context::Background(), kQuery);
    while ((*rows)->Next()) {
      (void)(*rows)->Scan(row);
      sum += std::get<int64_t>(row[0]);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Cursor)->Unit(benchmark::kMillisecond);

void BM_QueryRows(benchmark::State& state) {
  auto db = sqldb::Open("postgres", Server()->ConnString());
  auto client = sqlquery::NewDbClient(std::make_shared<sqlquery::DbWrapper>(db->get()), kQuery, Logger::Nop(), {});
  size_t n = 0;
  for (auto _ : state) n += client->QueryRows(Context::Background()).rows.size();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_QueryRows)->Unit(benchmark::kMillisecond);

void BM_Libpq(benchmark::State& state) {
  PGconn* c = PQconnectdb(Server()->ConnString().c_str());
  int64_t sum = 0;
  for (auto _ : state) {
    PGresult* r = PQexecParams(c, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 0);
    const int n = PQntuples(r);
    std::vector<std::tuple<int64_t, double, std::string>> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* a = PQgetvalue(r, i, 0);
      const char* b = PQgetvalue(r, i, 1);
      auto& [id, ratio, label] = rows[static_cast<size_t>(i)];
      std::from_chars(a, a + PQgetlength(r, i, 0), id);
      std::from_chars(b, b + PQgetlength(r, i, 1), ratio);
      label.assign(PQgetvalue(r, i, 2), static_cast<size_t>(PQgetlength(r, i, 2)));
      sum += id;
    }
    PQclear(r);
  }
  PQfinish(c);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Libpq)->Unit(benchmark::kMillisecond);

}  // namespace
