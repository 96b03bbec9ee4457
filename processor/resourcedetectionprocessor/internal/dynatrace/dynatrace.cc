/*
 * Reads a properties file line by line and turns the allowed keys into string attributes of a
 * resource. NewDetector fixes the directory and NewDetectorInDirectory takes another, and both
 * build the same Detector. Its Detect opens the file afresh on each call, so the next detection
 * picks up a file that has appeared or changed since the last one.
 */
#include "processor/resourcedetectionprocessor/internal/dynatrace/dynatrace.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quarnel::resourcedetectionprocessor::dynatrace {

namespace {

constexpr std::string_view kAllowed[] = {"dt.entity.host", "host.name", "dt.smartscape.host"};
constexpr size_t kMaxLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

class Detector final : public internal::Detector {
 public:
  Detector(Logger logger, std::string directory) : logger_(std::move(logger)), directory_(std::move(directory)) {}

  Result<internal::Detected> Detect(const Context&) override {
    internal::Detected out;
    const std::string path = directory_ + "/dt_host_metadata.properties";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (errno == ENOENT) return out;
      return Error::New("open " + path + ": " + std::strerror(errno));
    }
    const tcommon::Map attrs = out.resource->Attributes();
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) return Error::New("read " + path + ": a line is longer than 64 KiB");
      // getline strips only the '\n', and binary mode keeps the '\r' of a CRLF file. Left in
      // place, it would let an empty value such as "host.name=" pass the check below.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The first '=' splits the line, so "host.name=a=b" gives the key host.name and the value
      // a=b.
      const size_t eq = line.find('=');
      if (eq == std::string::npos) {
        logger_.Warn("Skipping line as it does not match the expected format of '<key>=<value>", {{"line", line}});
        continue;
      }
      const std::string_view key = std::string_view(line).substr(0, eq);
      const std::string_view value = std::string_view(line).substr(eq + 1);
      if (key.empty() || value.empty()) continue;
      bool allowed = false;
      for (std::string_view a : kAllowed) allowed = allowed || a == key;
      // Only the value is trimmed: "host.name= x " stores x, while " host.name=x" matches no
      // allowed key and is dropped.
      if (allowed) attrs.PutStr(key, TrimSpace(value));
    }
    // The loop ends on end of file and on a read error alike; bad() tells the second apart.
    if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
    return out;
  }

 private:
  Logger logger_;
  std::string directory_;
};

}  // namespace

std::shared_ptr<internal::Detector> NewDetectorInDirectory(Logger logger, std::string directory) {
  return std::make_shared<Detector>(std::move(logger), std::move(directory));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig&, bool) {
  return NewDetectorInDirectory(set.telemetry.logger, std::string(kEnrichmentDirectory));
}

}  // namespace quarnel::resourcedetectionprocessor::dynatrace
