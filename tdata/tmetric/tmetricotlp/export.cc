#include "tdata/tmetric/tmetricotlp/export.h"

namespace quarnel::tmetricotlp {

// The adapter that holds the registered implementation (one per registration).
using RawMetricsServer = tdata::otlp::RawExportServer<MetricsExport>;

void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server) {
  tdata::otlp::RegisterExportService<MetricsExport>(registry, std::move(server));
}

}  // namespace quarnel::tmetricotlp
