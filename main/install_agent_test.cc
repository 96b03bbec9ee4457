// The programs as a node gets them: every library they link comes from a
// package of `scripts/setup.sh --run-only`, every library the agent loads on
// first use from that set or its optional one, and `cmake --install` gives
// programs that run from their prefix, the launcher starting the agent
// beside it on the installed configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

// The installed package a file belongs to ("" when none), without its
// architecture. The file is looked up as given, then by its real path and
// with /usr added or removed, since Debian merged /lib into /usr/lib while
// dpkg keeps each file where its package put it.
std::string OwningPackage(const std::string& path) {
  std::vector<std::string> tries = {path};
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (!ec) tries.push_back(real);
  for (const std::string& p : std::vector<std::string>(tries)) {
    if (p.starts_with("/usr/")) {
      tries.push_back(p.substr(4));
    } else {
      tries.push_back("/usr" + p);
    }
  }
  for (const std::string& p : tries) {
    const Output out = Shell("dpkg-query -S " + Quote(p), false);
    if (out.status != 0) continue;
    // "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6"; a diverted file lists
    // "diversion by ..." first.
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("diversion ")) continue;
      std::string name = line.substr(0, line.find(": "));
      name = name.substr(0, name.find(", "));
      return name.substr(0, name.find(':'));
    }
  }
  return "";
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
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '\0') continue;
    const std::string_view text(bytes.data() + start, i - start);
    if (text.size() < 64 && text.starts_with("lib") && std::regex_match(text.begin(), text.end(), kName)) {
      out.emplace(text);
    }
    start = i + 1;
  }
  return out;
}

// The loader's cache: each 64-bit library name and its file.
std::map<std::string, std::string> LoaderCache() {
  std::map<std::string, std::string> out;
  std::istringstream lines(Shell("ldconfig -p", false).text);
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

using installtest::OwningPackage;
using installtest::SetupPackages;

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
    bool saw_libc = false;
    for (const std::string& path : linked.paths) {
      saw_libc = saw_libc || std::filesystem::path(path).filename() == "libc.so.6";
      const std::string package = OwningPackage(path);
      EXPECT_FALSE(package.empty()) << path << " belongs to no installed package";
      EXPECT_TRUE(package.empty() || run_only.count(package) == 1)
          << path << " comes from " << package << ", which scripts/setup.sh --run-only does not install";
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
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto it = cache.find(name);
    if (it == cache.end()) {
      ADD_FAILURE() << "no installed library is named " << name << " (ldconfig -p)";
      continue;
    }
    const std::string package = OwningPackage(it->second);
    EXPECT_FALSE(package.empty()) << it->second << " belongs to no installed package";
    EXPECT_TRUE(package.empty() || all.count(package) == 1)
        << it->second << " comes from " << package << ", which scripts/setup.sh names in neither run-only set";
  }
}

// `cmake --install` puts both programs in one bin/ and the shipped
// configuration under share/; installed, the agent validates that file and
// the launcher, given it in its configuration folder, starts the agent of
// its own folder (nothing else named quarnel-agent is on its PATH).
TEST(InstallTest, InstalledProgramsRunFromTheirPrefix) {
  const std::string source = installtest::EnvDir("QUARNEL_SOURCE_DIR");
  const std::string build = installtest::EnvDir("QUARNEL_BINARY_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "QUARNEL_SOURCE_DIR or QUARNEL_BINARY_DIR is not set";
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

  // The launcher hands its arguments on after the configuration files: the
  // installed agent prints the installed configuration.
  const std::string conf_dir = dir / "conf.d";
  std::filesystem::create_directories(conf_dir);
  std::filesystem::copy_file(config, conf_dir + "/default.yaml");
  const installtest::Output launched = installtest::Shell(
      "env -i PATH=/usr/bin:/bin QUARNEL_CONF_DIR=" + installtest::Quote(conf_dir) +
      " QUARNEL_EXPORT_ENDPOINT=http://127.0.0.1:1/launched " +
      installtest::Quote(prefix + "/bin/quarnel-agent-launch") + " print-config");
  EXPECT_EQ(launched.status, 0) << launched.text;
  EXPECT_NE(launched.text.find("http://127.0.0.1:1/launched"), std::string::npos) << launched.text;
}

}  // namespace
