// The `container` parser: reads the lines container runtimes write into
// their log files (docker JSON lines; the CRI format of containerd and
// CRI-O, "<time> <stream> <tag> <text>") into a clean entry: the text as
// body, the stream as attribute "log.iostream", the runtime's time as the
// entry's timestamp, and the pod and container named by the file's path as
// resource attributes. CRI lines split by the runtime (tag "P" until the
// closing "F") are joined again by an internal recombine operator whose
// output comes back through an internal emitter to this parser's outputs.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "lumbra/operator/helper/network.h"
#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::container {

inline constexpr std::string_view kDockerFormat = "docker";
inline constexpr std::string_view kCrioFormat = "crio";
inline constexpr std::string_view kContainerdFormat = "containerd";
inline constexpr std::string_view kRecombineInternalID = "recombine_container_internal";
inline constexpr size_t kPathCacheSize = 1024;

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = helper::NewParserConfig("container", "container");
  std::string format{};                                      // key `format`
  bool add_metadata_from_filepath = true;                    // key `add_metadata_from_filepath`
  helper::ByteSize max_log_size{.bytes = int64_t{1} << 20};  // key `max_log_size`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::parser, "ParserConfig"),
            cfgmap::Field<Config, std::string>("format", &Config::format)
                .Doc("Format of the lines: docker, crio or containerd; empty detects it for each record."),
            cfgmap::Field<Config, bool>("add_metadata_from_filepath", &Config::add_metadata_from_filepath)
                .Doc("Read namespace, pod name, pod UID, container name and restart count from the log.file.path "
                     "attribute into the resource."),
            cfgmap::Field<Config, helper::ByteSize>("max_log_size", &Config::max_log_size)
                .Doc("Largest record joined from partial lines, in bytes (a size such as 1MiB); a longer one is sent "
                     "as it is.")};
  }

  // Errors: the parser base's, "operator config has an invalid `format`
  // field.", "failed to create internal recombine config: %w".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

Config NewConfigWithID(std::string id);

// A file path -> resource attributes cache of fixed size, least recently
// used first out; safe for concurrent use.
class PathCache {
 public:
  explicit PathCache(size_t capacity) : capacity_(capacity) {}
  std::optional<entry::Map> Get(const std::string& key);
  void Add(const std::string& key, entry::Map value);
  size_t Size();

 private:
  using Item = std::pair<std::string, entry::Map>;
  std::mutex mu_;
  size_t capacity_;
  std::list<Item> items_;  // most recent first
  std::unordered_map<std::string, std::list<Item>::iterator> index_;
};

// The format of one line: "docker", "containerd" or "crio", or the error.
Result<std::string_view> DetectFormat(const entry::Value* value);
bool IsContainerdTimestamp(std::string_view ts);
// The five resource attributes named by a pod log path, or "failed to
// detect a valid log path".
Result<entry::Map> ParseLogPath(std::string_view path);

class Parser final : public helper::ParserOperator {
 public:
  ~Parser() override;
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;
  // Stops the internal operators when they were started.
  Error Stop() override;

 private:
  friend struct Config;
  void StartInternalOnce();
  Error HandleTimeAndAttributeMappings(entry::Entry& e, bool docker);
  Error ExtractMetadataFromPath(entry::Entry& e);
  // The internal emitter's consumer: writes the entries to the outputs;
  // lumbraerrors::ErrNotTaken when they did not take them from an input
  // that reads them again.
  Error ConsumeEntries(const Context& ctx, std::vector<entry::EntryPtr> entries);

  operators::OperatorPtr recombine_;
  operators::OperatorPtr emitter_;
  std::string format_;
  bool add_metadata_from_filepath_ = true;
  std::once_flag start_once_;
  std::atomic<bool> recombine_started_{false};
  std::unique_ptr<PathCache> cache_;
};

void Register();

}  // namespace quarnel::parser::container
