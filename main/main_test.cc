// The quarnel-agent program run as a child: the gates of what it links are
// known to its command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct AgentRun {
  // Stays -1 when popen fails or the shell did not exit normally, so such a run cannot match the 0
  // or 1 a case expects.
  int status = -1;
  std::string output;  // standard output and error
};

AgentRun Agent(const std::string& args) {
  AgentRun r;
  // popen hands the text to a shell, which splits args at spaces, and its pipe carries standard
  // output alone; 2>&1 adds the error text the last case looks for.
  const std::string cmd = std::string(AGENT_BIN) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads to end of file before pclose, so a child with more output than the pipe holds is not
  // left blocked.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(AgentTest, PoolingGateIsKnownToTheCommandLine) {
  struct Case {
    std::string args;
    int status;
    std::string want;
  };
  // Within one list the later entry wins: "+gate,-gate" ends as "Enabled: false".
  const std::vector<Case> cases = {
      {"featuregate", 0, "tdata.useProtoPooling"},
      {"featuregate tdata.useProtoPooling", 0, "Feature: tdata.useProtoPooling\nEnabled: false\nStage: Alpha\n"},
      {"--feature-gates=tdata.useProtoPooling featuregate tdata.useProtoPooling", 0,
       "Feature: tdata.useProtoPooling\nEnabled: true\n"},
      {"--feature-gates=+tdata.useProtoPooling,-tdata.useProtoPooling featuregate tdata.useProtoPooling", 0,
       "Enabled: false\n"},
      {"--feature-gates=tdata.noSuchGate featuregate", 1, "no such feature gate \"tdata.noSuchGate\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const AgentRun r = Agent(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
  }
}

}  // namespace
