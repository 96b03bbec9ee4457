// A file consumer that a restart test kills and starts again: tails the
// files matched by argv[1], keeps its checkpoint in the file storage at
// argv[2] and appends every token it hands on, one per line, to argv[3].
// Runs until SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "extension/storage/filestorage/client.h"
#include "lumbra/adapter/receiver.h"
#include "lumbra/fileconsumer/config.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/fileconsumer/manager.h"

using namespace quarnel;  // NOLINT: a small test program

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <include glob> <storage file> <output file>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fileconsumer::metadata::RegisterGates();
  int out = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  filestorage::Config scfg;
  scfg.fsync = true;
  auto client = filestorage::FileStorageClient::New(Logger(), argv[2], scfg);
  if (!client.ok()) {
    std::fprintf(stderr, "storage: %s\n", client.error().Message().c_str());
    return 1;
  }
  adapter::ClientPersister persister(*client);

  fileconsumer::Config cfg = fileconsumer::Config::NewDefault();
  cfg.criteria.include = {argv[1]};
  cfg.start_at = "beginning";
  cfg.poll_interval = std::chrono::milliseconds(20);
  auto mgr = cfg.Build(component::TelemetrySettings{}, [out](const Context&, std::span<const std::string_view> tokens,
                                                             const entry::Map&, int64_t, std::span<const int64_t>) {
    std::string buf;
    for (std::string_view t : tokens) {
      buf += t;
      buf += '\n';
    }
    // One write per batch; a kill may still cut it between pages, which the
    // test allows for by reading only lines that end in a newline.
    if (::write(out, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      return Error::New("short write");
    }
    return Error();
  });
  if (!mgr.ok()) {
    std::fprintf(stderr, "build: %s\n", mgr.error().Message().c_str());
    return 1;
  }
  if (Error err = (*mgr)->Start(&persister)) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*mgr)->Stop();
  (void)(*client)->Close(Context::Background());
  ::close(out);
  return 0;
}
