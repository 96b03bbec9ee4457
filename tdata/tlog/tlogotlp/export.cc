#include "tdata/tlog/tlogotlp/export.h"

namespace quarnel::tlogotlp {

// The adapter that holds the registered implementation (one per registration).
using RawLogsServer = tdata::otlp::RawExportServer<LogsExport>;

void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server) {
  tdata::otlp::RegisterExportService<LogsExport>(registry, std::move(server));
}

}  // namespace quarnel::tlogotlp
