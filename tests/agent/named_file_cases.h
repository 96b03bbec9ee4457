// What may stand where a configuration names a file, for the tests of the
// refusals of files that cannot be read (a FIFO, a device, a file without
// end, a directory, a loop, nothing).
//
//   for (const NamedFileCase& c : NamedFileCases()) { c.make(path); ... c.refusal ... }
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quarnel::agenttest {

// What may stand where a configuration names a file. `make` puts it at the
// path (nothing stands there before); `refusal` is what the agent says of
// it after the key and the quoted path.
struct NamedFileCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
  std::string refusal;
};

inline std::vector<NamedFileCase> NamedFileCases() {
  auto link_to = [](std::string target) {
    return [target](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); };
  };
  return {
      {.name = "FIFO",
       .make = [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       .refusal = "is a FIFO, not a regular file"},
      // A regular file of size 0 whose reads never end.
      {.name = "/proc/self/pagemap", .make = link_to("/proc/self/pagemap"), .refusal = "is larger than 4 MiB"},
      {.name = "/dev/zero", .make = link_to("/dev/zero"), .refusal = "is a character device, not a regular file"},
      {.name = "/dev/urandom", .make = link_to("/dev/urandom"), .refusal = "is a character device, not a regular file"},
      // 2 GB of zeros that take no disk.
      {.name = "sparse file of 2 GB",
       .make =
           [](const std::filesystem::path& p) {
             std::ofstream(p).close();
             std::filesystem::resize_file(p, uintmax_t{2} << 30);
           },
       .refusal = "is larger than 4 MiB"},
      {.name = "directory",
       .make = [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       .refusal = "is a directory, not a regular file"},
      {.name = "symbolic link loop",
       .make = [](const std::filesystem::path& p) { std::filesystem::create_symlink(p, p); },
       .refusal = "cannot be opened: Too many levels of symbolic links"},
      {.name = "deleted",
       .make = [](const std::filesystem::path&) {},
       .refusal = "cannot be opened: No such file or directory"},
  };
}

}  // namespace quarnel::agenttest
