#include "tdata/ttrace/ttraceotlp/export.h"

namespace quarnel::ttraceotlp {

// The adapter that holds the registered implementation (one per registration).
using RawTracesServer = tdata::otlp::RawExportServer<TracesExport>;

void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server) {
  tdata::otlp::RegisterExportService<TracesExport>(registry, std::move(server));
}

}  // namespace quarnel::ttraceotlp
