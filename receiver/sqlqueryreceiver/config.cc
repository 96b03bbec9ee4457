/*
 * Gives each new Config its starting values, through the member initializer, and the table of its
 * keys.
 */
#include "receiver/sqlqueryreceiver/config.h"

namespace quarnel::sqlqueryreceiver {

using namespace std::chrono_literals;

sqlquery::Config Config::DefaultQueryConfig() {
  sqlquery::Config c;
  c.controller_config.collection_interval = 10s;
  // The logs loop first collects after 1 s, then at 11 s, 21 s; 0 would wait a whole interval.
  c.controller_config.initial_delay = 1s;
  // Zero sets no deadline: a log statement then runs until it ends or is cancelled.
  c.controller_config.timeout = cfgmap::Duration{0};
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::config, "Config"),
          cfgmap::Field("max_open_conn", &Config::max_open_conn)
              .Doc("Most connections the metrics side opens to the database at once; 0 or less: no bound. The "
                   "logs side holds at most 4 of its own, whatever this is.")};
}

}  // namespace quarnel::sqlqueryreceiver
