// Writes the seed corpora of the OTLP fuzz targets: small random requests and
// responses of every signal built by the libprotobuf oracle (as the oracle
// tests build them), in protobuf and, through our own codec, in OTLP/JSON.
// Deterministic: the same seeds come out on every run.
//
//   otlp_fuzz_seeds <fuzz/corpus>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/codec_test_support.h"

namespace {

using namespace quarnel::tdata;
namespace fs = std::filesystem;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace colprofiles = opentelemetry::proto::collector::profiles::v1development;

constexpr size_t kMaxSeedSize = 4096;  // small seeds keep short runs quick
constexpr int kPerType = 4;

void Write(const fs::path& dir, const std::string& name, uint8_t selector, const std::string& body) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(selector));
  out << body;
}

// kPerType random messages of type Msg under kMaxSeedSize, as protobuf bytes.
template <class Msg>
std::vector<std::string> Messages(uint64_t seed) {
  std::vector<std::string> out;
  std::mt19937_64 rng(seed);
  for (int attempt = 0; attempt < 10000 && int(out.size()) < kPerType; ++attempt) {
    Msg msg;
    otlp::testing::FillRandom(&msg, rng, 3);
    otlp::testing::DropEmptyEmbedded(&msg);
    std::string bytes = msg.SerializeAsString();
    if (!bytes.empty() && bytes.size() <= kMaxSeedSize) out.push_back(std::move(bytes));
  }
  return out;
}

template <class Rec>
std::string AsJSON(const std::string& proto) {
  Rec rec;
  if (otlp::UnmarshalProto(reinterpret_cast<const uint8_t*>(proto.data()), proto.size(), rec)) return "";
  std::string json;
  otlp::MarshalJSON(rec, json);
  return json;
}

// One request type: protobuf seeds for otlp_proto_fuzz (selector `proto_kind`)
// and JSON seeds for otlp_json_fuzz (selector `json_kind`).
template <class Rec, class Msg>
void Request(const fs::path& corpus, const std::string& name, uint8_t proto_kind, uint8_t json_kind) {
  int i = 0;
  for (const std::string& bytes : Messages<Msg>(proto_kind)) {
    std::string id = name + "-" + std::to_string(i++);
    Write(corpus / "otlp_proto_fuzz", id, proto_kind, bytes);
    std::string json = AsJSON<Rec>(bytes);
    if (!json.empty()) Write(corpus / "otlp_json_fuzz", id + ".json", json_kind, json);
    if (name == "profiles") {
      Write(corpus / "profiles_marshal_fuzz", id, 0, bytes);
      if (!json.empty()) Write(corpus / "profiles_marshal_fuzz", id + ".json", 1, json);
    }
  }
}

template <class Msg>
void Response(const fs::path& corpus, const std::string& name, uint8_t kind) {
  int i = 0;
  for (const std::string& bytes : Messages<Msg>(kind)) {
    Write(corpus / "otlp_proto_fuzz", name + "-" + std::to_string(i++), kind, bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: otlp_fuzz_seeds <corpus directory>\n";
    return 2;
  }
  const fs::path corpus = argv[1];
  // Selectors: otlp_proto_fuzz takes the first byte modulo 8 (requests 0-3 in
  // the order logs, traces, metrics, profiles, then the responses);
  // otlp_json_fuzz modulo 4; profiles_marshal_fuzz 0 for protobuf, 1 for JSON.
  Request<ExportLogsServiceRequest, collogs::ExportLogsServiceRequest>(corpus, "logs", 0, 0);
  Request<ExportTraceServiceRequest, coltrace::ExportTraceServiceRequest>(corpus, "traces", 1, 1);
  Request<ExportMetricsServiceRequest, colmetrics::ExportMetricsServiceRequest>(corpus, "metrics", 2, 2);
  Request<ExportProfilesServiceRequest, colprofiles::ExportProfilesServiceRequest>(corpus, "profiles", 3, 3);
  Response<collogs::ExportLogsServiceResponse>(corpus, "logs-response", 4);
  Response<coltrace::ExportTraceServiceResponse>(corpus, "traces-response", 5);
  Response<colmetrics::ExportMetricsServiceResponse>(corpus, "metrics-response", 6);
  Response<colprofiles::ExportProfilesServiceResponse>(corpus, "profiles-response", 7);
  return 0;
}
