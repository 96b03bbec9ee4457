/*
 * Checks which keys name files, how the walk collects them, and how two fingerprints compare. The
 * tests on real files work in a temporary directory and fingerprint a small configuration that
 * points into it; the table of FileChange cases does so before and after a change on disk. The
 * tests of the comparing functions build their records by hand, with Digest or directly, and need
 * no files.
 */
#include "tessark/named_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/named_file.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::tessark {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the text has reached the file
// before a fingerprint reads it.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

TEST(NamedFilesTest, KeysThatNameFiles) {
  // The false rows sit close to the rules: scrape_failure_log_file also ends in "_file" and is
  // turned down only because "_log_file" is tested first, while file_storage has "file" at the
  // wrong end.
  for (const auto& [key, names] : std::vector<std::pair<std::string, bool>>{
           {"cert_file", true},
           {"client_ca_file", true},
           {"bearer_token_file", true},
           {"certificate", true},
           {"client_key", true},
           {"cert_pem", false},
           {"scrape_failure_log_file", false},
           {"file_storage", false},
           {"files", false},
           {"include", false},
           {"profile", false},
       }) {
    EXPECT_EQ(NamesAFile(key), names) << key;
  }
}

TEST(NamedFilesTest, EveryNamedFileOfMapsAndListsIsTaken) {
  const fstest::TempDir dir("named_files");
  const std::string cert = dir / "a.crt";
  WriteText(cert, "A");
  // The empty map ahead of the token entry puts that entry at list position 1, which shows that
  // the place carries the real index. The keys beside cert_file each miss one condition: a
  // non-empty text, a string value, or a key that names a file.
  const Plain conf = Plain::Map{
      {"receivers",
       Plain::Map{{"otlp", Plain::Map{{"tls", Plain::Map{{"cert_file", cert},
                                                         {"key_file", ""},        // unset
                                                         {"ca_file", 3},          // not a name
                                                         {"cert_pem", cert}}}}},  // not a file key
                  {"prometheus",
                   Plain::Map{{"scrape_configs",
                               Plain::List{Plain::Map{}, Plain::Map{{"bearer_token_file", dir / "missing"}}}}}}}},
  };
  const NamedFiles files = FingerprintNamedFiles(conf);
  std::vector<ConfigPlace> places;
  for (const auto& [place, state] : files) places.push_back(place);
  EXPECT_EQ(places,
            (std::vector<ConfigPlace>{{"receivers", "otlp", "tls", "cert_file"},
                                      {"receivers", "prometheus", "scrape_configs", "1", "bearer_token_file"}}));
  // The map is ordered by place and "otlp" sorts before "prometheus", so begin is the certificate
  // and rbegin the missing token file.
  EXPECT_EQ(files.begin()->second.path, cert);
  EXPECT_TRUE(files.begin()->second.readable);
  // A refusal names the place of the key and the file.
  EXPECT_EQ(files.rbegin()->second.state, "receivers::prometheus::scrape_configs::1::bearer_token_file " +
                                              Quote(dir / "missing") + " cannot be opened: No such file or directory");
  EXPECT_FALSE(files.rbegin()->second.readable);
}

// What happens to the named file between two fingerprints, and whether
// the second sees a change.
struct FileChange {
  std::string name;
  std::function<void(const fs::path&)> before;  // makes the file (or not)
  std::function<void(const fs::path&)> change;
  bool changed;
};

// The same length and modification time: only the content tells.
void SameSizeSameTime(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  WriteText(p, "B");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Makes a file one byte past the limit by setting its length, without writing that much data. A
// failed ASSERT in this helper leaves only the helper; the calling test goes on.
void Large(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kNamedFileLimit + 1), 0);
  ::close(fd);
}

TEST(NamedFilesTest, ChangesSeenBetweenTwoFingerprints) {
  // The text is captured by copy because the returned function is stored in a FileChange and runs
  // after the argument is gone.
  auto text = [](const std::string& t) { return [t](const fs::path& p) { WriteText(p, t); }; };
  auto nothing = [](const fs::path&) {};
  // The same content in a new file renamed over the old one.
  auto replaced_alike = [](const fs::path& p) {
    // The rename puts a different file at the same path, so this case shows that only path and
    // content count, not the file's identity.
    WriteText(p.string() + ".new", "A");
    fs::rename(p.string() + ".new", p);
  };
  auto removed = [](const fs::path& p) { fs::remove(p); };
  // One byte more than Large leaves: the file has changed, yet the refusal must read the same for
  // the two records to be equal.
  auto grown = [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), kNamedFileLimit + 2), 0); };
  auto fifo = [](const fs::path& p) {
    // The old file has to go first, since mkfifo fails on a path that exists.
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  for (const FileChange& c : {
           FileChange{"untouched", text("A"), nothing, false},
           FileChange{"replaced by the same content", text("A"), replaced_alike, false},
           FileChange{"renewed", text("A"), text("AB"), true},
           FileChange{"renewed, same size and modification time", text("A"), SameSizeSameTime, true},
           FileChange{"removed", text("A"), removed, true},
           FileChange{"still missing", nothing, nothing, false},
           FileChange{"appeared", nothing, text("A"), true},
           FileChange{"past the bound", text("A"), Large, true},
           // Refused alike: what the running service was built without.
           FileChange{"past the bound, grown", Large, grown, false},
           FileChange{"a FIFO in its place", text("A"), fifo, true},
       }) {
    SCOPED_TRACE(c.name);
    const fstest::TempDir dir("named_files");
    const fs::path file = dir / "token";
    c.before(file);
    // The configuration names a single file, so the list of changes is either this one place or
    // empty.
    const Plain conf = Plain::Map{{"extensions", Plain::Map{{"auth", Plain::Map{{"token_file", file.string()}}}}}};
    const NamedFiles first = FingerprintNamedFiles(conf);
    c.change(file);
    const NamedFiles second = FingerprintNamedFiles(conf);
    const std::vector<ConfigPlace> changed = ChangedNamedFiles(first, second);
    if (c.changed) {
      EXPECT_EQ(changed, (std::vector<ConfigPlace>{{"extensions", "auth", "token_file"}}));
    } else {
      // Both states are printed on failure; begin is valid even for a missing file, because a
      // refusal is recorded like a digest.
      EXPECT_TRUE(changed.empty()) << first.begin()->second.state << " / " << second.begin()->second.state;
    }
  }
}

// Builds a readable record with a made-up digest; the comparing functions look only at the fields,
// so it need not be a real hash.
NamedFile Digest(const std::string& path, const std::string& digest) {
  return {.path = path, .state = "xxh128 " + digest, .readable = true};
}

TEST(NamedFilesTest, PlacesOnOneSideOnlyAreChanges) {
  // The receivers entry is equal on both sides. The exporters entry exists only in a and the
  // extensions entry only in b, so the expected order is first the place that went, then the place
  // that came.
  const NamedFiles a = {{{"receivers", "r", "ca_file"}, Digest("/x", "1")},
                        {{"exporters", "e", "ca_file"}, Digest("/x", "1")}};
  const NamedFiles b = {{{"receivers", "r", "ca_file"}, Digest("/x", "1")},
                        {{"extensions", "e", "ca_file"}, Digest("/y", "1")}};
  const std::vector<ConfigPlace> changed = ChangedNamedFiles(a, b);
  EXPECT_EQ(changed, (std::vector<ConfigPlace>{{"exporters", "e", "ca_file"}, {"extensions", "e", "ca_file"}}));
  EXPECT_TRUE(ChangedNamedFiles(a, a).empty());
  // The exporters place is absent from b, so its path "/x" is taken from a, while the extensions
  // place takes "/y" from b.
  EXPECT_EQ(ChangedFilesField(a, b, changed),
            (Plain::List{Plain("/x (exporters::e::ca_file)"), Plain("/y (extensions::e::ca_file)")}));
}

// A pipe is refused by name, without waiting for a writer.
TEST(NamedFilesTest, PipeIsNotRead) {
  const fstest::TempDir dir("named_files");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody opens the other end, so a reader that waited for a writer would hang the test here.
  const NamedFile state = NamedFileState("extensions::a::token_file", fifo);
  EXPECT_FALSE(state.readable);
  EXPECT_EQ(state.state, "extensions::a::token_file " + Quote(fifo.string()) + " is a FIFO, not a regular file");
}

// What keeps the running service on a reload: a file refused now, unless
// the running service was built with the same refusal.
TEST(NamedFilesTest, UnreadableFilesRefuseAReload) {
  const NamedFile good = Digest("/a", "1");
  const NamedFile missing{.path = "/a", .state = "x::ca_file \"/a\" cannot be opened", .readable = false};
  const NamedFile fifo{.path = "/a", .state = "x::ca_file \"/a\" is a FIFO, not a regular file", .readable = false};
  const ConfigPlace at = {"x", "ca_file"};
  const ConfigPlace other = {"y", "ca_file"};
  // Going from good to good or from missing to the same missing gives no error. Going from good to
  // missing, or from missing to a FIFO, reports the new refusal.
  EXPECT_FALSE(UnreadableNamedFiles({{at, good}}, {{at, good}}));
  EXPECT_EQ(UnreadableNamedFiles({{at, good}}, {{at, missing}}).Message(), missing.state);
  EXPECT_FALSE(UnreadableNamedFiles({{at, missing}}, {{at, missing}}));
  EXPECT_EQ(UnreadableNamedFiles({{at, missing}}, {{at, fifo}}).Message(), fifo.state);
  // The refusal is the same but stands at another place; the lookup is by place, so it is
  // reported.
  EXPECT_EQ(UnreadableNamedFiles({{at, missing}}, {{other, missing}}).Message(), missing.state);
  // With nothing running, every refusal is new; "x" sorts before "y", which fixes the order of the
  // two lines.
  EXPECT_EQ(UnreadableNamedFiles({}, {{at, missing}, {other, fifo}}).Message(), missing.state + "\n" + fifo.state);
}

}  // namespace
}  // namespace quarnel::tessark
