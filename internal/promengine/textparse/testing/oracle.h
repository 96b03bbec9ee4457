// The tests' side of testdata/oracle.py: running it, starting a
// prometheus-node-exporter on loopback, and our parser's entries in the
// oracle's canonical form.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing/ports.h"
#include "internal/promengine/textparse/parser.h"
#include "internal/promengine/textparse/testing/dump.h"

// Lets a test compare two readings of the same page as plain strings, one from a Python script and
// one from our parser. OracleCanonical and NodeExporter::Fetch each build a shell command for Run,
// which collects what the child prints, while Canonical drives the parser in-process. Pages pass
// between the processes as files, hence WriteFile and ReadFile. A NodeExporter object owns its
// child process, so it must outlive the fetches made from it.
extern char** environ;

namespace quarnel::promengine::textparse::testing {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

inline std::string OracleScript() {
  const char* src = std::getenv("QUARNEL_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/internal/promengine/textparse/testdata/oracle.py";
}

// The command's standard output; `ok` false when it did not exit 0.
inline std::string Run(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  // Death by a signal counts as failure too, as does the shell's own 127 for a command it can't
  // find; the output read so far is returned either way.
  if (ok != nullptr) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

inline bool OracleAvailable() {
  bool ok = false;
  Run(std::string(kPython) + " -c 'import prometheus_client' 2>/dev/null", &ok);
  return ok;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // OracleCanonical starts the child that reads it.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our parser's reading in the oracle's canonical form; "ERROR" and the
// error's text when the page is refused.
inline std::string Canonical(Format format, std::string_view page) {
  struct Meta {
    MetricType type = MetricType::Unknown;
    std::string help, unit;
  };
  std::map<std::string, Meta, std::less<>> meta;
  std::vector<std::string> samples;
  auto p = NewParser(format, page);
  for (Entry e = p->Next(); e != Entry::Eof; e = p->Next()) {
    switch (e) {
      case Entry::Invalid: return "ERROR " + p->Error().Text() + "\n";
      case Entry::Type: meta[std::string(p->FamilyName())].type = p->Type(); break;
      // Text() may view the parser's scratch buffer, which the next line reuses, so the text is
      // copied into the string here. A repeated HELP for a family replaces the earlier one.
      case Entry::Help: meta[std::string(p->FamilyName())].help = p->Text(); break;
      case Entry::Unit: meta[std::string(p->FamilyName())].unit = p->Text(); break;
      case Entry::Series: {
        std::vector<Label> labels(p->Labels().begin(), p->Labels().end());
        // Label order carries no meaning, so {b="1",a="2"} and {a="2",b="1"} must give the same
        // line. The sort works on a copy because the parser hands out a read-only span.
        std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
        std::string line = "S " + std::string(p->MetricName()) + LabelText(labels) + " " + Num(p->Value());
        if (auto ts = p->Timestamp()) line += " @" + std::to_string(*ts);
        for (const Exemplar& ex : p->Exemplars()) {
          std::vector<Label> el(ex.labels.begin(), ex.labels.end());
          std::sort(el.begin(), el.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
          line += " # " + LabelText(el) + " " + Num(ex.value);
          if (ex.has_timestamp) line += " @" + std::to_string(ex.timestamp_ms);
        }
        samples.push_back(std::move(line));
        break;
      }
      default: break;
    }
  }
  std::vector<std::string> lines;
  for (const auto& [name, m] : meta) {
    // A family known only by its unit, or declared untyped without help, gets no M line.
    if (m.type == MetricType::Unknown && m.help.empty()) continue;
    std::string family = name;
    // The oracle names a counter family without "_total".
    if (format == Format::PrometheusText && m.type == MetricType::Counter && family.ends_with("_total")) {
      family.resize(family.size() - 6);
    }
    lines.push_back("M " + family + " " + std::string(MetricTypeName(m.type)) + " " + Escape(m.help) + " " + m.unit);
  }
  // The map's order no longer holds once "_total" is cut: a_b sorts before a_total, but "M a
  // counter" sorts before "M a_b gauge". Samples are not sorted and keep the page's order.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  for (const auto& s : samples) out += s + "\n";
  return out;
}

// The oracle's reading of `page` ("text" or "om"), through a file in `dir`.
inline std::string OracleCanonical(const std::string& dir, const char* kind, std::string_view page) {
  std::string path = dir + "/page";
  WriteFile(path, page);
  return Run(std::string(kPython) + " " + OracleScript() + " parse " + kind + " " + path);
}

// A prometheus-node-exporter on a free loopback port, stopped with the
// object. Started() is false when the program is not installed.
class NodeExporter {
 public:
  NodeExporter() {
    if (::access(kNodeExporter, X_OK) != 0) return;
    port_ = nettest::FreeLoopbackPort();
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {kNodeExporter, listen, "--log.level=error"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its log (collectors this machine lacks) would only clutter the test's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn leaves the pid unspecified when it fails, so it is reset to the 0 that means no
    // child.
    if (::posix_spawn(&pid_, kNodeExporter, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NodeExporter() {
    // The guard matters: kill with pid 0 would signal the test's whole process group. Waiting
    // afterwards reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // True once the process was created, which does not yet mean that it accepts connections.
  bool Started() const { return pid_ > 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics"; }

  // The body for `accept` into `path`; returns the Content-Type.
  std::string Fetch(const std::string& accept, const std::string& path) const {
    // The single quotes keep a ';' in the Accept value from ending the shell command, so the value
    // itself must not contain a single quote.
    std::string out = Run(std::string(kPython) + " " + OracleScript() + " fetch " + Url() + " '" + accept + "' " +
                          path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace quarnel::promengine::textparse::testing
