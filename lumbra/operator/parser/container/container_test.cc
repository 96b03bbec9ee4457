/*
 * Each test builds a container parser from a few lines of YAML through a Rig, feeds it log lines
 * and compares what reaches the rig's sink, along with the errors returned. Docker lines are in
 * the sink by the time Process returns, so those tests read it at once. CRI lines pass through the
 * internal recombine operator and emitter and arrive on another task, so those tests wait for a
 * number of entries first. Pieces still held for an unfinished line come out on Stop, which is why
 * some tests count the sink again after it. DetectFormat and ParseLogPath are also checked
 * directly, without a rig.
 */
#include "lumbra/operator/parser/container/container.h"

#include <thread>

#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/emitter.h"
#include "lumbra/operator/transformer/recombine/recombine.h"
#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::parser::container {
namespace {

using transformer::testing::Rig;

// Directory name is namespace, pod name and pod UID joined by underscores, then comes the
// container's directory, then the restart count as file name. The expected resource attributes in
// the tests below are cut from this string, so a change here has to be repeated in them.
constexpr const char* kPodPath =
    "/var/log/pods/kube-system_coredns-7db6d8ff4d-abcde_0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9/coredns/2.log";

class ContainerTest : public ::testing::Test {
 protected:
  // The parser creates a recombine operator inside itself, so that type is registered next to the
  // parser's own before the first Rig is built.
  static void SetUpTestSuite() {
    Register();
    transformer::recombine::Register();
  }
};

// An empty path leaves log.file.path off the entry altogether. Tests doing so either switch
// add_metadata_from_filepath off or expect the error about the missing attribute.
entry::EntryPtr Line(std::string text, std::string path = kPodPath) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(text);
  if (!path.empty()) e->AddAttribute("log.file.path", path);
  return e;
}

// Waits (up to 10 s) until the sink holds n entries; CRI lines come back
// through the internal emitter's own task.
void WaitFor(Rig& r, size_t n) {
  // Running out of rounds (1000 of 10 ms) is not reported here: the function just returns, and the
  // size assertion that follows in the caller fails. It also returns when more than n entries are
  // there, so callers compare the exact size themselves.
  for (int i = 0; i < 1000; ++i) {
    {
      // The lock ends with this inner block, before the sleep, so the task delivering entries can
      // take the mutex between two checks.
      std::lock_guard lock(r.sink->mu);
      if (r.sink->received.size() >= n) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The raw tick count is compared with nanoseconds since the Unix epoch, so this holds only while
// the entry's timestamp type ticks in nanoseconds.
int64_t UnixNanos(const entry::Entry& e) { return e.timestamp.time_since_epoch().count(); }

// What separates the two CRI formats is the zone on the time: "Z" or an offset such as +02:00
// means containerd, none means crio. The failing cases show the order of the checks: text without
// a space fails on the timestamp, while a stream that is neither stdout nor stderr, or has no
// space after it, fails on the stream.
TEST_F(ContainerTest, DetectFormat) {
  struct Case {
    entry::Value v;
    std::string want;  // a format, or the error text
  } cases[] = {
      {"2024-01-02T03:04:05.123456789Z stdout F hello", "containerd"},
      {"2024-01-02T03:04:05.1+02:00 stderr P x", "containerd"},
      {"2024-01-02T03:04:05.1-07:30 stdout F x", "containerd"},
      {"2024-01-02T03:04:05.123 stdout F x", "crio"},
      {"{\"log\":\"x\"}", "docker"},
      {"2024-01-02T03:04:05Z stdout", "could not split stream from log to detect format"},
      {"2024-01-02T03:04:05Z stdin F x", "could not split stream from log to detect format"},
      {"nospace", "could not split timestamp from log to detect format"},
      {"", "could not split timestamp from log to detect format"},
      {entry::Map{{"a", 1}}, "type 'map[string]interface {}' cannot be parsed as container logs"},
  };
  // Success and failure are folded into one string, so a case that wrongly succeeds shows the
  // detected format in the failure output instead of the wanted error text.
  for (const auto& c : cases) {
    auto got = DetectFormat(&c.v);
    EXPECT_EQ(got.ok() ? std::string(got.value()) : got.error().Message(), c.want);
  }
  // A null pointer gets an error of its own, different from that of the empty string above, which
  // is a valid value without a timestamp.
  EXPECT_EQ(DetectFormat(nullptr).error().Message(), "entry cannot be parsed as container logs");
  // In turn: a bare zone with no time before it (twice), a space inside, a "Z" before the end, an
  // offset without its colon, and an offset with a letter among its digits.
  for (const char* ts :
       {"Z", "+02:00", "2024 01Z", "2024Z01Z", "2024-01-02T03:04:05+0200", "2024-01-02T03:04:05+a2:00"}) {
    EXPECT_FALSE(IsContainerdTimestamp(ts)) << ts;
  }
}

TEST_F(ContainerTest, LogPaths) {
  auto got = ParseLogPath(kPodPath);
  ASSERT_TRUE(got.ok());
  // Rig::Show prints entries, so the attributes are put on an otherwise empty one, hence
  // body=null. The restart count is the string "2", not a number.
  EXPECT_EQ(Rig::Show(*[&] {
              auto e = entry::New();
              e->resource = got.value();
              return e;
            }()),
            R"(body=null resource={"k8s.container.name":"coredns","k8s.container.restart_count":"2",)"
            R"("k8s.namespace.name":"kube-system","k8s.pod.name":"coredns-7db6d8ff4d-abcde",)"
            R"("k8s.pod.uid":"0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9"})");
  const std::string dir = "/var/log/pods/kube-system_coredns-7db6d8ff4d-abcde_0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9/";
  // A rotated file keeps its meaning: the suffix is a dot, eight digits, a dash and six digits.
  // The next line shows that backslash paths are read too.
  EXPECT_TRUE(ParseLogPath(dir + "coredns/2.log.20240101-120000").ok());
  EXPECT_TRUE(ParseLogPath("C:\\pods\\ns_pod_abc\\c\\0.log").ok());
  // Each path breaks one part of the pattern: a .gz ending, an underscore or dot in the container
  // name, a restart count that is not digits or is empty, upper-case hex in the UID, a missing
  // namespace, nothing before the namespace. The last has 14 digits like a valid suffix, but split
  // 7 and 7 instead of 8 and 6.
  for (std::string bad :
       {dir + "coredns/2.log.gz", dir + "core_dns/2.log", dir + "core.dns/2.log", dir + "coredns/x.log",
        dir + "coredns/.log", std::string("/var/log/pods/kube-system_coredns_0F1E/coredns/2.log"),
        std::string("/var/log/pods/coredns_0f1e/coredns/2.log"), std::string("ns_pod_0f1e/c/2.log"),
        dir + "coredns/2.log.2024010-1200000"}) {
    EXPECT_EQ(ParseLogPath(bad).error().Message(), "failed to detect a valid log path") << bad;
  }
}

TEST_F(ContainerTest, ContainerdLine) {
  Rig r("type: container\nadd_metadata_from_filepath: false");
  ASSERT_FALSE(r.build) << r.build.Message();
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:05.123456789Z stdout F hello world", "")));
  WaitFor(r, 1);
  ASSERT_EQ(r.sink->received.size(), 1u);
  const entry::Entry& e = *r.sink->received[0];
  EXPECT_EQ(Rig::Show(e), R"(body="hello world" attributes={"log.iostream":"stdout","logtag":"F"})");
  // 2024-01-02T03:04:05 UTC is 1704164645 s; the nine fraction digits follow unrounded.
  EXPECT_EQ(UnixNanos(e), 1704164645123456789);
  EXPECT_FALSE(r.op->Stop());

  Rig offset("type: container\nadd_metadata_from_filepath: false");
  ASSERT_FALSE(offset.build);
  EXPECT_FALSE(offset.op->Process(Context::Background(), Line("2024-01-02T03:04:05+02:00 stderr F hi", "")));
  WaitFor(offset, 1);
  ASSERT_EQ(offset.sink->received.size(), 1u);
  // 03:04:05+02:00 is 01:04:05 UTC, so the value is 7200 s below the one above: 1704164645 - 7200
  // = 1704157445.
  EXPECT_EQ(UnixNanos(*offset.sink->received[0]), 1704157445000000000);
  EXPECT_FALSE(offset.op->Stop());

  // Without a zone the line reads as CRI-O, whose time then fails.
  Rig nozone("type: container\nadd_metadata_from_filepath: false");
  ASSERT_FALSE(nozone.build);
  Error err = nozone.op->Process(Context::Background(), Line("2024-01-02T03:04:05 stdout F hi", ""));
  EXPECT_TRUE(err.Message().starts_with("failed to handle attribute mappings: failed to parse time: "))
      << err.Message();
  ASSERT_EQ(nozone.sink->received.size(), 1u);  // sent on at once, not recombined
  EXPECT_FALSE(nozone.op->Stop());
}

TEST_F(ContainerTest, DockerLine) {
  Rig r("type: container");
  ASSERT_FALSE(r.build);
  // "log", "stream" and "time" are moved out of the attributes into body, log.iostream and
  // timestamp, while an unknown key such as "extra" stays an attribute. The line feed ending "log"
  // is kept in the body.
  EXPECT_FALSE(
      r.op->Process(Context::Background(),
                    Line(R"({"log":"hello\n","stream":"stderr","time":"2024-01-02T03:04:05.123456789Z","extra":1})")));
  ASSERT_EQ(r.sink->received.size(), 1u);
  EXPECT_EQ(Rig::Show(*r.sink->received[0]),
            R"(body="hello\n" attributes={"extra":1,"log.file.path":")" + std::string(kPodPath) +
                R"(","log.iostream":"stderr"} resource={"k8s.container.name":"coredns",)"
                R"("k8s.container.restart_count":"2","k8s.namespace.name":"kube-system",)"
                R"("k8s.pod.name":"coredns-7db6d8ff4d-abcde","k8s.pod.uid":"0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9"})");
  EXPECT_EQ(UnixNanos(*r.sink->received[0]), 1704164645123456789);

  // The opening brace alone is enough to choose docker, so broken JSON fails in the JSON step and
  // not in detection. The error is returned and the entry is still passed on.
  Error bad = r.op->Process(Context::Background(), Line("{not json"));
  EXPECT_TRUE(bad.Message().starts_with("failed to process the docker log: ")) << bad.Message();
  EXPECT_EQ(r.sink->received.size(), 2u);  // sent on unchanged
  EXPECT_EQ(*r.sink->received[1]->body.AsString(), "{not json");
}

TEST_F(ContainerTest, PartialLinesAreJoined) {
  for (const char* format : {"containerd", "crio", ""}) {
    Rig r(std::string("type: container\nformat: '") + format + "'");
    // The quotes make the empty format an empty string in YAML; a bare `format: ` would be null.
    ASSERT_FALSE(r.build) << r.build.Message();
    // Two files interleaved: each file's pieces are joined on their own.
    const std::string other = "/var/log/pods/default_web-1_11111111-2222-3333-4444-555555555555/nginx/0.log";
    EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:05.000000001Z stdout P one ")));
    EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:06Z stdout P other ", other)));
    // A piece with no text after its tag is legal and adds nothing. Pieces are joined without a
    // separator: "one " + "" + "two" + " three". In the closing line only the first space after
    // "F" is the delimiter, the second belongs to the text.
    EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:05.000000002Z stdout P ")));
    EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:05.000000003Z stdout P two")));
    EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:05.000000004Z stdout F  three")));
    WaitFor(r, 1);
    ASSERT_EQ(r.sink->received.size(), 1u) << format;
    const entry::Entry& e = *r.sink->received[0];
    EXPECT_EQ(*e.body.AsString(), "one two three") << format;
    // The joined entry is built on the first piece, so it keeps that piece's time (…001) and its
    // logtag "P", not the "F" of the line that closed it.
    EXPECT_EQ(UnixNanos(e), 1704164645000000001) << format;
    EXPECT_EQ(*e.Attributes()->Find("logtag")->AsString(), "P") << format;
    EXPECT_EQ(*e.Resource()->Find("k8s.container.name")->AsString(), "coredns") << format;
    EXPECT_FALSE(r.op->Stop());  // the other file's piece leaves on stop
    WaitFor(r, 2);
    ASSERT_EQ(r.sink->received.size(), 2u) << format;
    EXPECT_EQ(*r.sink->received[1]->body.AsString(), "other ") << format;
  }
}

TEST_F(ContainerTest, PartialLinesBoundedBySize) {
  Rig r("type: container\nmax_log_size: 10");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:05Z stdout P 123456")));
  // Six bytes are under the limit of 10, and the second piece brings the total to 12. The record
  // then leaves without waiting for an "F", with all 12 bytes: the limit ends the joining and does
  // not cut the text.
  EXPECT_FALSE(r.op->Process(Context::Background(), Line("2024-01-02T03:04:05Z stdout P 789abc")));
  WaitFor(r, 1);
  ASSERT_EQ(r.sink->received.size(), 1u);
  EXPECT_EQ(*r.sink->received[0]->body.AsString(), "123456789abc");
  EXPECT_FALSE(r.op->Stop());
}

// Docker's json-file driver writes a line longer than 16 KiB as several
// records; only the last one's "log" ends in a line feed. Docker records go
// straight to the outputs, unlike CRI partial lines: each piece leaves at
// once, whole and in order, as its own entry with its own time, whatever
// max_log_size says, and never joins the CRI pieces of another file that are
// held meanwhile.
TEST_F(ContainerTest, DockerJsonFilePiecesPassThroughWhole) {
  const std::string other = "/var/log/pods/default_web-1_11111111-2222-3333-4444-555555555555/nginx/0.log";
  const std::vector<std::string> pieces = {std::string(16384, 'a'), std::string(16384, 'b'),
                                           std::string(7000, 'c') + "\n"};
  // A closing line feed is written as the two characters \n, since JSON allows no raw one inside a
  // string. The time already holds eight zeros of the fraction, so nanos has to be a single digit:
  // 2 gives .000000002.
  auto docker = [](const std::string& log, int nanos) {
    return Line(R"({"log":")" + (log.back() == '\n' ? log.substr(0, log.size() - 1) + "\\n" : log) +
                R"(","stream":"stdout","time":"2024-01-02T03:04:05.00000000)" + std::to_string(nanos) + R"(Z"})");
  };
  struct Case {
    std::string name;
    std::string config;
    bool batch;
  };
  const std::vector<Case> cases = {
      {"one by one", "type: container", false},
      {"one by one, small max_log_size", "type: container\nmax_log_size: 10", false},
      {"in one batch", "type: container", true},
      {"in one batch, docker format", "type: container\nformat: docker\nmax_log_size: 10", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.config);
    ASSERT_FALSE(r.build) << r.build.Message();
    // With the format fixed to docker a CRI line would be read as JSON and fail, so the held piece
    // is sent only when each record's format is detected.
    const bool detect = c.config.find("format") == std::string::npos;
    std::vector<entry::EntryPtr> in;
    in.push_back(docker(pieces[0], 1));
    if (detect) in.push_back(Line("2024-01-02T03:04:06Z stdout P held ", other));
    in.push_back(docker(pieces[1], 2));
    in.push_back(docker(pieces[2], 3));
    if (c.batch) {
      EXPECT_FALSE(r.op->ProcessBatch(Context::Background(), std::move(in)));
    } else {
      for (auto& e : in) EXPECT_FALSE(r.op->Process(Context::Background(), std::move(e)));
    }
    {
      std::lock_guard lock(r.sink->mu);
      ASSERT_EQ(r.sink->received.size(), pieces.size());  // at once: nothing waits for a last piece
      for (size_t i = 0; i < pieces.size(); ++i) {
        const entry::Entry& e = *r.sink->received[i];
        EXPECT_EQ(*e.body.AsString(), pieces[i]) << i;
        // The pieces were stamped 1, 2 and 3 ns past the second, so index i expects 1 + i; this
        // also proves their order.
        EXPECT_EQ(UnixNanos(e), 1704164645000000001 + static_cast<int64_t>(i)) << i;
        EXPECT_EQ(*e.Attributes()->Find("log.iostream")->AsString(), "stdout") << i;
        // CRI lines carry a logtag attribute; its absence shows the piece was handled as a docker
        // record.
        EXPECT_EQ(e.Attributes()->Find("logtag"), nullptr) << i;
        EXPECT_EQ(*e.Resource()->Find("k8s.container.name")->AsString(), "coredns") << i;
      }
    }
    EXPECT_FALSE(r.op->Stop());
    if (detect) {  // the other file's held piece leaves alone on stop
      WaitFor(r, pieces.size() + 1);
      std::lock_guard lock(r.sink->mu);
      ASSERT_EQ(r.sink->received.size(), pieces.size() + 1);
      EXPECT_EQ(*r.sink->received.back()->body.AsString(), "held ");
    }
  }
}

TEST_F(ContainerTest, BatchMixesFormats) {
  Rig r("type: container\nadd_metadata_from_filepath: false");
  ASSERT_FALSE(r.build);
  std::vector<entry::EntryPtr> batch;
  batch.push_back(Line(R"({"log":"d1","stream":"stdout","time":"2024-01-02T03:04:05Z"})", ""));
  batch.push_back(Line("2024-01-02T03:04:05Z stdout F c1", ""));
  batch.push_back(Line("garbage", ""));
  batch.push_back(Line(R"({"log":"d2","stream":"stdout"})", ""));
  Error err = r.op->ProcessBatch(Context::Background(), std::move(batch));
  // One bad record does not stop the batch: the errors are joined with "; " in batch order, and
  // all four entries still go out. The comparison ends at the brace because the printed record
  // follows it. The last record parses but has no "time", and leaves with its original JSON as
  // body.
  EXPECT_TRUE(
      err.Message().starts_with("failed to detect a valid container log format: could not split timestamp "
                                "from log to detect format; failed to get the time from {"))
      << err.Message();
  WaitFor(r, 4);
  std::vector<std::string> bodies;
  for (auto& e : r.sink->received) bodies.push_back(*e->body.AsString());
  // The CRI line arrives through the emitter's task, so its place among the others is not fixed;
  // sorting makes the comparison independent of it.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"c1", "d1", "garbage", "{\"log\":\"d2\",\"stream\":\"stdout\"}"}));
  EXPECT_FALSE(r.op->Stop());
}

TEST_F(ContainerTest, ConfigurationAndMetadataErrors) {
  Rig podman("type: container\nformat: podman");
  EXPECT_EQ(podman.build.Message(), "operator config has an invalid `format` field.: {\"format\":\"podman\"}");

  // The same record, lacking log.file.path, goes to both parsers: send_quiet keeps the error from
  // the caller, while the default setting of the next rig returns it.
  Rig r("type: container\non_error: send_quiet");
  ASSERT_FALSE(r.build);
  EXPECT_FALSE(
      r.op->Process(Context::Background(), Line(R"({"log":"x","stream":"stdout","time":"2024-01-02T03:04:05Z"})", "")));
  Rig loud("type: container");
  ASSERT_FALSE(loud.build);
  EXPECT_EQ(
      loud.op
          ->Process(Context::Background(), Line(R"({"log":"x","stream":"stdout","time":"2024-01-02T03:04:05Z"})", ""))
          .Message(),
      "failed to process the docker log: operator 'container' has 'add_metadata_from_filepath' enabled, but "
      "the log record attribute 'log.file.path' is missing. Perhaps enable the 'include_file_path' option?");
  EXPECT_TRUE(loud.op
                  ->Process(Context::Background(),
                            Line(R"({"log":"x","stream":"stdout","time":"2024-01-02T03:04:05Z"})", "/tmp/app.log"))
                  .Message()
                  .ends_with("failed to detect a valid log path"));
  EXPECT_EQ(loud.op->Process(Context::Background(), Line("", "")).Message(),
            "failed to detect a valid container log format: could not split timestamp from log to detect format");

  // Parsed fields go to the body here, so the step that takes the time does not find it and the
  // record fails, although its "time" is valid.
  Rig to_body("type: container\nparse_to: body\nadd_metadata_from_filepath: false");
  ASSERT_FALSE(to_body.build);
  EXPECT_TRUE(
      to_body.op
          ->Process(Context::Background(), Line(R"({"log":"x","stream":"stdout","time":"2024-01-02T03:04:05Z"})", ""))
          .Message()
          .starts_with("failed to process the docker log: failed to get the time from "));
  EXPECT_FALSE(r.op->Stop());
}

// A call of an input that reads its records again learns whether the
// outputs took the records the parser joined and handed on through its own
// emitter, so that a refusal at a stop leaves them to be read again.
TEST_F(ContainerTest, ACallThatRereadsLearnsWhetherTheJoinedRecordsWereTaken) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    Rig r("type: container\nformat: crio\nadd_metadata_from_filepath: false");
    ASSERT_FALSE(r.build) << r.build.Message();
    // The sink still records what it is handed when it is set to fail, so one entry is expected
    // below in both rounds.
    if (!taken) r.sink->fail = lumbraerrors::ErrNotTaken();
    auto takes = std::make_shared<helper::Takes>();
    std::vector<entry::EntryPtr> lines;
    lines.push_back(Line("2024-01-02T03:04:05Z stdout P one "));
    lines.push_back(Line("2024-01-02T03:04:05Z stdout F two"));
    const Error err = r.op->ProcessBatch(helper::WithRereads(Context::Background(), takes), std::move(lines));
    // Waiting on takes also stands in for WaitFor: the sink is read only after the joined record's
    // outcome is known.
    const Error held = takes->Wait();  // the internal emitter handed the record on
    // The refusal may surface in the call's own result or in takes, so either counts; when the
    // record was taken, neither may carry it.
    EXPECT_EQ(Is(err, lumbraerrors::ErrNotTaken()) || Is(held, lumbraerrors::ErrNotTaken()), !taken)
        << err.Message() << " / " << held.Message();
    ASSERT_EQ(r.sink->received.size(), 1u);
    EXPECT_EQ(*r.sink->received[0]->body.AsString(), "one two");
    EXPECT_FALSE(r.op->Stop());
  }
}

}  // namespace
}  // namespace quarnel::parser::container
