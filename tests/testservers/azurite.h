// A blob storage emulator for tests: azurite's blob service (npm's
// azurite@3.35.0, installed by scripts/setup.sh into
// ${QUARNEL_TOOLS_DIR:-$HOME/.cache/quarnel-tools}/azurite) on a free
// loopback port, its data in memory, or in a temporary directory so that a
// restart keeps the blobs. It serves the development account
// devstoreaccount1, signed with the account's published key.
//
//   auto a = testservers::StartOrFail<testservers::Azurite>();
//   if (!a) GTEST_SKIP() << testservers::Azurite::SkipReason();
//   ASSERT_TRUE(a->CreateContainer("checkpoints"));
//   ... a->ConnectionString() ...
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"
#include "tests/testservers/start.h"

namespace quarnel::testservers {

class Azurite {
 public:
  struct Options {
    // The blobs on disk (in the temporary directory) rather than in memory:
    // they outlive a Stop and Restart.
    bool on_disk = false;
  };

  static std::unique_ptr<Azurite> Start() { return Start(Options{}); }
  static std::unique_ptr<Azurite> Start(const Options& opts);
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "azurite";

  // The emulator's development account and its key. The key is the one
  // Microsoft publishes for the storage emulators (the same on every
  // installation), not a secret.
  static constexpr const char* kAccount = "devstoreaccount1";
  static constexpr const char* kAccountKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

  int Port() const { return port_; }
  // http://127.0.0.1:<port>/devstoreaccount1
  std::string BlobEndpoint() const;
  // A storage connection string of the account, signed with key (the
  // account's own when empty).
  std::string ConnectionString(const std::string& key = "") const;
  // A connection string holding an account shared access signature (blob
  // service; containers and objects; read, write, list, create) valid
  // from an hour ago for the given time.
  std::string SasConnectionString(std::chrono::seconds valid_for = std::chrono::hours(1)) const;
  // The signature part (sv=...&sig=...) of such a string.
  std::string AccountSas(std::chrono::seconds valid_for = std::chrono::hours(1)) const;

  // Creates a container with a SharedKey-signed request; true when it was
  // created or already existed.
  bool CreateContainer(const std::string& name) const;

  // SIGTERM and wait: the service is gone (connections refused).
  void Stop() { proc_.Stop(); }
  // SIGSTOP / SIGCONT: it keeps its connections and answers nothing.
  void Pause() { proc_.Pause(); }
  void Resume() { proc_.Resume(); }
  // Starts it again on the same port (after Stop, or killing it); true once
  // it answers. In memory, it starts empty.
  bool Restart();

 private:
  Azurite() = default;
  bool Run();
  Options opts_;
  fstest::TempDir dir_{"quarnel-azurite"};
  int port_ = 0;
  ServerProcess proc_;
};

}  // namespace quarnel::testservers
