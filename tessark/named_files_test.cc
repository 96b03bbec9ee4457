#include "tessark/named_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/testing/tempdir.h"

namespace quarnel::tessark {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

TEST(NamedFilesTest, KeysThatNameFiles) {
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
  EXPECT_NE(files.begin()->second.find(cert), std::string::npos);
  EXPECT_NE(files.rbegin()->second.find("cannot open"), std::string::npos) << files.rbegin()->second;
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

void Large(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kWholeContentLimit + 1), 0);
  ::close(fd);
}

TEST(NamedFilesTest, ChangesSeenBetweenTwoFingerprints) {
  auto text = [](const std::string& t) { return [t](const fs::path& p) { WriteText(p, t); }; };
  auto nothing = [](const fs::path&) {};
  // The same content in a new file renamed over the old one.
  auto replaced_alike = [](const fs::path& p) {
    WriteText(p.string() + ".new", "A");
    fs::rename(p.string() + ".new", p);
  };
  auto removed = [](const fs::path& p) { fs::remove(p); };
  auto grown = [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), kWholeContentLimit + 2), 0); };
  for (const FileChange& c : {
           FileChange{"untouched", text("A"), nothing, false},
           FileChange{"replaced by the same content", text("A"), replaced_alike, false},
           FileChange{"renewed", text("A"), text("AB"), true},
           FileChange{"renewed, same size and modification time", text("A"), SameSizeSameTime, true},
           FileChange{"removed", text("A"), removed, true},
           FileChange{"still missing", nothing, nothing, false},
           FileChange{"appeared", nothing, text("A"), true},
           FileChange{"large, untouched", Large, nothing, false},
           FileChange{"large, grown", Large, grown, true},
       }) {
    SCOPED_TRACE(c.name);
    const fstest::TempDir dir("named_files");
    const fs::path file = dir / "token";
    c.before(file);
    const Plain conf = Plain::Map{{"extensions", Plain::Map{{"auth", Plain::Map{{"token_file", file.string()}}}}}};
    const NamedFiles first = FingerprintNamedFiles(conf);
    c.change(file);
    const NamedFiles second = FingerprintNamedFiles(conf);
    const std::vector<ConfigPlace> changed = ChangedNamedFiles(first, second);
    if (c.changed) {
      EXPECT_EQ(changed, (std::vector<ConfigPlace>{{"extensions", "auth", "token_file"}}));
    } else {
      EXPECT_TRUE(changed.empty()) << first.begin()->second << " / " << second.begin()->second;
    }
  }
}

TEST(NamedFilesTest, PlacesOnOneSideOnlyAreChanges) {
  const NamedFiles a = {{{"receivers", "r", "ca_file"}, "/x\nxxh128 1"},
                        {{"exporters", "e", "ca_file"}, "/x\nxxh128 1"}};
  const NamedFiles b = {{{"receivers", "r", "ca_file"}, "/x\nxxh128 1"},
                        {{"extensions", "e", "ca_file"}, "/x\nxxh128 1"}};
  EXPECT_EQ(ChangedNamedFiles(a, b),
            (std::vector<ConfigPlace>{{"exporters", "e", "ca_file"}, {"extensions", "e", "ca_file"}}));
  EXPECT_TRUE(ChangedNamedFiles(a, a).empty());
}

// A pipe or a device is known by what stat tells: opening or reading it
// must not wait for a writer.
TEST(NamedFilesTest, PipeIsNotRead) {
  const fstest::TempDir dir("named_files");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string state = NamedFileState(fifo);
  EXPECT_EQ(state.rfind("not a regular file", 0), 0u) << state;
  EXPECT_EQ(NamedFileState(fifo), state);
}

}  // namespace
}  // namespace quarnel::tessark
