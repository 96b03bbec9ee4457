/*
 * Checks the parsers on literal lines and the readers on files written to a temporary directory,
 * so the machine's own control groups play no part. Many tests run a table of cases in which an
 * error text, or an empty wanted path, marks the inputs that must fail. Error messages are
 * compared in full, so changing their wording in the code breaks these tests. The later tests
 * chain the pieces: mount and control-group files go through NewCGroups, and limit files through
 * the quota readers.
 */
#include "internal/memorylimiter/cgroups/cgroups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing/tempdir.h"

namespace quarnel::cgroups {
namespace {

namespace fs = std::filesystem;

// A temporary directory that writes files at paths below it.
class TempDir : public fstest::TempDir {
 public:
  TempDir() : fstest::TempDir("cgroups") {}
  // Creates missing parent directories, so a name like "memory/memory.limit_in_bytes" works. The
  // stream is a temporary that closes at the end of its statement, so the content is written out
  // before the path is returned. Binary mode keeps "\r\n" as given.
  std::string Write(const std::string& name, const std::string& content) const {
    fs::path p = fs::path(Path()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

// The first line has one optional field, which puts "-" at index 7 of 11 fields.
TEST(MountPointTest, ParsesFieldsAroundTheSeparator) {
  Result<MountPoint> mp = NewMountPointFromLine(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue");
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  EXPECT_EQ(mp->mount_id, 36);
  EXPECT_EQ(mp->parent_id, 35);
  EXPECT_EQ(mp->device_id, "98:0");
  EXPECT_EQ(mp->root, "/mnt1");
  EXPECT_EQ(mp->mount_point, "/mnt2");
  EXPECT_EQ(mp->options, (std::vector<std::string>{"rw", "noatime"}));
  EXPECT_EQ(mp->optional_fields, (std::vector<std::string>{"master:1"}));
  EXPECT_EQ(mp->fs_type, "ext3");
  EXPECT_EQ(mp->mount_source, "/dev/root");
  EXPECT_EQ(mp->super_options, (std::vector<std::string>{"rw", "errors=continue"}));

  // The shortest valid form: ten fields with "-" at index 6, which leaves the optional fields
  // empty.
  Result<MountPoint> v1 = NewMountPointFromLine("1 0 0:1 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory");
  ASSERT_TRUE(v1.ok()) << v1.error().Message();
  EXPECT_TRUE(v1->optional_fields.empty());
  EXPECT_EQ(v1->super_options, (std::vector<std::string>{"rw", "memory"}));
}

TEST(MountPointTest, RejectsMalformedLines) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The cases fail at different checks. The first has 12 fields where "-" at index 7 asks for 11,
  // the second has only nine, and the third has ten but no "-". The last two have a valid shape up
  // to the ids, so the message comes from the number parser instead.
  const std::vector<Case> cases = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue extra",
       "invalid format for MountPoint: \"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root "
       "rw,errors=continue extra\""},
      {"36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root",
       "invalid format for MountPoint: \"36 35 98:0 /mnt1 /mnt2 rw - "
       "ext3 /dev/root\""},
      {"36 35 98:0 /mnt1 /mnt2 rw master:1 x ext3 /dev/root",
       "invalid format for MountPoint: \"36 35 98:0 /mnt1 /mnt2 rw master:1 x ext3 /dev/root\""},
      // Two blanks in a row make an empty field, which shifts the separator.
      {"36 35 98:0 /mnt1 /mnt2 rw  - ext3 /dev/root rw x",
       "invalid format for MountPoint: \"36 35 98:0 /mnt1 /mnt2 rw  - ext3 /dev/root rw x\""},
      {"x 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw", "parsing \"x\": invalid syntax"},
      {"36 y 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw", "parsing \"y\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<MountPoint> mp = NewMountPointFromLine(c.line);
    ASSERT_FALSE(mp.ok()) << c.line;
    EXPECT_EQ(mp.error().Message(), c.error);
  }
}

TEST(CGroupSubsysTest, ParsesAndRejects) {
  Result<CGroupSubsys> v1 = NewCGroupSubsysFromLine("4:memory:/docker/abc");
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1->id, 4);
  EXPECT_EQ(v1->subsystems, (std::vector<std::string>{"memory"}));
  EXPECT_EQ(v1->name, "/docker/abc");

  // Only the first two colons separate fields; the third stays in the path.
  Result<CGroupSubsys> multi = NewCGroupSubsysFromLine("3:cpu,cpuacct:/a:b");
  ASSERT_TRUE(multi.ok());
  EXPECT_EQ(multi->subsystems, (std::vector<std::string>{"cpu", "cpuacct"}));
  EXPECT_EQ(multi->name, "/a:b");

  // The version 2 form names no controller, and splitting the empty text gives one empty name
  // rather than an empty list.
  Result<CGroupSubsys> v2 = NewCGroupSubsysFromLine("0::/");
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->subsystems, (std::vector<std::string>{""}));
  EXPECT_EQ(v2->name, "/");

  Result<CGroupSubsys> two = NewCGroupSubsysFromLine("4:memory");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "invalid format for CGroupSubsys: \"4:memory\"");
  Result<CGroupSubsys> bad_id = NewCGroupSubsysFromLine("x:memory:/");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().Message(), "parsing \"x\": invalid syntax");
}

TEST(MountPointTest, TranslatesControlGroupPaths) {
  struct Case {
    std::string root;
    std::string path;
    std::string want;  // empty: error expected
  };
  // In order, the relative paths are ".", "docker/abc", "abc/def", "../docker/abc" and "..". The
  // first adds nothing to the mount point, the next two are appended, and the last two lead
  // upwards and are refused.
  const std::vector<Case> cases = {
      {"/docker/abc", "/docker/abc", "/sys/fs/cgroup/memory"},
      {"/", "/docker/abc", "/sys/fs/cgroup/memory/docker/abc"},
      {"/docker", "/docker/abc/def", "/sys/fs/cgroup/memory/abc/def"},
      {"/other", "/docker/abc", ""},
      {"/docker/abc", "/docker", ""},
  };
  for (const Case& c : cases) {
    // Translate uses only these two fields, so the others keep their defaults.
    MountPoint mp{.root = c.root, .mount_point = "/sys/fs/cgroup/memory"};
    Result<std::string> got = mp.Translate(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.root << " " << c.path;
      EXPECT_EQ(got.error().Message(), "path " + Quote(c.path) + " is not a descendant of mount point root " +
                                           Quote(c.root) + " and cannot be exposed from \"/sys/fs/cgroup/memory\"");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CGroupsTest, MemoryQuotaV2ReadsTheLimitFile) {
  struct Case {
    std::string content;  // "<none>": no file
    Quota want;
    std::string error;
  };
  // Blanks around the number are trimmed, a missing final newline is accepted, and text after the
  // first line is ignored. An empty file is an error, while a missing one means no limit.
  const std::vector<Case> cases = {
      {"max\n", {}, ""},
      {"  1073741824 \n", {.limit = 1073741824, .defined = true}, ""},
      {"42", {.limit = 42, .defined = true}, ""},
      {"42\r\nignored\n", {.limit = 42, .defined = true}, ""},
      {"", {}, "unexpected EOF"},
      {"lots\n", {}, "parsing \"lots\": invalid syntax"},
      {"<none>", {}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content != "<none>") dir.Write("memory.max", c.content);
    Result<Quota> q = MemoryQuotaV2At(dir.Path(), "memory.max");
    if (!c.error.empty()) {
      ASSERT_FALSE(q.ok()) << Quote(c.content);
      EXPECT_EQ(q.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_EQ(q->defined, c.want.defined) << Quote(c.content);
    EXPECT_EQ(q->limit, c.want.limit) << Quote(c.content);
  }
}

TEST(CGroupsTest, LineLongerThanTheReaderAllowsFails) {
  TempDir dir;
  // 70000 digits exceed the 65536 bytes a line may have, so the reader gives up before the number
  // is parsed; otherwise the error would be "value out of range".
  dir.Write("memory.max", std::string(70000, '1') + "\n");
  Result<Quota> q = MemoryQuotaV2At(dir.Path(), "memory.max");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "token too long");
}

TEST(CGroupsTest, NewCGroupsMapsControllersThroughTheirMounts) {
  TempDir dir;
  // The first two lines should produce entries, the second one for both of its controllers. The
  // pids mount translates to a path outside /sys, and the ext4 line is passed over for its type
  // although it lists "memory".
  std::string mountinfo = dir.Write("mountinfo",
                                    "20 1 0:18 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                                    "21 1 0:19 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                                    "22 1 0:20 / /elsewhere/pids rw - cgroup cgroup rw,pids\n"
                                    "23 1 8:1 / / rw - ext4 /dev/sda1 rw,memory\n");
  std::string cgroup = dir.Write("cgroup", "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n2:pids:/docker/abc\n");
  Result<CGroups> groups = NewCGroups(mountinfo, cgroup);
  ASSERT_TRUE(groups.ok()) << groups.error().Message();
  ASSERT_EQ(groups->Groups().count("memory"), 1u);
  // The mount root is "/", so the whole control-group path is appended to the mount point.
  EXPECT_EQ(groups->Groups().at("memory").Path(), "/sys/fs/cgroup/memory/docker/abc");
  EXPECT_EQ(groups->Groups().at("cpuacct").Path(), "/sys/fs/cgroup/cpu,cpuacct/docker/abc");
  EXPECT_EQ(groups->Groups().count("pids"), 0u);  // mounted outside /sys

  // Here the mount shows only "/other", and the group's path lies beside it. The error ends
  // NewCGroups instead of leaving the controller out.
  std::string outside = dir.Write("mountinfo2",
                                  "20 1 0:18 /other /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
  Result<CGroups> bad = NewCGroups(outside, cgroup);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "path \"/docker/abc\" is not a descendant of mount point root \"/other\" and cannot be exposed from "
            "\"/sys/fs/cgroup/memory\"");

  // A valid first line does not help: the one without colons makes the whole call fail.
  std::string malformed = dir.Write("cgroup-bad", "4:memory:/a\nbroken\n");
  Result<CGroups> bad_cgroup = NewCGroups(mountinfo, malformed);
  ASSERT_FALSE(bad_cgroup.ok());
  EXPECT_EQ(bad_cgroup.error().Message(), "invalid format for CGroupSubsys: \"broken\"");
}

TEST(CGroupsTest, MemoryQuotaV1) {
  struct Case {
    std::string content;
    Quota want;
    std::string error;
  };
  // The second value is kUnsetV1Limit, which is passed on as a defined limit. Zero and negative
  // values come back undefined, with the default limit of -1.
  const std::vector<Case> cases = {
      {"536870912\n", {.limit = 536870912, .defined = true}, ""},
      {"9223372036854771712\n", {.limit = 9223372036854771712, .defined = true}, ""},
      {"0\n", {}, ""},
      {"-1\n", {}, ""},
      {" 5\n", {}, "parsing \" 5\": invalid syntax"},  // not trimmed
      {"", {}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("memory/memory.limit_in_bytes", c.content);
    CGroups groups;
    // The group is put into the map directly, because NewCGroups would keep only directories under
    // /sys.
    groups.Groups().insert_or_assign("memory", CGroup(dir.Path() + "/memory"));
    Result<Quota> q = groups.MemoryQuota();
    if (!c.error.empty()) {
      ASSERT_FALSE(q.ok()) << Quote(c.content);
      EXPECT_EQ(q.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_EQ(q->defined, c.want.defined) << Quote(c.content);
    EXPECT_EQ(q->limit, c.want.limit) << Quote(c.content);
  }
  // Without a "memory" entry no file is opened, and the result is an undefined quota, not an
  // error.
  Result<Quota> none = CGroups().MemoryQuota();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->defined);
}

TEST(CGroupsTest, IsCGroupV2) {
  TempDir dir;
  std::string v2 = dir.Write("v2", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  // Holds a cgroup2 mount, but at /other; type and mount point must both match. Its last line has
  // no newline and is still parsed.
  std::string v1 = dir.Write("v1",
                             "20 1 0:18 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                             "31 1 0:27 / /other rw - cgroup2 cgroup2 rw");
  // The first line alone would answer true, yet the short line after it must still fail the call.
  std::string bad = dir.Write("bad", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\nshort line\n");
  EXPECT_TRUE(IsCGroupV2At(v2).value());
  EXPECT_FALSE(IsCGroupV2At(v1).value());
  Result<bool> r = IsCGroupV2At(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid format for MountPoint: \"short line\"");
  // A missing mount file is an error, unlike a missing memory.max.
  EXPECT_FALSE(IsCGroupV2At(dir.Path() + "/missing").ok());
}

TEST(PathTest, CleanAndRel) {
  // The empty part and "." vanish, ".." takes back c, and the final slash is dropped.
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(RelPath("/a/b", "/a/b/c/d").value(), "c/d");
  // One step up leaves b, then x is entered; only "a" is common.
  EXPECT_EQ(RelPath("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(RelPath("/a", "/a").value(), ".");
  // A relative base and a rooted target have no common start.
  EXPECT_FALSE(RelPath("a", "/a").ok());
}

}  // namespace
}  // namespace quarnel::cgroups
