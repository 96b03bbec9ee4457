/*
 * Checks the parsers and the provider, largely without depending on the real host. HostTree
 * supplies files through a context that redirects the host root, FakeNames answers name lookups
 * from tables, and WithInterfaces supplies an interface list; each reaches a provider through
 * ProviderOptions or the context of a call. Files are read again on each call, so a test can
 * rewrite one and ask the same provider again. The last test runs against the machine itself.
 */
#include "internal/metadataproviders/system/metadata.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/testing/tempdir.h"
#include "internal/hostrootenv/hostrootenv.h"

namespace quarnel::metadataproviders::system {
namespace {

namespace fs = std::filesystem;

// A host tree under a root path with the files a test writes.
class HostTree {
 public:
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(dir_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next call reads it. Opening truncates, so a second Write to the same path replaces the
    // file.
    std::ofstream(dir_ / rel) << text;
  }
  std::string Path(const std::string& rel) const { return dir_ / rel; }
  // A provider reads this tree only if the context reaches it: as the argument of calls that take
  // one, or as ProviderOptions::base for OSVersion and for FQDN's hosts file.
  Context Ctx() const {
    return hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(dir_.Path()));
  }

 private:
  fstest::TempDir dir_{"metadataproviders"};
};

// uname has no replacement in ProviderOptions, so expected values come from the running kernel.
std::string KernelRelease() {
  struct utsname u {};
  ::uname(&u);
  return u.release;
}

// Names answered from tables; anything else fails.
struct FakeNames {
  Result<std::string> host = std::string("node1");
  std::map<std::string, std::string> cnames;
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, std::vector<std::string>> addrs;

  // Each lambda captures a copy of its table. Later changes to this object do not reach a provider
  // already built, hence the repeated WithNames calls in the tests.
  NameInfoProvider Provider() const {
    return {
        .os_hostname = [h = host] { return h; },
        .lookup_cname = [c = cnames](const Context&, const std::string& n) -> Result<std::string> {
          if (auto it = c.find(n); it != c.end()) return it->second;
          return Error::New("no such host " + n);
        },
        .lookup_host = [h = hosts](const Context&, const std::string& n) -> Result<std::vector<std::string>> {
          if (auto it = h.find(n); it != h.end()) return it->second;
          return Error::New("no such host " + n);
        },
        .lookup_addr = [a = addrs](const Context&, const std::string& n) -> Result<std::vector<std::string>> {
          // An address listed with no names succeeds with an empty list; one that is absent fails.
          // FirstReverseName goes on to the next address in both cases.
          if (auto it = a.find(n); it != a.end()) return it->second;
          return Error::New("no name for " + n);
        },
    };
  }
};

std::unique_ptr<Provider> WithNames(const FakeNames& names, Context base = Context::Background()) {
  ProviderOptions o;
  o.names = names.Provider();
  o.base = std::move(base);
  return NewProvider(std::move(o));
}

// The cases fix the edges of the match: BUILD_ID_LIKE is another key, a leading space hides a
// line, the first of two matches wins, '\r' stays, and repeated quotes at either end all go.
TEST(ParseOSReleaseValue, Lines) {
  struct Case {
    std::string content, key, want;
  } cases[] = {
      {"NAME=Debian\nBUILD_ID=\"2024.1\"\n", "BUILD_ID", "2024.1"},
      {"BUILD_ID_LIKE=x\nBUILD_ID=y", "BUILD_ID", "y"},
      {"NAME=Debian\n", "BUILD_ID", ""},
      {"BUILD_ID=\n", "BUILD_ID", ""},
      {"BUILD_ID=a\r\n", "BUILD_ID", "a\r"},
      {" BUILD_ID=a\nBUILD_ID=b\nBUILD_ID=c\n", "BUILD_ID", "b"},
      {"ID=\"\"\"debian\"", "ID", "debian"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOSReleaseValue(c.content, c.key), c.want) << c.content;
}

// A '#' hides whatever follows it, an invalid first name sends the search on to the next line, and
// a line with a single field has no name to offer. The 255-character name is one over what
// ValidHostName accepts, and the last case ends without a newline.
TEST(LookupHostsFile, Lines) {
  const std::string long_name(255, 'a');
  struct Case {
    std::string content, want;
  } cases[] = {
      {"127.0.0.1 localhost\n10.0.0.5 node1.example.org node1\n", "node1.example.org"},
      {"10.0.0.5\tnode1.example.org   other node1  # comment\n", "node1.example.org"},
      {"# 10.0.0.5 bad.example node1\n10.0.0.6 good.example node1\n", "good.example"},
      {"10.0.0.5 a.example # node1\n", ""},
      {"10.0.0.5 bad_name node1\n10.0.0.6 next.example node1\n", "next.example"},
      {"10.0.0.5 " + long_name + " node1\n", ""},
      {"node1\n", ""},
      {"10.0.0.5 node1", "node1"},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupHostsFile(c.content, "node1"), c.want) << c.content;
}

TEST(SystemProvider, FQDNPrefersHostsFileThenCanonicalNameThenReverseLookup) {
  HostTree tree;
  tree.Write("etc/hosts", "10.0.0.5 node1.from-hosts. node1\n");
  FakeNames names;
  names.cnames["node1"] = "node1.from-cname.";
  names.hosts["node1"] = {"10.0.0.5", "10.0.0.6"};
  names.addrs["10.0.0.6"] = {"node1.from-reverse."};
  // The tree goes in as base while FQDN itself gets a plain context, so this also pins which of
  // the two locates the hosts file.
  Result<std::string> fqdn = WithNames(names, tree.Ctx())->FQDN(Context::Background());
  ASSERT_TRUE(fqdn.ok()) << fqdn.error().Message();
  EXPECT_EQ(*fqdn, "node1.from-hosts");

  tree.Write("etc/hosts", "127.0.0.1 localhost\n");
  EXPECT_EQ(*WithNames(names, tree.Ctx())->FQDN(Context::Background()), "node1.from-cname");

  names.cnames.clear();
  EXPECT_EQ(*WithNames(names, tree.Ctx())->FQDN(Context::Background()), "node1.from-reverse");

  names.addrs.clear();
  Result<std::string> none = WithNames(names, tree.Ctx())->FQDN(Context::Background());
  ASSERT_FALSE(none.ok());
  // Both reverse lookups failed; the error of the last address is the one kept.
  EXPECT_EQ(none.error().Message(), "no name for 10.0.0.6");

  names.host = Error::New("no host name");
  EXPECT_EQ(WithNames(names, tree.Ctx())->FQDN(Context::Background()).error().Message(), "no host name");
}

TEST(SystemProvider, NameLookups) {
  FakeNames names;
  names.cnames["node1"] = "node1.example.org..";
  names.hosts["node1"] = {"10.0.0.5", "10.0.0.6"};
  // Only the first name of the first address that has one is returned, so "other." does not
  // appear.
  names.addrs["10.0.0.6"] = {"second.example.org.", "other."};
  std::unique_ptr<Provider> p = WithNames(names);
  EXPECT_EQ(*p->LookupCNAME(Context::Background()), "node1.example.org");
  EXPECT_EQ(*p->ReverseLookupHost(Context::Background()), "second.example.org");
  EXPECT_EQ(*p->Hostname(), "node1");

  names.addrs.clear();
  EXPECT_EQ(WithNames(names)->ReverseLookupHost(Context::Background()).error().Message(),
            "reverseLookup failed to convert IP addresses to name: no name for 10.0.0.6");
  // An empty list takes the branch without a lookup error in FirstReverseName, and the search
  // still reaches 10.0.0.6.
  names.addrs["10.0.0.5"] = {};
  names.addrs["10.0.0.6"] = {"late."};
  EXPECT_EQ(*WithNames(names)->ReverseLookupHost(Context::Background()), "late");
  names.hosts.clear();
  EXPECT_EQ(WithNames(names)->ReverseLookupHost(Context::Background()).error().Message(),
            "hostnameToDomainName failed to convert hostname to IP addresses: no such host node1");
  names.cnames.clear();
  EXPECT_EQ(WithNames(names)->LookupCNAME(Context::Background()).error().Message(),
            "LookupCNAME failed to get CNAME: no such host node1");
  names.host = Error::New("no host name");
  EXPECT_EQ(WithNames(names)->LookupCNAME(Context::Background()).error().Message(),
            "LookupCNAME failed to get hostname: no host name");
  EXPECT_EQ(WithNames(names)->ReverseLookupHost(Context::Background()).error().Message(),
            "ReverseLookupHost failed to get hostname: no host name");
}

Interface Ifc(int index, int mtu, std::string name, std::vector<uint8_t> hw, unsigned flags,
              std::vector<std::string> addresses) {
  Interface i;
  i.index = index;
  i.mtu = mtu;
  i.name = std::move(name);
  i.hardware_addr = std::move(hw);
  i.flags = flags;
  i.addresses = std::move(addresses);
  return i;
}

std::unique_ptr<Provider> WithInterfaces(InterfacesFunc f) {
  ProviderOptions o;
  o.interfaces = std::move(f);
  return NewProvider(std::move(o));
}

// Each interface exercises a rule: lo is loopback, eth0 is up but holds a 127/8 address among its
// own, eth1 is down, and wg0 is up with no hardware address.
std::vector<Interface> FixtureInterfaces() {
  return {
      Ifc(1, 65536, "lo", {}, IFF_UP | IFF_LOOPBACK, {"127.0.0.1", "::1"}),
      Ifc(2, 1500, "eth0", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, IFF_UP, {"10.0.0.5", "fe80::1", "127.0.0.2"}),
      Ifc(3, 1500, "eth1", {1, 2, 3, 4, 5, 6}, 0, {"10.1.0.5"}),
      Ifc(4, 1420, "wg0", {}, IFF_UP, {"2001:db8::7"}),
  };
}

TEST(SystemProvider, AddressesOfUpNonLoopbackInterfaces) {
  std::unique_ptr<Provider> p = WithInterfaces([] { return FixtureInterfaces(); });
  Result<std::vector<std::string>> ips = p->HostIPs();
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  EXPECT_EQ(*ips, (std::vector<std::string>{"10.0.0.5", "fe80::1", "2001:db8::7"}));
  Result<std::vector<std::vector<uint8_t>>> macs = p->HostMACs();
  ASSERT_TRUE(macs.ok());
  // eth0 and wg0 pass the filter; the empty entry is wg0's.
  EXPECT_EQ(*macs, (std::vector<std::vector<uint8_t>>{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, {}}));
  Result<std::vector<Interface>> all = p->HostInterfaces();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].name, "lo");
  EXPECT_EQ((*all)[2].name, "eth1");

  std::unique_ptr<Provider> bad = WithInterfaces(
      [] { return std::vector<Interface>{Ifc(2, 1500, "eth0", {}, IFF_UP, {"x"})}; });
  // The double space surrounds the empty hardware address, and the 1 is IFF_UP in decimal.
  EXPECT_EQ(bad->HostIPs().error().Message(),
            "failed to parse address \"x\" from interface {2 1500 eth0  1}: invalid address");
  std::unique_ptr<Provider> failing = WithInterfaces(
      []() -> Result<std::vector<Interface>> { return Error::New("no netlink"); });
  EXPECT_EQ(failing->HostIPs().error().Message(), "no netlink");
  EXPECT_EQ(failing->HostMACs().error().Message(), "no netlink");
}

TEST(SystemProvider, HostIDFromMachineIDFiles) {
  HostTree tree;
  std::unique_ptr<Provider> p = NewProvider();
  Result<std::string> none = p->HostID(tree.Ctx());
  ASSERT_FALSE(none.ok());
  // Searches for the fixed part of the message, since it goes on with paths inside the temporary
  // directory.
  EXPECT_NE(none.error().Message().find("failed to obtain \"host.id\": host id not found in: "), std::string::npos)
      << none.error().Message();

  // At first only the dbus file exists; then the one under etc takes precedence, with its
  // surrounding whitespace trimmed.
  tree.Write("var/lib/dbus/machine-id", "dbus-id\n");
  EXPECT_EQ(*p->HostID(tree.Ctx()), "dbus-id");
  tree.Write("etc/machine-id", "  0123abcd\n");
  EXPECT_EQ(*p->HostID(tree.Ctx()), "0123abcd");
  // A blank file is readable, so the dbus id is not used even though its file is still there.
  tree.Write("etc/machine-id", "\n");
  EXPECT_EQ(p->HostID(tree.Ctx()).error().Message(), "empty \"host.id\"");
  // A file beyond the read bound counts as unreadable.
  tree.Write("etc/machine-id", std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(*p->HostID(tree.Ctx()), "dbus-id");
  EXPECT_EQ(ReadFileLimited(tree.Path("etc/machine-id")).error().Message(),
            "read " + tree.Path("etc/machine-id") + ": file larger than 1048576 bytes");

  ProviderOptions o;
  // Ignores the detector and reports another key, which leads FromOption to its message without a
  // cause.
  o.new_resource = [](const Context&, const SdkDetectorFunc&) -> Result<SdkAttributes> {
    return SdkAttributes{{"host.name", "x"}};
  };
  std::unique_ptr<Provider> other = NewProvider(std::move(o));
  EXPECT_EQ(other->HostID(tree.Ctx()).error().Message(), "failed to obtain \"host.id\"");
}

TEST(SystemProvider, OperatingSystemFromOSRelease) {
  HostTree tree;
  std::unique_ptr<Provider> p = NewProvider();
  tree.Write("etc/os-release",
             "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n"
             "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nBUILD_ID=\"20241201\"\n");
  EXPECT_EQ(*p->OSBuildID(tree.Ctx()), "20241201");
  EXPECT_EQ(*p->OSName(tree.Ctx()), "debian");
  Result<std::string> desc = p->OSDescription(tree.Ctx());
  ASSERT_TRUE(desc.ok()) << desc.error().Message();
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows
  // depends on the kernel.
  EXPECT_EQ(desc->rfind("Debian GNU/Linux 12 (bookworm) (Linux ", 0), 0u) << *desc;
  EXPECT_NE(desc->find(KernelRelease()), std::string::npos);
  EXPECT_EQ(desc->back(), ')');

  // BUILD_ID is empty, giving the kernel release, and NAME is missing, giving PRETTY_NAME in the
  // description.
  tree.Write("etc/os-release", "ID=alpine\nVERSION_ID=3.19\nPRETTY_NAME=\"Alpine Linux v3.19\"\nBUILD_ID=\n");
  EXPECT_EQ(*p->OSBuildID(tree.Ctx()), KernelRelease());
  EXPECT_EQ(p->OSDescription(tree.Ctx())->rfind("Alpine Linux v3.19 (Linux ", 0), 0u);
  // OSVersion takes no context, so the tree has to arrive through base; p was built without it.
  EXPECT_EQ(*WithNames(FakeNames{}, tree.Ctx())->OSVersion(), "3.19");

  tree.Write("etc/os-release", "NAME=Plain\nVERSION_ID=7\n");
  EXPECT_EQ(p->OSDescription(tree.Ctx())->rfind("Plain 7 (Linux ", 0), 0u);
}

// Uses the real interfaces, files and CPU data, so it needs a host with a loopback interface named
// lo. The os-release and machine-id checks run only where those files can be opened.
TEST(SystemProvider, ThisMachine) {
  std::unique_ptr<Provider> p = NewProvider();
  Result<std::vector<Interface>> ifs = p->HostInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Message();
  bool loopback = false;
  for (const Interface& i : *ifs) {
    // A positive mtu also shows that the ioctl in SystemInterfaces worked, as the field stays 0
    // otherwise.
    if (i.name == "lo") loopback = (i.flags & IFF_LOOPBACK) != 0 && i.index > 0 && i.mtu > 0;
  }
  EXPECT_TRUE(loopback);
  Result<std::vector<std::string>> ips = p->HostIPs();
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  for (const std::string& ip : *ips) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
  }
  std::ifstream rel("/etc/os-release");
  if (rel) {
    const std::string text((std::istreambuf_iterator<char>(rel)), std::istreambuf_iterator<char>());
    EXPECT_EQ(*p->OSName(Context::Background()), ParseOSReleaseValue(text, "ID"));
    EXPECT_EQ(*p->OSVersion(), ParseOSReleaseValue(text, "VERSION_ID"));
  }
  std::ifstream mid("/etc/machine-id");
  std::string id;
  // Extraction stops at whitespace, matching the trimmed value, and a blank file skips the check.
  if (mid >> id) {
    EXPECT_EQ(*p->HostID(Context::Background()), id);
  }
  Result<std::vector<hoststats::CPUInfo>> cpus = p->CPUInfo(Context::Background());
  ASSERT_TRUE(cpus.ok()) << cpus.error().Message();
  ASSERT_FALSE(cpus->empty());
  EXPECT_FALSE(cpus->front().vendor_id.empty());
}

}  // namespace
}  // namespace quarnel::metadataproviders::system
