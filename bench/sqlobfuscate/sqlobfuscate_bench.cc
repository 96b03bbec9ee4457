// The SQL obfuscator on statement texts of the kinds the database receivers
// read, against the same lexer reading them without writing anything (the
// limit of any rewrite). Throughput is reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/sqlobfuscate/lexer.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {
namespace {

// The statements of one dialect with their total length, which turns passes over the corpus into
// bytes per second.
struct Corpus {
  Dialect dialect;
  std::vector<std::string> statements;
  size_t bytes = 0;
};

// The texts are fixed, so figures from different runs compare. Adding or changing a statement
// changes the workload, and with it the meaning of earlier figures.
Corpus MakeCorpus(Dialect d) {
  Corpus c{.dialect = d, .statements = {}};
  switch (d) {
    // Covers a cast, an E'' string with escapes, a dollar-quoted string, a numbered parameter and
    // a block comment.
    case Dialect::kPostgreSQL:
      c.statements = {
          "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
          "WHERE o.created_at > '2026-12-01 00:00:00'::timestamptz AND o.status IN ('paid', 'shipped', 'open') "
          "AND o.total > 125.50 ORDER BY o.created_at DESC LIMIT 50",
          "UPDATE pgbench_accounts SET abalance = abalance + -4321 WHERE aid = 918273",
          "INSERT INTO events (kind, payload, at) VALUES ('login', E'{\"user\": \"alice\\n\"}', now()), "
          "('logout', $$raw 'text'$$, now())",
          "SELECT datname, count(*) FROM pg_stat_activity WHERE state <> $1 /* monitoring */ GROUP BY datname",
      };
      break;
    case Dialect::kMySQL:
      // Covers backquoted names, a backslash-escaped quote, a double-quoted string, a hexadecimal
      // number, a # comment and ? placeholders.
      c.statements = {
          "SELECT `t`.`id`, `t`.`name` FROM `shop`.`items` `t` WHERE `t`.`price` BETWEEN 10.5 AND 99 "
          "AND `t`.`tag` = 'it\\'s' AND `t`.`sku` IN (1001, 1002, 1003, 1004) LIMIT 20",
          "INSERT INTO `log` (`msg`, `level`, `hash`) VALUES (\"disk full on /var\", 3, 0xDEADBEEF) # batch",
          "SELECT * FROM `performance_schema`.`events_statements_summary_by_digest` WHERE `SCHEMA_NAME` = ? "
          "ORDER BY `SUM_TIMER_WAIT` DESC LIMIT ?",
      };
      break;
    default:
      // Any other dialect gets the T-SQL texts: bracketed names, N'' strings, @P parameters, a
      // #work table and a nested comment. The \n after "heaviest first" ends the line comment;
      // without it, ORDER BY would be part of the comment.
      c.statements = {
          "(@P1 nvarchar(4000),@P2 int)SELECT [o].[OrderID], [o].[Total] FROM [dbo].[Orders] AS [o] "
          "WHERE [o].[Customer] = @P1 AND [o].[Qty] > @P2 AND [o].[Region] IN (N'north', N'south', N'east')",
          "SELECT TOP 10 qs.execution_count, SUBSTRING(st.text, (qs.statement_start_offset/2) + 1, 4000) "
          "FROM sys.dm_exec_query_stats AS qs CROSS APPLY sys.dm_exec_sql_text(qs.sql_handle) AS st "
          "-- heaviest first\n ORDER BY qs.total_elapsed_time DESC",
          "UPDATE #work SET done = 1, note = 'c:\\temp\\x' WHERE id = 42 /* retry /* nested */ */",
      };
  }
  for (const std::string& s : c.statements) c.bytes += s.size();
  return c;
}

void BM_LexOnly(benchmark::State& state) {
  const Corpus c = MakeCorpus(static_cast<Dialect>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& s : c.statements) {
      // A lexer reads one statement only, so each pass makes a new one per statement, and that
      // cost is in the figure.
      Lexer lx(s, c.dialect);
      size_t tokens = 0;
      // Stops at an error as well as at the end, so a text the lexer rejects cannot keep the loop
      // going. The closing token is not counted.
      for (Token t = lx.Next(); t.kind != TokenKind::kEnd && t.kind != TokenKind::kError; t = lx.Next()) ++tokens;
      benchmark::DoNotOptimize(tokens);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_Obfuscate(benchmark::State& state) {
  const Corpus c = MakeCorpus(static_cast<Dialect>(state.range(0)));
  const Options opts = {.dialect = c.dialect,
                        .mode = state.range(1) != 0 ? Mode::kObfuscateAndNormalize : Mode::kObfuscate};
  for (auto _ : state) {
    for (const std::string& s : c.statements) {
      auto out = Obfuscate(s, opts);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// Benchmark arguments are integers, so the dialects are passed as numbers and cast back at the
// start of each benchmark.
constexpr int64_t kPg = static_cast<int64_t>(Dialect::kPostgreSQL);
constexpr int64_t kMy = static_cast<int64_t>(Dialect::kMySQL);
constexpr int64_t kMs = static_cast<int64_t>(Dialect::kMSSQL);

BENCHMARK(BM_LexOnly)->Arg(kPg)->Arg(kMy)->Arg(kMs);
// Only the SQL Server run normalizes, so its figure includes work that the other two do not do.
BENCHMARK(BM_Obfuscate)->Args({kPg, 0})->Args({kMy, 0})->Args({kMs, 1});

}  // namespace
}  // namespace quarnel::sqlobfuscate
