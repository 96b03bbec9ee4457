// The programs as a node gets them: every library they link comes from a
// package of `scripts/setup.sh --run-only`, every library the agent loads on
// first use from that set or its optional one, and `cmake --install` gives
// programs that run from their prefix, the launcher starting the agent
// beside it on the installed configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"

namespace {
namespace installtest {

struct Output {
  int status = -1;
  std::string text;
};

// A shell command run to its end: its exit status and its standard output
// (standard error too when `with_stderr`).
Output Shell(const std::string& cmd, bool with_stderr = true) {
  Output out;
  FILE* p = ::popen((cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
  const int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string EnvDir(const char* name) {
  const char* dir = std::getenv(name);
  return dir != nullptr ? dir : "";
}

std::string ReadAll(const std::string& path) {
  // One read of the whole file: a program of the sanitizer tree is hundreds
  // of megabytes, too many for a character at a time.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// The drop-in a page prints for the service: the fenced block whose first
// line names its file, without the block's indentation ("" when the page
// has none).
const char kDropInFile[] = "# /etc/systemd/system/quarnel-agent.service.d/durable.conf";
std::string DropInOf(const std::string& page) {
  const size_t at = page.find(std::string(kDropInFile) + "\n");
  if (at == std::string::npos) return "";
  const size_t line = page.rfind('\n', at) + 1;
  const std::string indent = page.substr(line, at - line);
  std::string out;
  for (size_t from = line; from < page.size();) {
    size_t end = page.find('\n', from);
    if (end == std::string::npos) end = page.size();
    std::string text = page.substr(from, end - from);
    if (text.rfind(indent, 0) == 0) text.erase(0, indent.size());
    if (text.rfind("```", 0) == 0) return out;
    out += text + "\n";
    from = end + 1;
  }
  return "";
}

// text with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The arguments of the last ExecStart= line of a unit or drop-in, split at
// spaces.
std::vector<std::string> LastExecStart(const std::string& unit) {
  std::vector<std::string> args;
  const size_t at = unit.rfind("\nExecStart=");
  if (at == std::string::npos) return args;
  const size_t from = at + std::string("\nExecStart=").size();
  std::istringstream words(unit.substr(from, unit.find('\n', from) - from));
  for (std::string w; words >> w;) args.push_back(w);
  return args;
}

// The packages scripts/setup.sh installs with these arguments.
std::set<std::string> SetupPackages(const std::string& args) {
  const Output out = Shell("bash " + Quote(EnvDir("QUARNEL_SOURCE_DIR") + "/scripts/setup.sh") + " " + args +
                           " --list");
  std::set<std::string> packages;
  if (out.status != 0) return packages;
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) packages.insert(line);
  }
  return packages;
}

// The installed package each file belongs to (none when no package has
// it), without its architecture, from one dpkg query. Each file is looked
// up as given, by its real path, and with /usr added or removed, since
// Debian merged /lib into /usr/lib while dpkg keeps each file where its
// package put it.
std::map<std::string, std::string> OwningPackages(const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<std::string>> tries;
  std::string cmd = "dpkg-query -S";
  for (const std::string& path : paths) {
    std::vector<std::string>& names = tries[path];
    names.push_back(path);
    std::error_code ec;
    const std::string real = std::filesystem::canonical(path, ec).string();
    if (!ec && real != path) names.push_back(real);
    for (const std::string& p : std::vector<std::string>(names)) {
      names.push_back(p.starts_with("/usr/") ? p.substr(4) : "/usr" + p);
    }
    for (const std::string& p : names) cmd += " " + Quote(p);
  }
  // "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6" a line; a diverted file
  // has a "diversion by ..." line too. Names no package has only make the
  // status 1.
  std::map<std::string, std::string> owner_of;
  std::istringstream lines(Shell(cmd, false).text);
  for (std::string line; std::getline(lines, line);) {
    const size_t sep = line.find(": ");
    if (line.starts_with("diversion ") || sep == std::string::npos) continue;
    std::string name = line.substr(0, sep);
    name = name.substr(0, name.find(", "));
    owner_of.emplace(line.substr(sep + 2), name.substr(0, name.find(':')));
  }
  std::map<std::string, std::string> out;
  for (const auto& [path, names] : tries) {
    for (const std::string& p : names) {
      const auto it = owner_of.find(p);
      if (it != owner_of.end()) {
        out.emplace(path, it->second);
        break;
      }
    }
  }
  return out;
}

struct Linked {
  std::vector<std::string> paths;  // every library ldd resolved, the loader among them
  std::vector<std::string> missing;
};

// What ldd resolves for a program.
Linked LinkedLibraries(const std::string& program) {
  Linked out;
  const Output ldd = Shell("ldd " + Quote(program));
  std::istringstream lines(ldd.text);
  for (std::string line; std::getline(lines, line);) {
    const size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) continue;
    line = line.substr(begin);
    const size_t arrow = line.find(" => ");
    std::string target = arrow == std::string::npos ? line : line.substr(arrow + 4);
    if (target.starts_with("not found")) {
      out.missing.push_back(line.substr(0, arrow));
      continue;
    }
    target = target.substr(0, target.find(" ("));
    if (target.starts_with("/")) out.paths.push_back(target);  // linux-vdso has no file
  }
  return out;
}

// The library names (libX.so.N) written as texts of their own in a program:
// its DT_NEEDED entries and the names it opens on first use.
std::set<std::string> LibraryNamesIn(const std::string& program) {
  static const std::regex kName(R"(lib[A-Za-z0-9_+-]+(\.[A-Za-z0-9_+-]+)*\.so(\.[0-9]+)+)");
  std::set<std::string> out;
  const std::string bytes = ReadAll(program);
  const std::string_view all(bytes);
  // From each "lib" that starts a text (after a NUL) to the NUL ending it:
  // the program is hundreds of megabytes in the sanitizer tree, so the scan
  // jumps between candidates instead of visiting every byte.
  for (size_t at = all.find("lib"); at != std::string_view::npos; at = all.find("lib", at + 1)) {
    if (at > 0 && all[at - 1] != '\0') continue;
    const size_t end = all.find('\0', at);
    const std::string_view text = all.substr(at, (end == std::string_view::npos ? all.size() : end) - at);
    if (text.size() < 64 && std::regex_match(text.begin(), text.end(), kName)) out.emplace(text);
  }
  return out;
}

// The loader's cache: each 64-bit library name and its file.
std::map<std::string, std::string> LoaderCache() {
  std::map<std::string, std::string> out;
  std::istringstream lines(Shell("PATH=\"$PATH:/usr/sbin:/sbin\" ldconfig -p", false).text);
  for (std::string line; std::getline(lines, line);) {
    const size_t name_begin = line.find_first_not_of(" \t");
    const size_t arrow = line.find(" => ");
    if (name_begin == std::string::npos || arrow == std::string::npos || line.find("x86-64") == std::string::npos) {
      continue;
    }
    const std::string name = line.substr(name_begin, line.find(' ', name_begin) - name_begin);
    out.emplace(name, line.substr(arrow + 4));
  }
  return out;
}

}  // namespace installtest

using installtest::OwningPackages;
using installtest::SetupPackages;
using quarnel::agenttest::Background;
using quarnel::agenttest::Eventually;
using quarnel::agenttest::FreePort;

// A library the programs link but the run-only set lacks would leave the
// installed agent unable to start on a node set up by the README.
TEST(InstallTest, EveryLinkedLibraryComesFromARunOnlyPackage) {
  ASSERT_FALSE(installtest::EnvDir("QUARNEL_SOURCE_DIR").empty()) << "QUARNEL_SOURCE_DIR is not set";
  if (installtest::Shell("command -v dpkg-query").status != 0) GTEST_SKIP() << "no dpkg here";
  const std::set<std::string> run_only = SetupPackages("--run-only");
  ASSERT_FALSE(run_only.empty()) << "scripts/setup.sh --run-only --list failed";
  for (const char* program : {AGENT_BIN, LAUNCHER_BIN}) {
    SCOPED_TRACE(program);
    const installtest::Linked linked = installtest::LinkedLibraries(program);
    for (const std::string& name : linked.missing) ADD_FAILURE() << "ldd finds no " << name;
    const std::map<std::string, std::string> owners = OwningPackages(linked.paths);
    bool saw_libc = false;
    for (const std::string& path : linked.paths) {
      saw_libc = saw_libc || std::filesystem::path(path).filename() == "libc.so.6";
      const auto owner = owners.find(path);
      if (owner == owners.end()) {
        ADD_FAILURE() << path << " belongs to no installed package";
        continue;
      }
      EXPECT_EQ(run_only.count(owner->second), 1u)
          << path << " comes from " << owner->second << ", which scripts/setup.sh --run-only does not install";
    }
    EXPECT_TRUE(saw_libc) << "ldd's output was not read:\n" << installtest::Shell(std::string("ldd ") + program).text;
  }
}

// The names the agent opens on first use (internal/base/dynlib.h) resolve to
// installed libraries whose packages the README's two run-only sets name.
TEST(InstallTest, EveryLibraryLoadedOnFirstUseHasARunOnlyPackage) {
  ASSERT_FALSE(installtest::EnvDir("QUARNEL_SOURCE_DIR").empty()) << "QUARNEL_SOURCE_DIR is not set";
  if (installtest::Shell("command -v dpkg-query").status != 0) GTEST_SKIP() << "no dpkg here";
  const std::set<std::string> all = SetupPackages("--run-only --with-optional");
  ASSERT_FALSE(all.empty()) << "scripts/setup.sh --run-only --with-optional --list failed";
  const std::set<std::string> names = installtest::LibraryNamesIn(AGENT_BIN);
  // Two of the names the agent opens, so that a scan finding none fails.
  for (const char* known : {"libcurl.so.4", "libpq.so.5"}) {
    ASSERT_EQ(names.count(known), 1u) << "no " << known << " among the names found in the program";
  }
  const std::map<std::string, std::string> cache = installtest::LoaderCache();
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const auto it = cache.find(name);
    if (it == cache.end()) {
      ADD_FAILURE() << "no installed library is named " << name << " (ldconfig -p)";
    } else {
      files.push_back(it->second);
    }
  }
  const std::map<std::string, std::string> owners = OwningPackages(files);
  for (const std::string& file : files) {
    const auto owner = owners.find(file);
    if (owner == owners.end()) {
      ADD_FAILURE() << file << " belongs to no installed package";
      continue;
    }
    EXPECT_EQ(all.count(owner->second), 1u)
        << file << " comes from " << owner->second << ", which scripts/setup.sh names in neither run-only set";
  }
}

// `cmake --install` puts both programs in one bin/ and the shipped
// configuration under share/; installed, the agent validates that file and
// the launcher, given it in its configuration folder, starts the agent of
// its own folder.
TEST(InstallTest, InstalledProgramsRunFromTheirPrefix) {
  const std::string source = installtest::EnvDir("QUARNEL_SOURCE_DIR");
  const std::string build = QUARNEL_BUILD_DIR;
  ASSERT_FALSE(source.empty()) << "QUARNEL_SOURCE_DIR is not set";
  quarnel::fstest::TempDir dir("install-test");
  dir.KeepWhen(::testing::Test::HasFailure);
  const std::string prefix = dir / "prefix";
  const installtest::Output install = installtest::Shell(installtest::Quote(CMAKE_COMMAND_PATH) + " --install " +
                                                         installtest::Quote(build) + " --prefix " +
                                                         installtest::Quote(prefix));
  ASSERT_EQ(install.status, 0) << install.text;

  for (const char* program : {"bin/quarnel-agent", "bin/quarnel-agent-launch"}) {
    struct stat st {};
    EXPECT_TRUE(::stat((prefix + "/" + program).c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0)
        << program << " is not installed as a program:\n"
        << install.text;
  }
  const std::string config = prefix + "/share/quarnel-agent/default.yaml";
  EXPECT_EQ(installtest::ReadAll(config), installtest::ReadAll(source + "/configs/default.yaml")) << config;

  const installtest::Output validate = installtest::Shell(installtest::Quote(prefix + "/bin/quarnel-agent") +
                                                          " validate --config=file:" + installtest::Quote(config));
  EXPECT_EQ(validate.status, 0) << validate.text;

  // The service: a unit that starts the installed launcher, the account it
  // runs as, and the reference pages it names; systemd reads the unit
  // without a complaint.
  const std::string unit = prefix + "/lib/systemd/system/quarnel-agent.service";
  const std::string unit_text = installtest::ReadAll(unit);
  EXPECT_NE(unit_text.find("\nExecStart=" + prefix + "/bin/quarnel-agent-launch\n"), std::string::npos) << unit_text;
  EXPECT_NE(unit_text.find("\nDocumentation=file:" + prefix + "/share/doc/quarnel-agent/components/README.md\n"),
            std::string::npos)
      << unit_text;
  EXPECT_NE(unit_text.find("\nUser=quarnel-agent\n"), std::string::npos) << unit_text;
  EXPECT_NE(installtest::ReadAll(prefix + "/lib/sysusers.d/quarnel-agent.conf").find("u quarnel-agent "),
            std::string::npos);
  EXPECT_EQ(installtest::ReadAll(prefix + "/share/doc/quarnel-agent/components/postgresql.md"),
            installtest::ReadAll(source + "/docs/components/postgresql.md"));
  if (installtest::Shell("command -v systemd-analyze").status != 0) {
    ADD_FAILURE() << "systemd-analyze is missing: scripts/setup.sh installs it (package systemd)";
  } else {
    const installtest::Output verify = installtest::Shell("systemd-analyze verify " + installtest::Quote(unit));
    EXPECT_EQ(verify.status, 0) << verify.text;
    EXPECT_EQ(verify.text, "") << "systemd's warnings about the unit";
  }

  // The drop-in that docs/durable.md and the README print to give the
  // service the durable set-up's gate, as printed but for the prefix: put
  // beside the unit (where systemd-analyze reads drop-ins of a unit given
  // by path), the unit verifies with it, and its command passes the gate.
  // Without the line that clears the unit's command the same drop-in is
  // refused: the verification reads it.
  const std::string drop_in_dir = prefix + "/lib/systemd/system/quarnel-agent.service.d";
  std::filesystem::create_directories(drop_in_dir);
  std::vector<std::string> drop_in_args;
  for (const char* page : {"docs/durable.md", "README.md"}) {
    SCOPED_TRACE(page);
    const std::string printed = installtest::DropInOf(installtest::ReadAll(source + "/" + page));
    ASSERT_NE(printed, "") << page << " prints no drop-in starting \"" << installtest::kDropInFile << "\"";
    const std::string drop_in = installtest::ReplaceAll(printed, "/usr/local/", prefix + "/");
    const std::vector<std::string> args = installtest::LastExecStart(drop_in);
    ASSERT_GE(args.size(), 2u) << drop_in;
    EXPECT_EQ(args[0], prefix + "/bin/quarnel-agent-launch") << drop_in;
    EXPECT_NE(std::find(args.begin(), args.end(), "--feature-gates=lumbra.synchronousLogEmitter"), args.end())
        << drop_in;
    if (drop_in_args.empty()) drop_in_args = args;
    if (installtest::Shell("command -v systemd-analyze").status != 0) continue;  // reported above
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "as printed" : "without ExecStart=");
      std::ofstream(drop_in_dir + "/durable.conf", std::ios::trunc)
          << (whole ? drop_in : installtest::ReplaceAll(drop_in, "\nExecStart=\n", "\n"));
      const installtest::Output verify = installtest::Shell("systemd-analyze verify " + installtest::Quote(unit));
      if (whole) {
        EXPECT_EQ(verify.status, 0) << verify.text << "\n---\n" << drop_in;
        EXPECT_EQ(verify.text, "") << "systemd's warnings about the unit with the drop-in";
      } else {
        EXPECT_NE(verify.status, 0) << verify.text;
        EXPECT_NE(verify.text.find("more than one ExecStart"), std::string::npos) << verify.text;
      }
    }
  }
  std::filesystem::remove_all(drop_in_dir);

  // The launcher, started as the drop-in starts it, starts the agent of its
  // folder on the files of its configuration folder, its own arguments
  // after them (the drop-in's gate, the listeners moved to free loopback
  // ports); a SIGTERM ends that agent cleanly.
  const std::string conf_dir = dir / "conf.d";
  std::filesystem::create_directories(conf_dir);
  std::filesystem::copy_file(config, conf_dir + "/default.yaml");
  const int grpc_port = FreePort(), http_port = FreePort(), metrics_port = FreePort();
  ASSERT_TRUE(grpc_port != 0 && http_port != 0 && metrics_port != 0);
  std::vector<std::string> launch_args = drop_in_args;
  if (launch_args.empty()) launch_args = {prefix + "/bin/quarnel-agent-launch"};
  launch_args.push_back("--set=receivers::otlp::protocols::grpc::endpoint=127.0.0.1:" + std::to_string(grpc_port));
  launch_args.push_back("--set=receivers::otlp::protocols::http::endpoint=127.0.0.1:" + std::to_string(http_port));
  launch_args.push_back(
      "--config=yaml:service::telemetry::metrics::readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, port: " +
      std::to_string(metrics_port) + "}}}}]");
  Background launched(launch_args, "QUARNEL_CONF_DIR=" + conf_dir, dir / "launched.log");
  ASSERT_TRUE(launched.Started());
  ASSERT_TRUE(Eventually(
      [&] { return launched.Log().find("Everything is ready.") != std::string::npos || !launched.Running(); }));
  ASSERT_TRUE(launched.Running()) << launched.Log();
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(launched.Pid()) + "/exe", ec),
            std::filesystem::path(prefix + "/bin/quarnel-agent"));
  std::ifstream cmdline_file("/proc/" + std::to_string(launched.Pid()) + "/cmdline");  // its size reads as 0
  const std::string cmdline{std::istreambuf_iterator<char>(cmdline_file), std::istreambuf_iterator<char>()};
  EXPECT_NE(cmdline.find(std::string("--feature-gates=lumbra.synchronousLogEmitter") + '\0'), std::string::npos)
      << "the agent was not given the drop-in's gate: " << installtest::ReplaceAll(cmdline, std::string(1, '\0'), " ");
  launched.Signal(SIGTERM);
  EXPECT_EQ(launched.Wait(), 0) << launched.Log();
}

}  // namespace
