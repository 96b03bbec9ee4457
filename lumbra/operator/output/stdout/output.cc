/*
 * Writes entries as JSON lines to a replaceable stream. Process formats outside the lock, then
 * writes and flushes under the operator's mutex, looking up the stream for each entry, so a
 * changed writer takes effect on the next one.
 */
#include "lumbra/operator/output/stdout/output.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lumbra/entry/json.h"

namespace quarnel::stdoutput {

namespace {

std::atomic<std::FILE*> g_writer{nullptr};

// Null stands for standard output, so SetWriter(nullptr) undoes an earlier replacement.
std::FILE* Writer() {
  std::FILE* w = g_writer.load();
  return w != nullptr ? w : stdout;
}

}  // namespace

void SetWriter(std::FILE* out) { g_writer.store(out); }

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Output>();
  if (Error err = op->Init(output, settings)) return err;
  return operators::OperatorPtr(op);
}

Error Output::Process(const Context&, entry::EntryPtr e) {
  std::string out;
  Error err = entry::AppendJSON(out, *e, {.escape_html = true});
  // Added to the same buffer, so a line and its end go out in a single fwrite.
  out.push_back('\n');
  if (!err) {
    std::lock_guard lock(mu_);
    std::FILE* w = Writer();
    if (std::fwrite(out.data(), 1, out.size(), w) != out.size() || std::fflush(w) != 0) {
      err = Errorf("write: {}", std::strerror(errno));
    }
  }
  // Both logged and returned; the entry goes back to the pool even if nothing was written.
  if (err) Logger().Error("Failed to process entry", {ErrorField(err)});
  entry::Put(std::move(e));
  return err;
}

Error Output::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  std::vector<Error> errs;
  for (auto& e : entries) errs.push_back(Process(ctx, std::move(e)));
  return Join(errs, kErrorListSeparator);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: stdout
)";

void Register() {
  operators::Register(
      "stdout", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::stdoutput
