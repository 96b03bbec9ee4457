/*
 * Runs ReadNamedFile against real files, links, FIFOs and devices, and compares whole error
 * messages. The first test walks a table: every case creates its file in a fresh temporary
 * directory, reads it with its own limit and expects either content or a refusal. The other tests
 * cover what the table does not: a FIFO with both ends open, telling a missing file from other
 * failures, an empty path, and the wording of limits.
 */
#include "internal/base/named_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/testing/tempdir.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;

// An empty refusal means that the read must succeed and give want. The case "empty" sets both to
// nothing and so expects a successful read of zero bytes.
struct FileCase {
  std::string name;
  // Called inside the loop with that case's own directory, because the expected message contains
  // the path it returns.
  std::function<std::string(const fstest::TempDir&)> make;  // the path to read
  size_t limit = kNamedFileLimit;
  std::string want{};     // the content, when read
  std::string refusal{};  // the error's text after `ca_file "<path>" `, when refused
};

// The unnamed stream is destroyed at the end of its statement, so the text is flushed and the file
// closed before the path is returned to a reader.
std::string Write(const fstest::TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

TEST(NamedFileTest, ReadsRegularFilesAndRefusesTheRestByName) {
  // The two limit cases sit on either side of the check n > limit - out.size(): 100 > 100 is false
  // and the content is kept, 101 > 100 is true and the file is refused.
  const std::vector<FileCase> cases = {
      {.name = "a certificate",
       .make = [](auto& d) { return Write(d, "ca.pem", "-----BEGIN X-----\n"); },
       .want = "-----BEGIN X-----\n"},
      {.name = "empty", .make = [](auto& d) { return Write(d, "empty", ""); }, .want = ""},
      {.name = "exactly the limit",
       .make = [](auto& d) { return Write(d, "at", std::string(100, 'x')); },
       .limit = 100,
       .want = std::string(100, 'x')},
      {.name = "one byte past the limit",
       .make = [](auto& d) { return Write(d, "past", std::string(101, 'x')); },
       .limit = 100,
       .refusal = "is larger than 100 bytes"},
      {.name = "through a symbolic link",
       .make =
           [](auto& d) {
             const std::string target = Write(d, "target", "abc");
             // The open follows the link and fstat examines the opened target, so a link to a
             // regular file passes the type check.
             fs::create_symlink(target, d / "link");
             return d / "link";
           },
       .want = "abc"},
      {.name = "a FIFO without a writer",
       .make =
           [](auto& d) {
             ::mkfifo((d / "fifo").c_str(), 0600);
             return d / "fifo";
           },
       .refusal = "is a FIFO, not a regular file"},
      {.name = "a directory",
       .make =
           [](auto& d) {
             fs::create_directory(d / "dir");
             return d / "dir";
           },
       .refusal = "is a directory, not a regular file"},
      {.name = "/dev/zero",
       .make = [](auto&) { return std::string("/dev/zero"); },
       .refusal = "is a character device, not a regular file"},
      {.name = "/dev/urandom",
       .make = [](auto&) { return std::string("/dev/urandom"); },
       .refusal = "is a character device, not a regular file"},
      // A regular file of size 0 whose reads never end.
      {.name = "/proc/self/pagemap",
       .make = [](auto&) { return std::string("/proc/self/pagemap"); },
       .refusal = "is larger than 4 MiB"},
      {.name = "a sparse file of 2 GB",
       .make =
           [](auto& d) {
             const std::string p = d / "sparse";
             // resize_file needs an existing file, so an empty one is made first.
             std::ofstream(p).close();
             // Extends the file without writing data. The reported 2 GiB reserves no more than the
             // limit, and the refusal comes once the reads pass 4 MiB, which is 64 full buffers of
             // 65536 bytes.
             fs::resize_file(p, uintmax_t{2} << 30);
             return p;
           },
       .refusal = "is larger than 4 MiB"},
      {.name = "a symbolic link loop",
       .make =
           [](auto& d) {
             // The link names itself, so open fails with ELOOP and the type check is not reached.
             fs::create_symlink(d / "loop", d / "loop");
             return d / "loop";
           },
       .refusal = "cannot be opened: Too many levels of symbolic links"},
      {.name = "missing",
       .make = [](auto& d) { return d / "gone"; },
       .refusal = "cannot be opened: No such file or directory"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    fstest::TempDir dir("named_file");
    const std::string path = c.make(dir);
    Result<std::string> got = ReadNamedFile("ca_file", path, c.limit);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "ca_file " + Quote(path) + " " + c.refusal);
    }
  }
}

// The same FIFO with a writer that holds it open and writes without end is
// still refused, before anything is read.
TEST(NamedFileTest, RefusesAFIFOWithAWriter) {
  fstest::TempDir dir("named_file");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end comes first: a non-blocking open for writing fails with ENXIO while a FIFO has no
  // reader.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  const int wr = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(wr, 0);
  // Leaves a byte waiting in the FIFO, so the refusal must come from the file's type and not from
  // a lack of data.
  ASSERT_EQ(::write(wr, "x", 1), 1);
  Result<std::string> got = ReadNamedFile("token_file", fifo);
  ::close(wr);
  ::close(rd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "token_file " + Quote(fifo) + " is a FIFO, not a regular file");
}

TEST(NamedFileTest, AMissingFileIsKnownAsSuch) {
  fstest::TempDir dir("named_file");
  Result<std::string> missing = ReadNamedFile("environment_file", dir / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), NamedFileMissing()));
  // A directory can be opened for reading and is refused by its mode afterwards, so that error
  // does not wrap the sentinel.
  fs::create_directory(dir / "dir");
  Result<std::string> directory = ReadNamedFile("environment_file", dir / "dir");
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(Is(directory.error(), NamedFileMissing()));
}

TEST(NamedFileTest, AnEmptyPathNamesNoFile) {
  Result<std::string> got = ReadNamedFile("key_file", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "key_file names no file");
}

TEST(NamedFileTest, LimitTexts) {
  EXPECT_EQ(NamedFileLimitText(kNamedFileLimit), "4 MiB");
  // 64 << 10 is 65536, below 1 << 20, so the MiB branch is passed over and the KiB branch prints
  // 65536 >> 10.
  EXPECT_EQ(NamedFileLimitText(64 << 10), "64 KiB");
  EXPECT_EQ(NamedFileLimitText(100), "100 bytes");
  EXPECT_EQ(NamedFileLimitText(1), "1 byte");
}

}  // namespace
}  // namespace quarnel
