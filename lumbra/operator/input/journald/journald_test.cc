/*
 * Tests the journald input in two stages: first the parts that need no child process (argument
 * list, settings checks, program lookup, one JSON line turned into an entry), then whole runs
 * against a started program. A run test builds the input with Make, ties it to a Sink, starts it
 * with a MemoryPersister, polls the sink's count and stops the input before the final comparison.
 * The cursor kept in the persister is the state that links two runs, so handing the same persister
 * to a second input plays a restart. The runs over journal files need systemd's journalctl and
 * systemd-journal-remote on the machine.
 */
#include "lumbra/operator/input/journald/journald.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/input/testutil/net_test.h"

namespace quarnel::input::journald {
namespace {

using helper::testing::MemoryPersister;
using helper::testing::Sink;
using namespace testutil;

using Args = std::vector<std::string>;

// Whole vectors are compared, so the order of the arguments is pinned as well as their presence.
TEST(JournaldInputTest, CommandLine) {
  // With the default start_at of "end", --lines=0 keeps follow mode from printing old entries
  // first. The priority is passed even though nobody set it.
  Config def;
  EXPECT_EQ(def.BuildArgs().value(), (Args{"--utc", "--output=json", "--follow", "--lines=0", "--priority", "info"}));

  Config c;
  c.start_at = "beginning";
  c.units = {"a.service", "b.service"};
  c.dmesg = true;
  c.identifiers = {"id"};
  c.grep = "x.*";
  c.journal_namespace = "ns";
  c.directory = "/var/log/journal";
  // The expected list has no --file argument: once a directory is set, the files are left out.
  c.files = {"ignored.journal"};
  // Terms next to each other must hold together for journalctl, and "+" means "or", so this reads
  // (A=1 and B=2) or C=3. The maps sort their keys, which is why A comes out before B although B
  // was written first.
  c.matches = {{{"B", "2"}, {"A", "1"}}, {{"C", "3"}}};
  c.all = true;
  c.merge = true;
  EXPECT_EQ(c.BuildArgs().value(), (Args{"--utc",
                                         "--output=json",
                                         "--follow",
                                         "--no-tail",
                                         "--unit",
                                         "a.service",
                                         "--unit",
                                         "b.service",
                                         "--identifier",
                                         "id",
                                         "--priority",
                                         "info",
                                         "--grep",
                                         "x.*",
                                         "--dmesg",
                                         "--namespace",
                                         "ns",
                                         "--directory",
                                         "/var/log/journal",
                                         "A=1",
                                         "B=2",
                                         "+",
                                         "C=3",
                                         "--all",
                                         "--merge"}));

  // With no directory set, each file gets a --file of its own, in the order given.
  Config files;
  files.files = {"one", "two"};
  EXPECT_EQ(files.BuildArgs().value(), (Args{"--utc", "--output=json", "--follow", "--lines=0", "--priority", "info",
                                             "--file", "one", "--file", "two"}));

  // Lower-case letters and a digit each get the name refused, and the message quotes the field
  // name, not its value.
  for (const char* bad : {"_pid", "PID1"}) {
    Config m;
    m.matches = {{{bad, "1"}}};
    EXPECT_EQ(m.BuildArgs().error().Message(), fmt::format("'{}' is not a valid Systemd field name", bad));
  }
}

// Each failing row holds a single fault, so the message shows which check fired.
TEST(JournaldInputTest, Validation) {
  struct Case {
    std::string start_at, root, path, want;
  };
  // The row for a root that is not a directory needs /etc/hostname to exist as a plain file. The
  // last row is valid, and its empty text stands for "no error".
  const Case cases[] = {
      {"middle", "", "journalctl", "invalid value 'middle' for parameter 'start_at'"},
      {"end", "/", "journalctl", "'journalctl_path' must be an absolute path when 'root_path' is set"},
      {"end", "relative", "/usr/bin/journalctl", "'root_path' must be an absolute path"},
      {"end", "/no/such/root", "/usr/bin/journalctl",
       "cannot access root_path \"/no/such/root\": stat /no/such/root: No such file or directory"},
      {"end", "/etc/hostname", "/usr/bin/journalctl", "root_path \"/etc/hostname\" is not a directory"},
      {"end", "", "  ", "'journalctl_path' must be non-whitespace"},
      {"end", "/", "/usr/bin/journalctl", ""},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.start_at = c.start_at;
    cfg.root_path = c.root;
    cfg.journalctl_path = c.path;
    EXPECT_EQ(cfg.Validate().Message(), c.want) << c.root << " " << c.path;
  }
}

// The lookup must hit or miss because of the kind of PATH entry, so the test first makes sure that
// the program can be found through the relative one.
TEST(JournaldInputTest, LookPathNeverUsesRelativeEntries) {
  const fstest::TempDir tmp("journald-path");
  const std::filesystem::path dir = tmp.Path();
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "jctl") << "#!/bin/sh\n";
  ::chmod((bin / "jctl").c_str(), 0755);
  auto cwd = std::filesystem::current_path();
  // From here "bin" really leads to the script. Without this step the refusals below would pass
  // merely because nothing was there.
  std::filesystem::current_path(dir);
  EXPECT_FALSE(LookPath("jctl", "bin").ok());  // found only through a relative entry
  // The empty entry, which a shell reads as the current directory, and "." count as relative too.
  EXPECT_FALSE(LookPath("jctl", ":bin:.").ok());
  // A relative entry is passed over without ending the search, so the absolute one behind it still
  // matches.
  EXPECT_EQ(LookPath("jctl", "bin:" + bin.string()).value(), (bin / "jctl").string());
  EXPECT_EQ(LookPath("./jctl", "").value(), "./jctl");  // a path is used as given
  // The working directory belongs to the whole process, so later tests would run in a removed
  // directory without this. The checks above use EXPECT so that a failed one still gets here.
  std::filesystem::current_path(cwd);
}

// Takes the settings by value, so a test can build a second input from the same Config. The output
// id "out" is the one the tests give their Sink, which lets SetOutputs match the two.
std::shared_ptr<Input> Make(Config cfg) {
  cfg.input.output = {"out"};
  auto built = cfg.Build({});
  EXPECT_TRUE(built.ok()) << built.error().Message();
  return std::static_pointer_cast<Input>(built.value());
}

// The input is not started here: ParseJournalEntry is const and works from the settings that Build
// stored.
TEST(JournaldInputTest, ParsingAndFieldMapping) {
  Config cfg;
  cfg.convert_to_semantic_conventions = true;
  cfg.include_log_record_original = true;
  auto in = Make(cfg);
  // The raw string ends with a space after the closing brace, so white space behind the object
  // must not spoil the parse.
  auto got = in->ParseJournalEntry(
      R"({"__CURSOR":"c1","__REALTIME_TIMESTAMP":"1700000000000001","MESSAGE":"hi","PRIORITY":"3","_PID":"42",)"
      R"("_EXE":"/usr/sbin/crond","CODE_LINE":"x","SYSLOG_PID":"7","_HOSTNAME":"h"} )");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto& [e, cursor] = got.value();
  EXPECT_EQ(cursor, "c1");
  // With semantic conventions on, the message itself is the body. With them off the body is the
  // map of fields, as the tests further down read it.
  EXPECT_EQ(e->body, entry::Value("hi"));
  EXPECT_EQ(e->severity, entry::Severity::Error);
  EXPECT_EQ(e->severity_text, "err");
  // The journal counts microseconds and the entry nanoseconds, so the value is multiplied by 1000.
  // The odd final 1 would be the first thing lost if the number were rounded on the way.
  EXPECT_EQ(e->timestamp.time_since_epoch().count(), 1700000000000001000);
  const entry::Map& a = *e->Attributes();
  EXPECT_EQ(*a.Find("syslog.pid"), entry::Value(int64_t{7}));
  // A field with a numeric target that does not parse is kept as text under "journald." plus its
  // own name instead of being dropped.
  EXPECT_EQ(*a.Find("journald.CODE_LINE"), entry::Value("x"));  // not a number
  EXPECT_EQ(*a.Find("journald.__CURSOR"), entry::Value("c1"));
  // PRIORITY was used up by the severity, so it must show up neither under its plain name nor
  // under the prefixed one.
  EXPECT_EQ(a.Find("PRIORITY"), nullptr);
  EXPECT_EQ(a.Find("journald.PRIORITY"), nullptr);
  // The closing quote after crond occurs in the raw JSON but not in the extracted name, so this
  // match proves that the line was stored as it came.
  EXPECT_NE(a.Find("log.record.original")->AsString()->find("crond\""), std::string::npos);
  const entry::Map& r = *e->Resource();
  // Fields that describe the sending process and host go to the resource, while SYSLOG_PID above
  // went to the attributes. Both ids become integers.
  EXPECT_EQ(*r.Find("process.pid"), entry::Value(int64_t{42}));
  EXPECT_EQ(*r.Find("process.executable.name"), entry::Value("crond"));
  EXPECT_EQ(*r.Find("host.name"), entry::Value("h"));

  // Odd values do not fail the entry. A _PID that is no number falls back to a prefixed attribute,
  // a path of slashes has the base name "/", and a PRIORITY given as a JSON number leaves the
  // severity at its default.
  auto odd = in->ParseJournalEntry(
      R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":"1","_PID":"abc","_EXE":"///","PRIORITY":9})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(*odd.value().first->Attributes()->Find("journald._PID"), entry::Value("abc"));
  EXPECT_EQ(*odd.value().first->Resource()->Find("process.executable.name"), entry::Value("/"));
  EXPECT_EQ(odd.value().first->severity, entry::Severity::Default);

  struct Bad {
    std::string line, want;
  };
  // An entry cannot do without its cursor and its timestamp: each must be present and a string,
  // and the timestamp must be a number to its last character, so "1x" fails.
  const Bad bad[] = {
      {R"({"__REALTIME_TIMESTAMP":"1"})", "journald body missing __CURSOR field"},
      {R"({"__CURSOR":"c"})", "journald body missing __REALTIME_TIMESTAMP field"},
      {R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":1})", "journald field for timestamp is not a string"},
      {R"({"__CURSOR":1,"__REALTIME_TIMESTAMP":"1"})", "journald field for cursor is not a string"},
      {R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":"1x"})",
       "parse timestamp: strconv.ParseInt: parsing \"1x\": invalid syntax"},
  };
  for (const Bad& b : bad) EXPECT_EQ(in->ParseJournalEntry(b.line).error().Message(), b.want) << b.line;
  EXPECT_FALSE(in->ParseJournalEntry("not json").ok());
}

// journalctl writes a MESSAGE that is not plain printable text as an array of byte values. The
// setting decides whether that array is joined into a string or kept as a list.
TEST(JournaldInputTest, MessageBytes) {
  // 104 and 105 are "h" and "i", the string "x" is skipped because it is not a number, and the
  // last element adds another "i".
  const std::string line = R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":"1","MESSAGE":[104,105,"x",361]})";
  for (bool convert : {false, true}) {
    Config cfg;
    cfg.convert_message_bytes = convert;
    auto got = Make(cfg)->ParseJournalEntry(line);
    ASSERT_TRUE(got.ok());
    // Semantic conventions are off here, so the message is looked up inside the body map.
    const entry::Value* msg = got.value().first->body.AsMap()->Find("MESSAGE");
    if (convert) {
      EXPECT_EQ(*msg, entry::Value("hii"));  // 361 keeps its low 8 bits: 105
    } else {
      EXPECT_NE(msg->If<entry::List>(), nullptr);
    }
  }
}

// Journal files made by systemd-journal-remote from the export format.
void WriteJournal(const std::filesystem::path& file, const std::vector<std::string>& messages, int64_t first_us) {
  std::string exported;
  int64_t t = first_us;
  for (const auto& m : messages) {
    // In the export format each line is one field and a blank line ends the entry. Priority 6 is
    // info, which just passes the input's default --priority filter.
    exported += fmt::format(
        "__REALTIME_TIMESTAMP={}\n__MONOTONIC_TIMESTAMP={}\n_BOOT_ID=0123456789abcdef0123456789abcdef\n"
        "MESSAGE={}\nPRIORITY=6\n\n",
        t, t, m);
    // Entries lie one second apart, which gives them a clear order.
    t += 1000000;
  }
  auto src = file.string() + ".export";
  std::ofstream(src) << exported;
  // A failed ASSERT ends this helper but not the calling test, which then goes on with a journal
  // that is missing or incomplete.
  ASSERT_EQ(Shell("/lib/systemd/systemd-journal-remote -o " + file.string() + " " + src + " 2>/dev/null"), 0);
  std::filesystem::remove(src);
}

TEST(JournaldInputTest, RealJournalctlAndCursorResume) {
  const fstest::TempDir tmp("journald-files");
  const std::filesystem::path dir = tmp.Path();
  WriteJournal(dir / "a.journal", {"one", "two"}, 1700000000000000);
  Config cfg;
  cfg.directory = dir.string();
  cfg.start_at = "beginning";
  MemoryPersister persister;

  auto first = Make(cfg);
  auto sink = Sink::Make("out");
  ASSERT_TRUE(first->SetOutputs({sink}).ok());
  ASSERT_TRUE(first->Start(&persister).ok());
  ASSERT_TRUE(Eventually([&] { return Count(*sink) == 2; }));
  ASSERT_TRUE(first->Stop().ok());
  {
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(*sink->received[0]->body.AsMap()->Find("MESSAGE"), entry::Value("one"));
    const entry::Value* cursor = sink->received[1]->body.AsMap()->Find("__CURSOR");
    // The stored cursor must belong to the last entry handed over, not the first. Stop has waited
    // for the run task, so nothing writes to the persister any more.
    EXPECT_EQ(persister.data[std::string(kCursorKey)], *cursor->AsString());
  }

  // New entries in another file; a restart resumes after the stored cursor.
  WriteJournal(dir / "b.journal", {"three"}, 1700000100000000);
  // The settings still say "beginning", so "one" and "two" would come again if the stored cursor
  // did not take precedence over start_at.
  auto second = Make(cfg);
  auto sink2 = Sink::Make("out");
  ASSERT_TRUE(second->SetOutputs({sink2}).ok());
  ASSERT_TRUE(second->Start(&persister).ok());
  // Waiting for "at least one" keeps a repeated entry from turning into a timeout. The exact count
  // is checked after the pause.
  ASSERT_TRUE(Eventually([&] { return Count(*sink2) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrongly repeated entry
  ASSERT_TRUE(second->Stop().ok());
  std::lock_guard lock(sink2->mu);
  ASSERT_EQ(sink2->received.size(), 1u);
  EXPECT_EQ(*sink2->received[0]->body.AsMap()->Find("MESSAGE"), entry::Value("three"));
}

// Entries the pipeline did not take (a stop ended its wait for room) leave
// the cursor where it was: the next start reads them again.
TEST(JournaldInputTest, EntriesNotTakenAreReadAgainAfterARestart) {
  const fstest::TempDir tmp("journald-files");
  const std::filesystem::path dir = tmp.Path();
  WriteJournal(dir / "a.journal", {"one", "two"}, 1700000000000000);
  Config cfg;
  cfg.directory = dir.string();
  cfg.start_at = "beginning";
  MemoryPersister persister;

  auto first = Make(cfg);
  auto refusing = Sink::Make("out");
  // Set before Start, while no other thread uses the sink. Refused entries still count as
  // received, which is what the wait below relies on.
  refusing->fail = lumbraerrors::ErrNotTaken();
  ASSERT_TRUE(first->SetOutputs({refusing}).ok());
  ASSERT_TRUE(first->Start(&persister).ok());
  ASSERT_TRUE(Eventually([&] { return Count(*refusing) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrongly saved cursor
  ASSERT_TRUE(first->Stop().ok());
  EXPECT_EQ(persister.data[std::string(kCursorKey)], "");

  auto second = Make(cfg);
  auto sink = Sink::Make("out");
  ASSERT_TRUE(second->SetOutputs({sink}).ok());
  ASSERT_TRUE(second->Start(&persister).ok());
  ASSERT_TRUE(Eventually([&] { return Count(*sink) == 2; }));
  ASSERT_TRUE(second->Stop().ok());
  std::lock_guard lock(sink->mu);
  // Starting again at "one" shows that the refused entry was not passed over.
  EXPECT_EQ(*sink->received[0]->body.AsMap()->Find("MESSAGE"), entry::Value("one"));
  const entry::Value* cursor = sink->received[1]->body.AsMap()->Find("__CURSOR");
  EXPECT_EQ(persister.data[std::string(kCursorKey)], *cursor->AsString());
}

// Entries the pipeline refused for now (the memory limiter: NotTakenFor) are
// let go of: journalctl is ended, and once the wait passed it is started
// again after the saved cursor, so the entries come again while the input
// runs, once each, and the cursor passes them only then.
TEST(JournaldInputTest, EntriesRefusedForNowAreReadAgainAfterTheWait) {
  const fstest::TempDir tmp("journald-files");
  const std::filesystem::path dir = tmp.Path();
  WriteJournal(dir / "a.journal", {"one", "two"}, 1700000000000000);
  Config cfg;
  cfg.directory = dir.string();
  cfg.start_at = "beginning";
  MemoryPersister persister;

  auto input = Make(cfg);
  auto sink = Sink::Make("out");
  // The 500 ms are the time the input must wait before it reads again, and also the time this test
  // has to clear the failure.
  sink->fail = lumbraerrors::NotTakenFor(std::chrono::milliseconds(500), Error::New("no memory"));
  ASSERT_TRUE(input->SetOutputs({sink}).ok());
  ASSERT_TRUE(input->Start(&persister).ok());
  ASSERT_TRUE(Eventually([&] { return Count(*sink) >= 1; }));
  {
    // The input is running, so the failure is changed under the sink's lock.
    std::lock_guard lock(sink->mu);
    sink->fail = Error();
  }
  EXPECT_EQ(persister.data[std::string(kCursorKey)], "");
  ASSERT_TRUE(Eventually([&] { return Count(*sink) >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrongly repeated entry
  ASSERT_TRUE(input->Stop().ok());
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->received.size(), 4u);  // refused, then read again
  // Indexes 0 and 1 hold the refused pass. Indexes 2 and 3 are the same two entries in the same
  // order, read by the second journalctl.
  EXPECT_EQ(*sink->received[2]->body.AsMap()->Find("MESSAGE"), entry::Value("one"));
  EXPECT_EQ(*sink->received[3]->body.AsMap()->Find("MESSAGE"), entry::Value("two"));
  const entry::Value* cursor = sink->received[3]->body.AsMap()->Find("__CURSOR");
  EXPECT_EQ(persister.data[std::string(kCursorKey)], *cursor->AsString());
}

// The agent ignores SIGPIPE; the journalctl it starts must not inherit
// that (a program that expects to end on a closed pipe would go on writing).
// The stand-in reports the ignored-signal mask it was started with.
TEST(JournaldInputTest, JournalctlStartsWithSigpipeAtItsDefault) {
  const fstest::TempDir tmp("journald-sigpipe");
  const std::filesystem::path program = std::filesystem::path(tmp.Path()) / "journalctl";
  // The script reads its own /proc status and sends the mask as the message of one valid entry.
  // Its exec turns the shell itself into the sleep, so the pid the input kills is the process that
  // holds the pipe open.
  std::ofstream(program) << "#!/bin/sh\n"
                            "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                            "echo '{\"__CURSOR\":\"c1\",\"__REALTIME_TIMESTAMP\":\"1\",\"MESSAGE\":\"'$mask'\"}'\n"
                            "exec sleep 30\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across fork and exec, so without a reset in the child the
  // script would report it.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  Config cfg;
  cfg.journalctl_path = program.string();
  auto in = Make(cfg);
  auto sink = Sink::Make("out");
  ASSERT_TRUE(in->SetOutputs({sink}).ok());
  MemoryPersister persister;
  ASSERT_TRUE(in->Start(&persister).ok());
  // The outcome is kept instead of asserted on the spot, so that the input is stopped and the old
  // signal action restored even if no entry came.
  const bool got = Eventually([&] { return Count(*sink) == 1; });
  EXPECT_TRUE(in->Stop().ok());
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(got);
  std::lock_guard lock(sink->mu);
  const std::string* mask = sink->received[0]->body.AsMap()->Find("MESSAGE")->AsString();
  ASSERT_NE(mask, nullptr);
  // Linux prints the mask as 16 hex digits, which makes 64 bits, one for each signal.
  ASSERT_EQ(mask->size(), 16u) << *mask;
  const unsigned long long ignored = std::stoull(*mask, nullptr, 16);
  // Signal n has bit n - 1. SIGPIPE is 13 on common Linux platforms, so the bit tested is 1 << 12,
  // or 0x1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "journalctl started with SIGPIPE ignored: " << *mask;
}

TEST(JournaldInputTest, MissingProgramFailsStart) {
  Config cfg;
  // The path contains a "/", so there is no search on PATH. Building succeeds, and the missing
  // program shows up when Start tries to run it.
  cfg.journalctl_path = "/nonexistent/journalctl";
  auto in = Make(cfg);
  Error err = in->Start(nullptr);
  EXPECT_EQ(
      err.Message(),
      "journalctl command failed: start journalctl: fork/exec /nonexistent/journalctl: No such file or directory");
  // Stop must also work, and report no error, after a failed Start.
  EXPECT_TRUE(in->Stop().ok());
}

}  // namespace
}  // namespace quarnel::input::journald
