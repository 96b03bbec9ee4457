/*
 * Tests the file storage defaults and runs YAML texts through decoding and validation, comparing
 * the exact error message of each bad one. The table test fills placeholders in both the YAML and
 * the expected message with paths from one temporary directory, so a case can meet an existing
 * directory, a missing one or a plain file. A last configuration checks that decoded values reach
 * their fields.
 */
#include "extension/storage/filestorage/config.h"
#include "service/internal/testutil/configure.h"

#include <gtest/gtest.h>

#include <regex>

#include "cfgmap/yaml.h"
#include "extension/storage/filestorage/factory.h"
#include "extension/storage/filestorage/testing_util.h"

namespace quarnel::filestorage {
namespace {

// The configuration as the service makes it.
Result<Config> Configure(std::string_view yaml) {
  return service::testutil::ConfigureRecord<Config>(NewFactory(), yaml);
}

// Spells the values out instead of sharing constants with config.cc, so a changed default fails
// here until both places agree.
TEST(FileStorageConfigTest, Defaults) {
  Config d = DefaultConfig();
  EXPECT_EQ(d.directory, "/var/lib/tessark/file_storage");
  EXPECT_EQ(d.timeout, std::chrono::seconds(1));
  EXPECT_EQ(d.max_size, 0);
  // One chain covers three flags: a failure tells that at least one is set, not which.
  EXPECT_FALSE(d.fsync || d.create_directory || d.recreate);
  EXPECT_EQ(d.directory_permissions, "0750");
  EXPECT_FALSE(d.compaction.on_start || d.compaction.on_rebound || d.compaction.cleanup_on_start);
  EXPECT_EQ(d.compaction.directory, "/var/lib/tessark/file_storage");
  EXPECT_EQ(d.compaction.rebound_needed_threshold_mib, 100);
  EXPECT_EQ(d.compaction.rebound_trigger_threshold_mib, 10);
  EXPECT_EQ(d.compaction.max_transaction_size, 65536);
  EXPECT_EQ(d.compaction.check_interval, std::chrono::seconds(5));
}

TEST(FileStorageConfigTest, DecodesAndValidates) {
  // The whole table shares this directory. The create_directory case must leave {m} missing,
  // because a later on_start case still expects stat to fail on it.
  testing::TempDir dir;
  testing::WriteFile(dir.Join("file"), "x");
  // {d}: an existing directory; {m}: a missing one; {f}: a file.
  struct Case {
    std::string yaml;
    std::string err;  // empty: valid
  };
  // The case with empty YAML needs a machine without /var/lib/tessark/file_storage. Sizes are in
  // bytes: 104857600 is 100 MiB, just enough for the default needed threshold, and one byte less
  // fails. With 5242880, or 5 MiB, a needed threshold of 1 passes and the default trigger
  // threshold of 10 fails. Octal 20000000000 is 2^31, one above the largest value accepted without
  // a minus sign. The message for the bogus key comes from decoding, not from Validate.
  const Case cases[] = {
      {"directory: {d}", ""},
      {"directory: {d}\ntimeout: 0s\nfsync: true\nrecreate: true\nmax_size: 1", ""},
      {"",
       "directory must exist: stat /var/lib/tessark/file_storage: No such file or directory. You can enable the "
       "create_directory option to automatically create it"},
      {"directory: {m}",
       "directory must exist: stat {m}: No such file or directory. You can enable the "
       "create_directory option to automatically create it"},
      {"directory: {m}\ncreate_directory: true", ""},
      {"directory: {f}", "{f} is not a directory"},
      {"directory: {f}/sub", "problem accessing configured directory: {f}/sub, err: stat {f}/sub: Not a directory"},
      // The compaction directory counts only when compaction is on.
      {"directory: {d}\ncompaction: {directory: {m}}", ""},
      {"directory: {d}\ncompaction: {directory: {m}, on_start: true}",
       "directory must exist: stat {m}: No such file or directory. You can enable the create_directory option to "
       "automatically create it"},
      {"directory: {d}\ncompaction: {directory: {f}, on_rebound: true}", "{f} is not a directory"},
      {"directory: {d}\ncompaction: {max_transaction_size: -1}",
       "max transaction size for compaction cannot be less than 0"},
      {"directory: {d}\nmax_size: -1", "max size cannot be less than 0"},
      // Thresholds against max_size, only with on_rebound.
      {"directory: {d}\nmax_size: 104857600\ncompaction: {directory: {d}, on_rebound: true}", ""},
      {"directory: {d}\nmax_size: 104857599\ncompaction: {directory: {d}, on_rebound: true}",
       "compaction rebound needed threshold cannot be greater than max size"},
      {"directory: {d}\nmax_size: 104857599", ""},
      {"directory: {d}\nmax_size: 5242880\ncompaction: {directory: {d}, on_rebound: true, "
       "rebound_needed_threshold_mib: 1}",
       "compaction rebound trigger threshold cannot be greater than max size"},
      {"directory: {d}\ncompaction: {directory: {d}, on_rebound: true, check_interval: 0s}",
       "compaction check interval must be positive when rebound compaction is set"},
      {"directory: {d}\ncompaction: {check_interval: 0s}", ""},
      // Permission bits, examined only with create_directory.
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: '0777'", ""},
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: '+700'", ""},
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: '1777'",
       "directory_permissions contain invalid bits for file access"},
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: '-1'",
       "directory_permissions contain invalid bits for file access"},
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: '8'",
       "directory_permissions value must be a valid octal representation"},
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: '0o755'",
       "directory_permissions value must be a valid octal representation"},
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: ''",
       "directory_permissions value must be a valid octal representation"},
      {"directory: {d}\ncreate_directory: true\ndirectory_permissions: '20000000000'",
       "directory_permissions value must be a valid octal representation"},
      {"directory: {d}\ndirectory_permissions: 'rwx'", ""},
      {"directory: {d}\ncompaction: {bogus: 1}", "'compaction' has invalid keys: bogus"},
  };
  // Replaces only {d}, {m} and {f}, so the braces of YAML flow maps survive: '{directory: {d}}'
  // keeps its outer pair. The braces are escaped because they are regex metacharacters.
  auto fill = [&](std::string s) {
    s = std::regex_replace(s, std::regex("\\{d\\}"), dir.Path());
    s = std::regex_replace(s, std::regex("\\{m\\}"), dir.Join("missing/dir"));
    return std::regex_replace(s, std::regex("\\{f\\}"), dir.Join("file"));
  };
  for (const Case& tc : cases) {
    // Names the YAML in failure output, since all cases share the same few checks.
    SCOPED_TRACE(tc.yaml);
    Result<Config> cfg = Configure(fill(tc.yaml));
    if (tc.err.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    } else {
      // Ends the whole test if a bad configuration is accepted, since the next line reads an error
      // that would not be there.
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), fill(tc.err));
    }
  }

  // Decoded values land in their fields.
  Result<Config> cfg = Configure(fill(
      "directory: {d}\ntimeout: 250ms\nmax_size: 1048576\nfsync: true\ncompaction: {on_start: true, directory: {d}, "
      "rebound_needed_threshold_mib: 5, rebound_trigger_threshold_mib: 1, max_transaction_size: 0, check_interval: "
      "1m, cleanup_on_start: true}"));
  // Guards the accesses through cfg below. The max_size of 1 MiB is under the needed threshold of
  // 5 MiB and passes only because on_rebound is off. Each value checked differs from its default,
  // so a field that decoding skipped would show.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(cfg->max_size, 1048576);
  EXPECT_TRUE(cfg->fsync);
  EXPECT_TRUE(cfg->compaction.on_start && cfg->compaction.cleanup_on_start);
  EXPECT_EQ(cfg->compaction.rebound_needed_threshold_mib, 5);
  EXPECT_EQ(cfg->compaction.rebound_trigger_threshold_mib, 1);
  EXPECT_EQ(cfg->compaction.max_transaction_size, 0);
  EXPECT_EQ(cfg->compaction.check_interval, std::chrono::minutes(1));
}

}  // namespace
}  // namespace quarnel::filestorage
