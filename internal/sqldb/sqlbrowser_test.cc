/*
 * Checks the SQL Browser client at two levels. The table test hands ready-made answers to
 * ParseBrowserAnswer, with no network. The look-up tests run LookUpInstancePort against a
 * SqlBrowserFake on the local host, whose port is passed in place of the default one. Each of them
 * sets up one condition (a good reply, a lost request, silence, a malformed reply) and checks
 * which end the wait comes to. The browser's own port is compared with 0 before each look-up, as
 * the look-up is pointless without a running fake.
 */
#include "internal/sqldb/sqlbrowser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/testservers/sqlbrowser.h"

namespace quarnel::sqldb::detail {
namespace {

using namespace std::chrono_literals;

using testservers::SqlBrowserAnswer;
using testservers::SqlBrowserFake;

TEST(SqlBrowserAnswerTest, PortOfTheNamedInstance) {
  // Both instances sit on one host and differ in name and port, so a parser that takes the first
  // tcp entry it meets gives 1433 for sqlexpress instead of 49722.
  const std::string two =
      "ServerName;DB1;InstanceName;MSSQLSERVER;IsClustered;No;Version;16.0.1000.6;tcp;1433;;"
      "ServerName;DB1;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0.1000.6;tcp;49722;;";
  // The error text is a fragment, searched for in the message, so that wording around it can
  // change without breaking the case.
  struct Case {
    const char* name;
    std::string answer;
    std::string instance;
    int port;           // 0: an error
    const char* error;  // part of it
  } cases[] = {
      {"second of two, name in other case", SqlBrowserAnswer(two), "sqlexpress", 49722, ""},
      {"first of two", SqlBrowserAnswer(two), "MSSQLSERVER", 1433, ""},
      {"pipes before tcp",
       SqlBrowserAnswer("ServerName;H;InstanceName;A;IsClustered;No;Version;1;np;\\\\H\\pipe\\x;tcp;1500;;"), "A", 1500,
       ""},
      {"instance missing", SqlBrowserAnswer(two), "OTHER", 0, "does not know instance OTHER"},
      {"no tcp for it", SqlBrowserAnswer("ServerName;H;InstanceName;A;IsClustered;No;Version;1;np;\\\\H\\pipe\\x;;"),
       "A", 0, "no TCP port"},
      {"tcp of another instance only",
       SqlBrowserAnswer("ServerName;H;InstanceName;B;tcp;1600;;ServerName;H;InstanceName;A;;"), "A", 0, "no TCP port"},
      {"port not a number", SqlBrowserAnswer("InstanceName;A;tcp;14x;;"), "A", 0, "TCP port \"14x\""},
      {"port out of range", SqlBrowserAnswer("InstanceName;A;tcp;70000;;"), "A", 0, "TCP port \"70000\""},
      {"length says more", SqlBrowserAnswer("InstanceName;A;tcp;1;;") + "junk", "A", 0, "says it holds"},
      {"not an answer", std::string("\x04") + "SQLEXPRESS", "SQLEXPRESS", 0, "not an SQL Browser answer"},
      {"too short", std::string("\x05\x01"), "A", 0, "not an SQL Browser answer"},
      {"cut after a name", SqlBrowserAnswer("InstanceName;A;tcp"), "A", 0, "no TCP port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBrowserAnswer(c.answer, c.instance);
    if (c.port != 0) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.port);
    } else {
      // The streamed value is evaluated only when the assertion fails, so *got is read only if
      // there is a port after all.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
}

TEST(SqlBrowserLookUpTest, AsksForTheInstanceAndTakesItsPort) {
  SqlBrowserFake browser(
      {.reply = SqlBrowserAnswer("ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;tcp;41433;;")});
  ASSERT_NE(browser.Port(), 0);
  auto got = LookUpInstancePort(Context::Background(), "127.0.0.1", "SQLEXPRESS", 5s, browser.Port());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, 41433);
  // The request on the wire is the byte 0x04, the instance name and a closing zero byte. The zero
  // is appended as a char because a string literal would end the std::string before it.
  EXPECT_EQ(browser.LastRequest(), std::string("\x04SQLEXPRESS") + '\0');
}

TEST(SqlBrowserLookUpTest, ALostRequestIsSentAgain) {
  // The fake drops the first request, so the port can only come from a repeat. The 10 s leave
  // ample room for the one-second resend interval.
  SqlBrowserFake browser({.reply = SqlBrowserAnswer("InstanceName;A;tcp;1500;;"), .ignore = 1});
  ASSERT_NE(browser.Port(), 0);
  auto got = LookUpInstancePort(Context::Background(), "localhost", "A", 10s, browser.Port());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, 1500);
  // At least two and not exactly two: on a slow machine another request may go out before the
  // reply is read.
  EXPECT_GE(browser.Requests(), 2);
}

TEST(SqlBrowserLookUpTest, ASilentBrowserEndsWithTheContextOrTheTimeout) {
  SqlBrowserFake browser({});
  ASSERT_NE(browser.Port(), 0);
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Cancels from a second thread while the look-up is blocked in its wait on the main one.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(300ms);
      c();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = LookUpInstancePort(ctx, "127.0.0.1", "A", 60s, browser.Port());
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(got.ok());
    // 10 s lies far above the 300 ms of the cancellation and far below the 60 s timeout, so
    // passing means that the context ended the wait.
    EXPECT_LT(took, 10s);
  }
  // Here the context never ends, so the 1500 ms timeout must end the wait, with an error that
  // names the instance.
  auto got = LookUpInstancePort(Context::Background(), "127.0.0.1", "A", 1500ms, browser.Port());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("did not answer for instance A"), std::string::npos) << got.error().Message();
}

TEST(SqlBrowserLookUpTest, GarbageThenNothingNamesTheFault) {
  // The same unusable reply meets every request. The look-up runs into its timeout, yet must
  // report what was wrong with the answer and not that none came.
  SqlBrowserFake browser({.reply = "garbage"});
  ASSERT_NE(browser.Port(), 0);
  auto got = LookUpInstancePort(Context::Background(), "127.0.0.1", "A", 1500ms, browser.Port());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("not an SQL Browser answer"), std::string::npos) << got.error().Message();
}

// A malformed answer is named when the context's deadline ends the wait
// (a scrape's, shorter than the lookup's own time-out), not only the
// deadline; a cancelled context still ends it with its own error.
TEST(SqlBrowserLookUpTest, AMalformedAnswerIsNamedAtTheDeadline) {
  SqlBrowserFake browser({.reply = SqlBrowserAnswer("InstanceName;A;tcp;14x;;")});
  ASSERT_NE(browser.Port(), 0);
  // 500 ms against a timeout of 30 s: the context's deadline is what ends this wait.
  auto [ctx, cancel] = Context::Background().WithTimeout(500ms);
  auto got = LookUpInstancePort(ctx, "127.0.0.1", "A", 30s, browser.Port());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), NoValidPort()));
  // The whole message is compared, since it is built in layers: host, instance, the NoValidPort()
  // text, then the parser's finding.
  EXPECT_EQ(got.error().Message(),
            "SQL Browser at 127.0.0.1: answer for A has no valid TCP port: SQL Browser gives instance A the TCP port "
            "\"14x\"");
  // The same browser keeps giving malformed answers, but now the context is cancelled instead of
  // running out, and that error must win over the parser's.
  auto [stopped, stop] = Context::Background().WithCancel();
  std::thread stopper([s = stop] {
    std::this_thread::sleep_for(300ms);
    s();
  });
  auto cancelled = LookUpInstancePort(stopped, "127.0.0.1", "A", 30s, browser.Port());
  stopper.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), Context::Canceled())) << cancelled.error().Message();
}

TEST(SqlBrowserLookUpTest, AnInstanceNameOfMoreThan32BytesIsRefused) {
  // 33 bytes is the shortest name beyond the bound of 32. No fake is started for this case.
  auto got = LookUpInstancePort(Context::Background(), "127.0.0.1", std::string(33, 'x'), 1s, 9);
  ASSERT_FALSE(got.ok());
}

}  // namespace
}  // namespace quarnel::sqldb::detail
