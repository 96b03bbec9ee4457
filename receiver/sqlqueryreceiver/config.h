// The SQL query receiver's configuration: the keys of the SQL query layer's
// configuration (internal/sqlquery/config.h) directly in the section, and
// `max_open_conn`.
#pragma once

#include "cfgmap/conf.h"
#include "internal/sqlquery/config.h"

namespace quarnel::sqlqueryreceiver {

struct Config {
  sqlquery::Config config = DefaultQueryConfig();
  int max_open_conn = 0;

  static sqlquery::Config DefaultQueryConfig();
  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::sqlqueryreceiver
