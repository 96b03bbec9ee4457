#include "components/components.h"

#include "exporter/otlphttpexporter/factory.h"
#include "extension/healthcheckextension/factory.h"
#include "extension/opampextension/factory.h"
#include "extension/storage/filestorage/factory.h"
#include "lumbra/operator/builtin/builtin.h"
#include "lumbra/operator/operator.h"
#include "processor/attributesprocessor/attributesprocessor.h"
#include "processor/batchprocessor/batchprocessor.h"
#include "processor/filterprocessor/filterprocessor.h"
#include "processor/k8sattributesprocessor/factory.h"
#include "processor/memorylimiterprocessor/memorylimiterprocessor.h"
#include "processor/resourcedetectionprocessor/resourcedetectionprocessor.h"
#include "processor/resourceprocessor/resourceprocessor.h"
#include "processor/transformprocessor/factory.h"
#include "receiver/dockerstatsreceiver/receiver.h"
#include "receiver/filelogreceiver/filelogreceiver.h"
#include "receiver/hostmetricsreceiver/hostmetricsreceiver.h"
#include "receiver/journaldreceiver/journaldreceiver.h"
#include "receiver/otlpreceiver/factory.h"
#include "receiver/prometheusreceiver/factory.h"
#include "receiver/sqlqueryreceiver/sqlqueryreceiver.h"
#include "receiver/syslogreceiver/syslogreceiver.h"
#include "receiver/tcplogreceiver/tcplogreceiver.h"
#include "receiver/windowseventlogreceiver/windowseventlogreceiver.h"

namespace quarnel::components {

Result<component::factory::Factories> Components() {
  // The log receivers' `operators` sections name these types; they are
  // registered when a configuration first looks one up, so that a
  // configuration without log receivers runs none of their code.
  operators::RegisterOnFirstUse(builtin::RegisterOperators);
  return component::factory::MakeFactories({
      .receivers = {otlpreceiver::NewFactory(), filelogreceiver::NewFactory(), journaldreceiver::NewFactory(),
                    syslogreceiver::NewFactory(), tcplogreceiver::NewFactory(), windowseventlogreceiver::NewFactory(),
                    hostmetricsreceiver::NewFactory(), sqlqueryreceiver::NewFactory(),
                    dockerstatsreceiver::NewFactory(), prometheusreceiver::NewFactory()},
      .processors = {memorylimiterprocessor::NewFactory(), batchprocessor::NewFactory(),
                     resourceprocessor::NewFactory(), resourcedetectionprocessor::NewFactory(),
                     attributesprocessor::NewFactory(), k8sattributesprocessor::NewFactory(),
                     transformprocessor::NewFactory(), filterprocessor::NewFactoryWithOptions()},
      .exporters = {otlphttpexporter::NewFactory()},
      .extensions = {filestorage::NewFactory(), healthcheckextension::NewFactory(), opampextension::NewFactory()},
      .connectors = {},
  });
}

}  // namespace quarnel::components
