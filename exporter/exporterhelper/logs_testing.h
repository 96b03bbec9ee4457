// What the exporter helper's tests build their exporters from: a
// configuration without keys, and logs of n records with a one-letter
// body.
#pragma once

#include "cfgmap/codec.h"
#include "tdata/tlog/logs.h"

namespace quarnel::exporterhelper {

struct Dummy {
  static cfgmap::FieldList<Dummy> Fields() { return {}; }
};

inline tlog::Logs MakeLogs(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("r");
  return logs;
}

}  // namespace quarnel::exporterhelper
