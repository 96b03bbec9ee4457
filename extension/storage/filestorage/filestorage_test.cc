/*
 * Runs the storage extension on real temporary directories and checks what callers get back, which
 * files are left on disk and what is logged. Harness builds the extension and keeps its log, so
 * entries from several GetClient calls on one Harness add up. Because an open client locks its
 * file, a test that reopens a path closes the earlier client first, except where the lock itself
 * is tested. Damaged prepares broken files for the recovery cases by writing a valid one, closing
 * it and overwriting its bytes.
 */
#include "extension/storage/filestorage/filestorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "extension/storage/filestorage/factory.h"
#include "extension/storage/filestorage/testing_util.h"

namespace quarnel::filestorage {
namespace {

using testing::Bg;
using testing::TempDir;
using testing::TestConfig;

// Sorted because directory_iterator gives no fixed order, while callers compare whole lists and
// pick entries by index.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An extension together with the log it writes to. The constructor throws when the extension
// cannot be made, since a fatal gtest assertion cannot be used in a constructor.
struct Harness {
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  std::shared_ptr<LocalFileStorage> ext;
  explicit Harness(const Config& cfg) {
    Result<std::shared_ptr<LocalFileStorage>> made = NewLocalFileStorage(Logger(logs), cfg);
    if (!made.ok()) throw std::runtime_error(made.error().Message());
    ext = *made;
  }
  // The defaults lead to the file "receiver_filelog_", the path that several tests below spell out
  // by hand.
  Result<std::shared_ptr<storage::Client>> Client(std::string_view name = {},
                                                  const component::ID& id = component::MustNewID("filelog")) {
    return ext->GetClient(Bg(), component::Kind::Receiver(), id, name);
  }
};

TEST(FileStorageNamingTest, FileNames) {
  struct Case {
    component::Kind kind;
    std::string type;
    std::string id_name;
    std::string storage_name;
    std::string want;
  };
  // The separator after the type stays even when the ID has no name, so an empty ID name with a
  // storage name gives two underscores in a row. Four hex digits are a minimum: U+1F600 takes
  // five. Each undecodable byte becomes its own U+FFFD, so the three-byte overlong form gives
  // three. The literal "a\xff" "b" is split because the hex escape would otherwise take in the b,
  // and the NUL case passes a length because a plain C string would end at the NUL.
  const Case cases[] = {
      {component::Kind::Receiver(), "filelog", "", "", "receiver_filelog_"},
      {component::Kind::Receiver(), "filelog", "app logs", "x y", "receiver_filelog_app~0020logs_x~0020y"},
      {component::Kind::Exporter(), "otlp", "backup", "logs", "exporter_otlp_backup_logs"},
      {component::Kind::Processor(), "batch", "", "", "processor_batch_"},
      {component::Kind::Extension(), "opamp", "", "", "extension_opamp_"},
      {component::Kind::Connector(), "count", "", "", "connector_count_"},
      {component::Kind(), "x", "", "", "other_x_"},
      {component::Kind::Receiver(), "filelog", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "receiver_filelog_caf~00E9_~1F600"},
      {component::Kind::Receiver(), "filelog",
       "a\xff"
       "b",
       "", "receiver_filelog_a~FFFDb"},
      {component::Kind::Receiver(), "filelog", "\xe0\x80\xaf", "", "receiver_filelog_~FFFD~FFFD~FFFD"},
      {component::Kind::Receiver(), "filelog", "", "../../etc/passwd",
       "receiver_filelog__..~002F..~002Fetc~002Fpasswd"},
      {component::Kind::Receiver(), "filelog", std::string("a\0b", 3), "", "receiver_filelog_a~0000b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(Sanitize(RawClientName(tc.kind, component::MustNewIDWithName(tc.type, tc.id_name), tc.storage_name)),
              tc.want);
  }
  // The published SHA-256 test vector for "abc".
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 1741356309123 ms is 1741356309 whole seconds, 14:05:09 UTC on 7 March 2025, with the remaining
  // 123 ms as the fraction.
  EXPECT_EQ(BackupTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1741356309123))),
            "20250307T140509.123Z");
}

TEST(FileStorageTest, ClientsGetTheirOwnFilesInsideTheDirectory) {
  TempDir dir;
  Harness h(TestConfig(dir.Path()));
  auto a = h.Client();
  // The slashes are escaped but the dots are kept, so the name becomes one file name rather than a
  // path leading upwards.
  auto b = h.Client("../../escape");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_TRUE((*a)->Set(Bg(), "k", "a").ok());
  ASSERT_TRUE((*b)->Set(Bg(), "k", "b").ok());
  EXPECT_EQ(*(*a)->Get(Bg(), "k"), "a");
  EXPECT_EQ(Listing(dir.Path()),
            (std::vector<std::string>{"receiver_filelog_", "receiver_filelog__..~002F..~002Fescape"}));

  // The file is locked while its client is open: a second client waits out
  // the timeout and fails; once the first is closed it opens.
  Config quick = TestConfig(dir.Path());
  quick.timeout = std::chrono::milliseconds(50);
  // A second extension on the same directory competes for the same files; the 50 ms timeout keeps
  // the expected wait short.
  Harness h2(quick);
  auto second = h2.Client();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrTimeout()));
  // Shutdown leaves clients open.
  ASSERT_TRUE(h.ext->Shutdown(Bg()).ok());
  EXPECT_TRUE((*a)->Set(Bg(), "k", "a2").ok());
  ASSERT_TRUE((*a)->Close(Bg()).ok());
  auto third = h2.Client();
  ASSERT_TRUE(third.ok()) << third.error().Message();
  // Reading "a2" shows that the write made after Shutdown reached the file.
  EXPECT_EQ(*(*third)->Get(Bg(), "k"), "a2");
}

TEST(FileStorageTest, LongNamesUseTheirHash) {
  TempDir dir;
  Harness h(TestConfig(dir.Path()));
  const std::string name(300, 'n');
  // "receiver_filelog__" is 18 characters, so the whole name has 318, above the 255 bytes that
  // common Linux file systems allow for one name. The hash covers this sanitized name without the
  // directory.
  const std::string sanitized = "receiver_filelog__" + name;
  const std::string hashed = dir.Join(Hash(sanitized));
  {
    auto c = h.Client(name);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_TRUE((*c)->Set(Bg(), "k", "v").ok());
    ASSERT_TRUE((*c)->Close(Bg()).ok());
  }
  // Read before the name is opened again, so the single entry belongs to the first open.
  auto warned = h.logs->WithMessage("filename too long, using hashed filename instead");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, Level::Warn);
  EXPECT_EQ(warned[0].Find("originalFile")->AsString(), dir.Join(sanitized));
  EXPECT_EQ(warned[0].Find("component")->AsString(), sanitized);
  EXPECT_EQ(warned[0].Find("hashedFileName")->AsString(), hashed);
  EXPECT_TRUE(std::filesystem::exists(hashed));
  // The same long name must hash to the same file, or the stored value would be lost on reopening.
  auto again = h.Client(name);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*again)->Get(Bg(), "k"), "v");
}

// Damage done to a storage file holding data.
enum class Damage { TruncatedHalf, ZeroedPages, GarbagePages, NotADatabase };

// Leaves a damaged "receiver_filelog_" in dir. Failures throw, because a fatal assertion here
// would only return to the caller and let the test go on with an unprepared file.
void Damaged(const std::string& dir, Damage d) {
  {
    Harness h(TestConfig(dir));
    auto c = h.Client();
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    // 300 values of 500 bytes come to 150,000 bytes, which puts plenty of data behind the first
    // 8192 bytes that the page cases below leave intact.
    for (int i = 0; i < 300; ++i) {
      if ((*c)->Set(Bg(), "key" + std::to_string(i), std::string(500, 'v'))) throw std::runtime_error("set");
    }
    // Closing comes before the raw edit, so that the bytes read are the finished file and the
    // later open does not meet a held lock.
    if ((*c)->Close(Bg())) throw std::runtime_error("close");
  }
  const std::string path = dir + "/receiver_filelog_";
  std::string data = testing::ReadFile(path);
  switch (d) {
    case Damage::TruncatedHalf: data.resize(data.size() / 2); break;
    case Damage::ZeroedPages:  // everything after the two header pages
      std::fill(data.begin() + 8192, data.end(), '\0');
      break;
    case Damage::GarbagePages:  // page headers that point anywhere
      std::fill(data.begin() + 8192, data.end(), '\xff');
      break;
    // Here the header is overwritten too, unlike in the other cases, so the file is refused at
    // once instead of failing while its pages are read.
    case Damage::NotADatabase: data = std::string(20000, 'x'); break;
  }
  testing::WriteFile(path, data);
}

TEST(FileStorageTest, DamagedFiles) {
  struct Case {
    const char* name;
    Damage damage;
    bool recreate;
    bool fresh;  // a fresh file replaces the damaged one, which is kept as a backup
  };
  const Case cases[] = {
      {"truncated, recreate", Damage::TruncatedHalf, true, true},
      {"truncated", Damage::TruncatedHalf, false, false},
      {"zeroed pages, recreate", Damage::ZeroedPages, true, true},
      {"zeroed pages", Damage::ZeroedPages, false, false},
      {"garbage pages, recreate", Damage::GarbagePages, true, true},
      {"garbage pages", Damage::GarbagePages, false, false},
      // A file the database rejects outright is an error either way.
      {"not a database, recreate", Damage::NotADatabase, true, false},
      {"not a database", Damage::NotADatabase, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Damaged(dir.Path(), tc.damage);
    const std::string path = dir.Join("receiver_filelog_");
    // Taken before the extension touches the file, so that both outcomes can be compared byte for
    // byte: the file left in place, or its backup.
    const std::string damaged = testing::ReadFile(path);
    Config cfg = TestConfig(dir.Path());
    cfg.recreate = tc.recreate;
    Harness h(cfg);
    auto c = h.Client();
    if (!tc.fresh) {
      ASSERT_FALSE(c.ok());
      // Damage met inside a file with a valid header surfaces as a DatabaseFault, the kind that
      // recreate answers. The outright rejection is an ordinary error, which is why recreate does
      // not help there.
      EXPECT_EQ(As<DatabaseFault>(c.error()) != nullptr, tc.damage != Damage::NotADatabase) << c.error().Message();
      EXPECT_NE(c.error().Message().find(path), std::string::npos) << c.error().Message();
      EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"receiver_filelog_"}));
      EXPECT_EQ(testing::ReadFile(path), damaged);
      continue;
    }
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // An absent key reads as empty, so this shows that the old data is not in the new file.
    EXPECT_EQ(*(*c)->Get(Bg(), "key1"), "");
    ASSERT_TRUE((*c)->Set(Bg(), "new", "data").ok());
    std::vector<std::string> files = Listing(dir.Path());
    ASSERT_EQ(files.size(), 2u);
    // The database name is a prefix of the backup name and therefore sorts first, which leaves the
    // backup at index 1.
    const std::string& backup = files[1];
    EXPECT_EQ(files[0], "receiver_filelog_");
    // The time in the name varies from run to run, so only the length and the fixed ends are
    // compared: 17 characters of file name plus a dot in front, and the 8 of "Z.backup" behind.
    ASSERT_EQ(backup.size(), std::string("receiver_filelog_.20250307T140509.123Z.backup").size()) << backup;
    EXPECT_EQ(backup.substr(0, 18), "receiver_filelog_.");
    EXPECT_EQ(backup.substr(backup.size() - 8), "Z.backup");
    EXPECT_EQ(testing::ReadFile(dir.Join(backup)), damaged);
    auto warned = h.logs->WithMessage("Database corruption detected, recreating database file");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Find("file")->AsString(), path);
    EXPECT_FALSE(warned[0].Find("panic")->AsString().empty());
    auto renamed = h.logs->WithMessage("Corrupted database file renamed");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].Find("backup")->AsString(), dir.Join(backup));
  }
}

TEST(FileStorageTest, CompactionOnStart) {
  TempDir dir;
  const std::string path = dir.Join("receiver_filelog_");
  {
    Harness h(TestConfig(dir.Path()));
    auto c = h.Client();
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*c)->Set(Bg(), "k" + std::to_string(i), std::string(40000, 'x')).ok());
    // Only k0 survives, 40,000 of the 4,000,000 bytes written. Deleting does not give the space
    // back to the file system, so the file stays large until it is compacted.
    for (int i = 1; i < 100; ++i) ASSERT_TRUE((*c)->Delete(Bg(), "k" + std::to_string(i)).ok());
    ASSERT_TRUE((*c)->Close(Bg()).ok());
  }
  const auto before = std::filesystem::file_size(path);
  Config cfg = TestConfig(dir.Path());
  cfg.compaction.on_start = true;
  // A directory apart from the database, so that removing it further down breaks compaction
  // without touching the stored data.
  TempDir tmp;
  cfg.compaction.directory = tmp.Path();
  Harness h(cfg);
  auto c = h.Client();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Checked while the client is open: compaction has finished by the time GetClient returns, and
  // its result sits at the original path.
  EXPECT_LT(std::filesystem::file_size(path), before / 10);
  EXPECT_EQ(*(*c)->Get(Bg(), "k0"), std::string(40000, 'x'));
  EXPECT_EQ(h.logs->WithMessage("finished compaction").size(), 1u);
  ASSERT_TRUE((*c)->Close(Bg()).ok());

  // A compaction that fails is logged and the client is still handed out.
  std::filesystem::remove_all(tmp.Path());
  // on_start applies to each GetClient call, so this one tries to compact again and finds the
  // directory gone.
  auto still = h.Client();
  ASSERT_TRUE(still.ok()) << still.error().Message();
  EXPECT_EQ(*(*still)->Get(Bg(), "k0"), std::string(40000, 'x'));
  auto failed = h.logs->WithMessage("compaction on start failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].entry.level, Level::Error);
  EXPECT_NE(failed[0].Find("error")->AsString().find(tmp.Path()), std::string::npos);
}

TEST(FileStorageTest, CleanupOnStart) {
  TempDir dir;
  TempDir tmp;
  for (const char* f : {"tempdb123", "tempdb456", "receiver_filelog_", "other"}) testing::WriteFile(tmp.Join(f), "x");
  Config cfg = TestConfig(dir.Path());
  cfg.compaction.directory = tmp.Path();
  // With cleanup_on_start unset, Start must leave all four files alone.
  Harness off(cfg);
  ASSERT_TRUE(off.ext->Start(Bg(), nullptr).ok());
  EXPECT_EQ(Listing(tmp.Path()).size(), 4u);

  cfg.compaction.cleanup_on_start = true;
  Harness on(cfg);
  ASSERT_TRUE(on.ext->Start(Bg(), nullptr).ok());
  // Only the "tempdb" prefix selects a file, so a database stored in the compaction directory
  // survives.
  EXPECT_EQ(Listing(tmp.Path()), (std::vector<std::string>{"other", "receiver_filelog_"}));
  std::vector<std::string> deleted;
  for (const auto& l : on.logs->WithMessage("cleanup")) deleted.push_back(l.Find("deletedFile")->AsString());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{tmp.Join("tempdb123"), tmp.Join("tempdb456")}));

  // A directory name that is not a valid pattern fails the start.
  cfg.compaction.directory = tmp.Join("[bad");
  Harness bad(cfg);
  Error err = bad.ext->Start(Bg(), nullptr);
  EXPECT_EQ(err.Message(), "syntax error in pattern");
  EXPECT_EQ(bad.logs->WithMessage("cleanup error listing temporary files").size(), 1u);
}

TEST(FileStorageTest, CreatesMissingDirectories) {
  TempDir dir;
  Config cfg = TestConfig(dir.Join("a/b/c"));
  cfg.compaction.on_start = true;
  cfg.compaction.directory = dir.Join("tmp");
  cfg.create_directory = true;
  cfg.directory_permissions = "0750";
  // The mask would otherwise clear bits from the requested mode and make the check below depend on
  // the environment. It belongs to the whole process, so it is restored right after the call.
  const mode_t old = ::umask(0);
  Result<std::shared_ptr<LocalFileStorage>> made = NewLocalFileStorage(Logger(), cfg);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The parents made along the way must carry the configured mode as well, not just the last
  // directory.
  for (const char* sub : {"a", "a/b", "a/b/c", "tmp"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join(sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << sub;
  }
  // A failed creation stops the extension: a dangling link in the way.
  std::filesystem::create_symlink(dir.Join("nowhere"), dir.Join("link"));
  // The link exists but its target does not, so creating anything below it fails with ENOENT.
  cfg.directory = dir.Join("link/sub");
  made = NewLocalFileStorage(Logger(), cfg);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "mkdir " + dir.Join("link/sub") + ": No such file or directory");
}

TEST(FileStorageFactoryTest, TypeStabilityAndCreate) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("file_storage"));
  EXPECT_EQ(f->Stability(), component::StabilityLevel::Beta);
  // What the configuration's references are checked against: the storage
  // interface the created extension has (below).
  EXPECT_EQ(f->Offers(), std::set<extension::Offer>{extension::Offer::Storage});
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  const Config* rc = component::RecordOf<Config>(cfg);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->directory, "/var/lib/tessark/file_storage");

  // A valid configuration record of another type, so Create has to notice the type itself.
  struct Other {
    static cfgmap::FieldList<Other> Fields() { return {}; }
  };
  extension::Settings set;
  set.id = component::MustNewID("file_storage");
  auto other = f->Create(Bg(), set, component::NewConfig(Other{}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "configuration is not a file_storage configuration record");

  TempDir dir;
  auto made = f->Create(Bg(), set, component::NewConfig(TestConfig(dir.Path())));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Create returns a general extension; users of storage reach GetClient through this interface,
  // so the cast must succeed for the declared offer to hold.
  auto* ext = dynamic_cast<storage::Extension*>(made->get());
  ASSERT_NE(ext, nullptr);
  auto c = ext->GetClient(Bg(), component::Kind::Exporter(), component::MustNewIDWithName("otlp", "backup"), "logs");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("exporter_otlp_backup_logs")));
}

}  // namespace
}  // namespace quarnel::filestorage
