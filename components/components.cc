/*
 * Builds the table of component factories that a configuration's names are resolved against.
 * Components hands the log operators' registration function to the operator registry, then passes
 * one list of factories per component kind to MakeFactories, which keys them or returns an error.
 * Distribution calls it, moves the table into the larger structure and adds telemetry and module
 * names. Gates are not registered here: RegisterGates does that on its own, so a new component
 * that defines gates needs a call there as well as its entry here.
 */
#include "components/components.h"

#include "exporter/otlphttpexporter/factory.h"
#include "extension/healthcheckextension/factory.h"
#include "extension/opampextension/factory.h"
#include "extension/storage/filestorage/factory.h"
#include "lumbra/operator/builtin/builtin.h"
#include "lumbra/operator/operator.h"
#include "processor/attributesprocessor/factory.h"
#include "processor/batchprocessor/factory.h"
#include "processor/filterprocessor/factory.h"
#include "processor/k8sattributesprocessor/factory.h"
#include "processor/memorylimiterprocessor/factory.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/resourceprocessor/factory.h"
#include "processor/transformprocessor/factory.h"
#include "receiver/apachereceiver/factory.h"
#include "receiver/azureeventhubreceiver/factory.h"
#include "receiver/dockerstatsreceiver/factory.h"
#include "receiver/elasticsearchreceiver/factory.h"
#include "receiver/filelogreceiver/factory.h"
#include "receiver/hostmetricsreceiver/factory.h"
#include "receiver/iisreceiver/factory.h"
#include "receiver/journaldreceiver/factory.h"
#include "receiver/k8sclusterreceiver/factory.h"
#include "receiver/k8sobjectsreceiver/factory.h"
#include "receiver/kafkametricsreceiver/factory.h"
#include "receiver/kubeletstatsreceiver/factory.h"
#include "receiver/mongodbreceiver/factory.h"
#include "receiver/mysqlreceiver/factory.h"
#include "receiver/nginxreceiver/factory.h"
#include "receiver/otlpreceiver/factory.h"
#include "receiver/postgresqlreceiver/factory.h"
#include "receiver/prometheusreceiver/factory.h"
#include "receiver/rabbitmqreceiver/factory.h"
#include "receiver/redisreceiver/factory.h"
#include "receiver/sqlqueryreceiver/factory.h"
#include "receiver/sqlserverreceiver/factory.h"
#include "receiver/syslogreceiver/factory.h"
#include "receiver/tcplogreceiver/factory.h"
#include "receiver/windowseventlogreceiver/factory.h"
#include "receiver/windowsperfcountersreceiver/factory.h"

namespace quarnel::components {

// Each NewFactory in the lists runs on every call, whatever the configuration goes on to use; only
// the operator registration is deferred. The result may hold an error instead of a table, so a
// caller checks ok() before it reads a map, as Distribution does. No entry depends on a
// preprocessor condition: the Windows, IIS and journald receivers are listed on every platform the
// program is built for, and their names stay known there.
Result<component::factory::Factories> Components() {
  // The log receivers' `operators` sections name these types; they are
  // registered when a configuration first looks one up, so that a
  // configuration without log receivers runs none of their code.
  operators::RegisterOnFirstUse(builtin::RegisterOperators);
  // No key is written here: each factory is filed under the type it reports, and under its
  // deprecated alias if it has one. So filestorage is found as "file_storage" and
  // healthcheckextension as "health_check", not by namespace. Listing a factory twice fails the
  // whole table rather than letting the later entry win. The groups follow the order of the
  // struct's fields, which designated initializers require. The connector list is empty on
  // purpose, and components_test.cc expects that, so adding one means changing the test too.
  return component::factory::MakeFactories({
      .receivers = {otlpreceiver::NewFactory(),          filelogreceiver::NewFactory(),
                    journaldreceiver::NewFactory(),      syslogreceiver::NewFactory(),
                    tcplogreceiver::NewFactory(),        windowseventlogreceiver::NewFactory(),
                    hostmetricsreceiver::NewFactory(),   sqlqueryreceiver::NewFactory(),
                    dockerstatsreceiver::NewFactory(),   prometheusreceiver::NewFactory(),
                    kafkametricsreceiver::NewFactory(),  postgresqlreceiver::NewFactory(),
                    apachereceiver::NewFactory(),        nginxreceiver::NewFactory(),
                    iisreceiver::NewFactory(),           windowsperfcountersreceiver::NewFactory(),
                    rabbitmqreceiver::NewFactory(),      redisreceiver::NewFactory(),
                    elasticsearchreceiver::NewFactory(), k8sobjectsreceiver::NewFactory(),
                    kubeletstatsreceiver::NewFactory(),  k8sclusterreceiver::NewFactory(),
                    mongodbreceiver::NewFactory(),       mysqlreceiver::NewFactory(),
                    sqlserverreceiver::NewFactory(),     azureeventhubreceiver::NewFactory()},
      .processors = {memorylimiterprocessor::NewFactory(), batchprocessor::NewFactory(),
                     resourceprocessor::NewFactory(), resourcedetectionprocessor::NewFactory(),
                     attributesprocessor::NewFactory(), k8sattributesprocessor::NewFactory(),
                     transformprocessor::NewFactory(), filterprocessor::NewFactory()},
      .exporters = {otlphttpexporter::NewFactory()},
      .extensions = {filestorage::NewFactory(), healthcheckextension::NewFactory(), opampextension::NewFactory()},
      .connectors = {},
  });
}

}  // namespace quarnel::components
