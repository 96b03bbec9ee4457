#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

void ExpectTable(const std::vector<Case>& cases, const Options& opts) {
  for (const Case& c : cases) {
    auto got = Obfuscate(c.in, opts);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Statement texts as pg_stat_statements and the activity view show them.
TEST(ObfuscateTest, PostgreSQL) {
  ExpectTable(
      {
          {"SELECT * FROM users WHERE id = 42 AND name = 'O''Brien'", "SELECT * FROM users WHERE id = ? AND name = ?"},
          {"select a.x, b.y from a join b on a.id = b.id where a.ts > now() - interval '5 minutes'",
           "select a.x, b.y from a join b on a.id = b.id where a.ts > now() - interval ?"},
          {"SELECT $1::int, $2 FROM t WHERE c = ANY($3)", "SELECT $1::int, $2 FROM t WHERE c = ANY($3)"},
          {"SELECT '2024-01-01'::date, -1.5e-3, .5, 1., -7", "SELECT ?::date, ?, ?, ?, ?"},
          {"UPDATE t SET v = v - 1 WHERE k IN (1, 2, 3)", "UPDATE t SET v = v - ? WHERE k IN (?, ?, ?)"},
          {"SELECT E'it\\'s', e'\\\\', U&'d\\0061t', B'1010', X'FF'", "SELECT ?, ?, ?, ?, ?"},
          {"SELECT 'a\\', \"My Col\" FROM \"Tbl\"", "SELECT ?, \"My Col\" FROM \"Tbl\""},
          {"CREATE FUNCTION f() RETURNS int AS $body$ SELECT 'x'; $x$ $body$ LANGUAGE sql",
           "CREATE FUNCTION f() RETURNS int AS ? LANGUAGE sql"},
          {"SELECT $$a 'quoted' $ text$$ || $q$x$q$", "SELECT ? || ?"},
          {"SELECT $a_tag_longer_than_sixteen$ $a_tag 'x' $a_tag_longer_than_sixteen$, 1", "SELECT ?, ?"},
          {"SELECT 1 /* outer /* inner 'x' */ still */ + 2 -- done 'y'", "SELECT ? /**/ + ? --"},
          {"SELECT NULL, TRUE, false FROM t WHERE x IS NULL AND y IS NOT NULL",
           "SELECT ?, ?, ? FROM t WHERE x IS NULL AND y IS NOT NULL"},
          {"SELECT data->>'k', data #> '{a,b}', col1, t2.c3 FROM t2",
           "SELECT data->>?, data #> ?, col1, t2.c3 FROM t2"},
          {"SELECT pg_sleep(0x1F)", "SELECT pg_sleep(?)"},
          {"", ""},
      },
      {.dialect = Dialect::kPostgreSQL});
}

// The settings the PostgreSQL receiver uses keep NULL and the booleans.
TEST(ObfuscateTest, PostgreSQLKeepingNullAndBooleans) {
  ExpectTable({{"INSERT INTO t VALUES (NULL, true, FALSE, 'x', 3)", "INSERT INTO t VALUES (NULL, true, FALSE, ?, ?)"}},
              {.dialect = Dialect::kPostgreSQL, .keep_null = true, .keep_booleans = true});
}

// Digest texts as performance_schema shows them, and statements as sent.
TEST(ObfuscateTest, MySQL) {
  ExpectTable(
      {
          {"SELECT `c`.`id` FROM `shop`.`customer` `c` WHERE `c`.`email` = ? LIMIT ?",
           "SELECT `c`.`id` FROM `shop`.`customer` `c` WHERE `c`.`email` = ? LIMIT ?"},
          {"SELECT * FROM t WHERE a = 'it\\'s' AND b = \"dq \\\" str\" AND c = 'x''y'",
           "SELECT * FROM t WHERE a = ? AND b = ? AND c = ?"},
          {"SELECT 0xDEADbeef, x'0A', b'101', N'nat', _utf8mb4'abc'", "SELECT ?, ?, ?, ?, _utf8mb4?"},
          {"SELECT 1 # trailing 'c'\nFROM dual", "SELECT ? #\nFROM dual"},
          {"SELECT 5--1", "SELECT ?-?"},
          {"SELECT 5 -- comment 'z'", "SELECT ? -- "},
          {"SELECT /* a /* b */ 'open'", "SELECT /**/ ?"},
          {"SET @v = 10; SELECT @@version, @v", "SET @v = ?; SELECT @@version, @v"},
          {"SELECT $1", "SELECT $?"},
          {"SELECT 1 --", "SELECT ? --"},
      },
      {.dialect = Dialect::kMySQL});
}

// Removing a comment must not turn two minus signs into a comment marker,
// which would hide the rest of the statement.
TEST(ObfuscateTest, MySQLNormalized) {
  ExpectTable(
      {
          {"SELECT a --/* x */ b, 2 FROM t", "SELECT a --b, ? FROM t"},
          {"SELECT a --#x\n, 2 FROM t", "SELECT a --, ? FROM t"},
          {"SELECT 1 -- c\nFROM t WHERE id IN (1,2) # d", "SELECT ? FROM t WHERE id IN (?)"},
      },
      {.dialect = Dialect::kMySQL, .mode = Mode::kObfuscateAndNormalize});
}

// Texts of the SQL Server DMVs, in the mode the SQL Server receiver uses.
TEST(ObfuscateTest, MSSQLNormalized) {
  ExpectTable(
      {
          {"SELECT [o].[name], N'unicode ''x''' FROM [sys].[objects] AS [o]  WHERE [o].[object_id] = 1234",
           "SELECT [o].[name], ? FROM [sys].[objects] AS [o] WHERE [o].[object_id] = ?"},
          {"(@P1 nvarchar(4000),@P2 int)SELECT * FROM dbo.Orders WHERE Customer = @P1 AND Qty > @P2",
           "(@P1 nvarchar(?),@P2 int)SELECT * FROM dbo.Orders WHERE Customer = @P1 AND Qty > @P2"},
          {"  SELECT a\n\tFROM #tmp  -- note\n WHERE b IN (1, 2,3) /* c /* nested */ */ AND d IN ( 'x' , 'y' )  ",
           "SELECT a FROM #tmp WHERE b IN (?) AND d IN (?)"},
          {"EXEC sp_executesql N'SELECT 1', N'@x int', @x = 0x0A", "EXEC sp_executesql ?, ?, @x = ?"},
          {"INSERT INTO t (a, b) VALUES (1, 'c:\\'), (2, NULL)", "INSERT INTO t (a, b) VALUES (?), (?)"},
          {"SELECT f(1), g((2)), h(@a, 1) FROM t", "SELECT f(?), g((?)), h(@a, ?) FROM t"},
          {"SELECT 1/**/FROM t", "SELECT ? FROM t"},
      },
      {.dialect = Dialect::kMSSQL, .mode = Mode::kObfuscateAndNormalize});
}

TEST(ObfuscateTest, GenericKeepsPlaceholders) {
  ExpectTable(
      {
          {"SELECT * FROM t WHERE a = :name AND b = ? AND c = $2 AND d = @p AND e = 'x\\'y'",
           "SELECT * FROM t WHERE a = :name AND b = ? AND c = $2 AND d = @p AND e = ?"},
          {"SELECT `q`, \"r\" FROM s WHERE v BETWEEN -3 AND +4.25E+2",
           "SELECT `q`, \"r\" FROM s WHERE v BETWEEN -? AND +?"},
      },
      {});
}

// No text of a comment is written, in either mode: a comment may hold a
// user name, a password, or the key='value' pairs that tracing libraries
// append (with a trace id that differs on every request, which would also
// split one statement into as many texts). Outside the normalising mode a
// comment keeps its markers, so the text around it reads as before (tokens
// stay apart, MySQL's "--" stays what it was); normalising drops it. An
// optimizer hint ("/*+", where a server reads one: at the start or after the
// statement's keyword) and MySQL's "/*!" (text the server runs) are kept,
// with their literals replaced; a hint whose text cannot be read is a plain
// comment. SQL Server reads no hints from comments.
TEST(ObfuscateTest, CommentsLoseTheirText) {
  struct CommentCase {
    Dialect dialect;
    Mode mode;
    std::string_view in;
    std::string_view want;
  };
  constexpr Mode kKeep = Mode::kObfuscate;
  constexpr Mode kNorm = Mode::kObfuscateAndNormalize;
  const std::vector<CommentCase> cases = {
      {Dialect::kPostgreSQL, kKeep, "SELECT * FROM t WHERE id = 1 /* user=alice */",
       "SELECT * FROM t WHERE id = ? /**/"},
      {Dialect::kPostgreSQL, kKeep,
       "SELECT * FROM t /*controller='index',traceparent='00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01'*/",
       "SELECT * FROM t /**/"},
      {Dialect::kPostgreSQL, kKeep, "SELECT 1 -- password=secret\nFROM t", "SELECT ? --\nFROM t"},
      {Dialect::kPostgreSQL, kKeep, "SELECT /* a /* b 'x' */ c */ 1", "SELECT /**/ ?"},
      {Dialect::kPostgreSQL, kKeep, "SELECT 1 /* it's \"alice\" */, 2", "SELECT ? /**/, ?"},
      {Dialect::kPostgreSQL, kKeep, "SELECT a/* alice */b FROM t--alice", "SELECT a/**/b FROM t--"},
      {Dialect::kPostgreSQL, kKeep, "/*+ SeqScan(t) Rows(t #10) */ SELECT * FROM t WHERE a = 'x'",
       "/*+ SeqScan(t) Rows(t #?) */ SELECT * FROM t WHERE a = ?"},
      {Dialect::kPostgreSQL, kKeep, "/*+ Leading(a /* alice */ b) */ SELECT 1", "/*+ Leading(a /**/ b) */ SELECT ?"},
      // Not where a server reads a hint; a hint that cannot be read.
      {Dialect::kPostgreSQL, kKeep, "SELECT a FROM t /*+ user alice */", "SELECT a FROM t /**/"},
      {Dialect::kPostgreSQL, kKeep, "SELECT /*+ it's alice */ 1", "SELECT /**/ ?"},
      {Dialect::kPostgreSQL, kNorm,
       "/*+ IndexScan(t t_idx) */ SELECT *  FROM t WHERE id IN (1, 2) /* user=alice */ -- x",
       "/*+ IndexScan(t t_idx) */ SELECT * FROM t WHERE id IN (?)"},
      {Dialect::kMySQL, kKeep, "SELECT 1 # user=alice\nFROM dual", "SELECT ? #\nFROM dual"},
      {Dialect::kMySQL, kKeep, "SELECT 5 -- password=secret", "SELECT ? -- "},
      {Dialect::kMySQL, kKeep, "SELECT 5 --\tpassword=secret\n, 6", "SELECT ? --\t\n, ?"},
      {Dialect::kMySQL, kKeep, "SELECT a --/* alice */ b", "SELECT a --/**/ b"},
      {Dialect::kMySQL, kKeep, "SELECT 1 /*db_driver='mysql2',route='/users/42'*/", "SELECT ? /**/"},
      {Dialect::kMySQL, kKeep,
       "SELECT /*+ INDEX(t i) MAX_EXECUTION_TIME(1000) SET_VAR(sort_buffer_size = 16777216) */ * FROM t",
       "SELECT /*+ INDEX(t i) MAX_EXECUTION_TIME(?) SET_VAR(sort_buffer_size = ?) */ * FROM t"},
      {Dialect::kMySQL, kKeep, "/*!40101 SET NAMES 'utf8' */", "/*!40101 SET NAMES ? */"},
      {Dialect::kMySQL, kKeep, "SELECT /*!STRAIGHT_JOIN*/ a FROM t WHERE b = \"alice\"",
       "SELECT /*!STRAIGHT_JOIN*/ a FROM t WHERE b = ?"},
      {Dialect::kMySQL, kNorm, "SELECT  /*+   BKA(t1)   MAX_EXECUTION_TIME(1000) */ a FROM t -- who=alice",
       "SELECT /*+ BKA(t1) MAX_EXECUTION_TIME(?) */ a FROM t"},
      {Dialect::kMySQL, kNorm, "SELECT /*+NO_ICP(t)*/ 1 # alice", "SELECT /*+NO_ICP(t)*/ ?"},
      {Dialect::kMySQL, kNorm, "INSERT /*+ SET_VAR(x = 'alice', y = 2) */ INTO t VALUES (1, 2)",
       "INSERT /*+ SET_VAR(x = ?, y = ?) */ INTO t VALUES (?)"},
      {Dialect::kMSSQL, kKeep, "SELECT /*+ alice */ 1 /* a /* b */ alice */ -- alice", "SELECT /**/ ? /**/ --"},
      {Dialect::kMSSQL, kNorm, "SELECT /*+ alice */ 1 -- alice", "SELECT ?"},
      {Dialect::kGeneric, kKeep, "/*+ NO_INDEX(t) */ SELECT a -- alice", "/*+ NO_INDEX(t) */ SELECT a --"},
      {Dialect::kGeneric, kNorm, "SELECT a /* alice */ FROM t /*+ alice */", "SELECT a FROM t"},
  };
  for (const CommentCase& c : cases) {
    auto got = Obfuscate(c.in, {.dialect = c.dialect, .mode = c.mode});
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(got->find("alice"), std::string::npos) << c.in;
    EXPECT_EQ(got->find("secret"), std::string::npos) << c.in;
  }
}

// An unfinished literal or comment fails the whole text: nothing of it is
// returned, so no part of the literal can leave.
TEST(ObfuscateTest, UnterminatedIsAnError) {
  struct ErrorCase {
    Dialect dialect;
    std::string_view in;
    std::string_view err;
  };
  const std::vector<ErrorCase> cases = {
      {Dialect::kPostgreSQL, "SELECT 'secret", "unterminated string literal at offset 7"},
      {Dialect::kPostgreSQL, "SELECT $tag$ secret $tag", "unterminated string literal at offset 7"},
      {Dialect::kPostgreSQL, "SELECT $a_tag_longer_than_sixteen$ secret $a_tag_longer_than_sixteen",
       "unterminated string literal at offset 7"},
      {Dialect::kPostgreSQL, "SELECT /* a /* b */ 'x'", "unterminated comment at offset 7"},
      {Dialect::kPostgreSQL, "SELECT \"col", "unterminated quoted identifier at offset 7"},
      {Dialect::kMySQL, "SELECT 'a\\'", "unterminated string literal at offset 7"},
      {Dialect::kMySQL, "SELECT \"secret", "unterminated string literal at offset 7"},
      {Dialect::kMySQL, "SELECT `col", "unterminated quoted identifier at offset 7"},
      {Dialect::kMSSQL, "SELECT [col", "unterminated quoted identifier at offset 7"},
      {Dialect::kMSSQL, "SELECT N'secret''", "unterminated string literal at offset 7"},
      {Dialect::kGeneric, "SELECT E'x", "unterminated string literal at offset 7"},
      {Dialect::kGeneric, "x /*", "unterminated comment at offset 2"},
      {Dialect::kMySQL, "SELECT 1 /* user=alice", "unterminated comment at offset 9"},
      {Dialect::kMySQL, "SELECT /*+ INDEX(t i)", "unterminated comment at offset 7"},
  };
  for (const ErrorCase& c : cases) {
    for (const Mode mode : {Mode::kObfuscate, Mode::kObfuscateAndNormalize}) {
      auto got = Obfuscate(c.in, {.dialect = c.dialect, .mode = mode});
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(ObfuscateTest, ParseDialect) {
  EXPECT_EQ(ParseDialect("").value(), Dialect::kGeneric);
  EXPECT_EQ(ParseDialect("postgresql").value(), Dialect::kPostgreSQL);
  EXPECT_EQ(ParseDialect("mysql").value(), Dialect::kMySQL);
  EXPECT_EQ(ParseDialect("mssql").value(), Dialect::kMSSQL);
  auto bad = ParseDialect("oracle");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown SQL dialect \"oracle\"");
}

TEST(ObfuscateTest, FormatCharactersRemovedFirst) {
  // A zero-width space inside a keyword, a soft hyphen, a right-to-left
  // override before a literal and a tag character; the Cf characters go,
  // the other non-ASCII text stays.
  const std::string in = "SEL\u200BECT na\u00ADme, 'é' FROM t WHERE x = \u202E'abc'\U000E0041 AND y = 'ü\u200D'";
  auto got = Obfuscate(in,
                       {.dialect = Dialect::kMSSQL, .mode = Mode::kObfuscateAndNormalize, .remove_format_chars = true});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "SELECT name, ? FROM t WHERE x = ? AND y = ?");
  EXPECT_EQ(RemoveFormatChars("a\uFEFFb\u2066c\u00E9\xFF\xE2\x80"), "abc\u00E9\xFF\xE2\x80");
  // The halves of U+0605 around a U+0605 (and of U+200B around a U+200B)
  // would join into another once the inner one went.
  EXPECT_EQ(RemoveFormatChars("x\xD8\u0605\x85y"), "xy");
  EXPECT_EQ(RemoveFormatChars("x\xE2\x80\u200B\x8B!"), "x!");
  // Without the option the characters are kept.
  EXPECT_EQ(Obfuscate("a\u200Bb", {}).value(), "a\u200Bb");
}

// Statements built from random literals of every class, placeholders,
// identifiers and comments, with the expected output built alongside: every
// literal becomes "?", everything else is written as generated.
TEST(ObfuscateTest, GeneratedStatementsLoseEveryLiteral) {
  std::mt19937 rng(20261228);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto digits = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
  };
  const std::string secret_chars = "abcXYZ 0123'\"\\$-/*#@:?;,()[]`\n\t\u00e9";
  auto secret = [&](bool doubled_quote, bool backslash, char quote) {
    std::string s = "SECRET";
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      const char c = secret_chars[rng() % secret_chars.size()];
      if (c == quote) {
        // Doubled, or escaped with a backslash where the literal allows both.
        s += doubled_quote && (!backslash || rng() % 2 == 0) ? std::string(2, c) : std::string("\\") + c;
      } else if (c == '\\') {
        s += backslash ? "\\\\" : "\\";
      } else {
        s.push_back(c);
      }
    }
    return s;
  };
  struct DialectSpec {
    Dialect dialect;
    std::vector<std::string> placeholders;
    std::vector<std::string> idents;
    bool backslash;
  };
  const std::vector<DialectSpec> dialects = {
      {Dialect::kPostgreSQL, {"$1", "$12", "?", ":name"}, {"col1", "\"Mixed Col\"", "t.c_2", "\"a\"\"b\""}, false},
      {Dialect::kMySQL, {"?", "@v", "@@session.x", ":p1"}, {"col1", "`my col`", "t.c_2", "`a``b`"}, true},
      {Dialect::kMSSQL, {"@P1", "@name", "?", "@@ROWCOUNT"}, {"col1", "[my col]", "#tmp", "[a]]b]"}, false},
      {Dialect::kGeneric, {"?", ":name", "$3", "@p"}, {"col1", "\"q\"", "`b`", "x.y"}, true},
  };
  for (const DialectSpec& d : dialects) {
    for (int round = 0; round < 300; ++round) {
      std::string in = "SELECT ";
      std::string want = "SELECT ";
      const int items = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < items; ++i) {
        if (i > 0) {
          // A comment keeps its markers only.
          const std::string sep = pick({", ", " = ", " + ", " /* note SECRET='x' */ ", " -- note SECRET\n"});
          in += sep;
          if (sep.starts_with(" /*")) {
            want += " /**/ ";
          } else if (sep.starts_with(" --")) {
            want += d.dialect == Dialect::kMySQL ? " -- \n" : " --\n";
          } else {
            want += sep;
          }
        }
        std::string lit;
        switch (rng() % 9) {
          case 0: lit = "'" + secret(true, d.backslash, '\'') + "'"; break;
          case 1: lit = "N'" + secret(true, d.backslash, '\'') + "'"; break;
          case 2: lit = digits(1 + rng() % 9); break;
          case 3:
            lit = digits(1 + rng() % 4) + "." + digits(rng() % 4) + pick({"", "e" + digits(2), "E-" + digits(1)});
            break;
          case 4: lit = "0x" + pick({"DEADBEEF", "0a", "7f3"}); break;
          case 5: lit = pick({"X'0aff'", "B'0101'", "x'00'"}); break;
          case 6:
            if (d.dialect == Dialect::kPostgreSQL) {
              const std::string tag = pick({"$$", "$t$", "$fn_1$"});
              std::string body = secret(true, false, '\0');
              if ((body + tag).find(tag) != body.size()) body = "SECRET";
              lit = tag + body + tag;
            } else if (d.dialect == Dialect::kGeneric) {
              lit = "E'" + secret(true, true, '\'') + "'";
            } else if (d.dialect == Dialect::kMySQL) {
              lit = "\"" + secret(true, true, '"') + "\"";
            } else {
              lit = "N'" + secret(true, false, '\'') + "'";
            }
            break;
          case 7: {
            const std::string p = pick(d.placeholders);
            in += p;
            want += p;
            continue;
          }
          default: {
            const std::string id = pick(d.idents);
            in += id;
            want += id;
            continue;
          }
        }
        in += lit;
        want += "?";
      }
      in += " FROM tbl";
      want += " FROM tbl";
      auto got = Obfuscate(in, {.dialect = d.dialect});
      ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
      EXPECT_EQ(*got, want) << in;
      EXPECT_EQ(got->find("SECRET"), std::string::npos) << in;
    }
  }
}

}  // namespace
}  // namespace quarnel::sqlobfuscate
