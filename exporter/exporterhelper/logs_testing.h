// What the exporter helper's tests build their exporters from: a
// configuration without keys, and logs of n records with a one-letter
// body; and what they read batches by: the bodies of their records.
#pragma once

#include <string>
#include <vector>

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

// Bodies of every record in tree order.
inline std::vector<std::string> Bodies(const tlog::Logs& logs) {
  std::vector<std::string> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    auto sls = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto lrs = sls.At(j).LogRecords();
      for (int k = 0; k < lrs.Len(); ++k) out.push_back(std::string(lrs.At(k).Body().Str()));
    }
  }
  return out;
}

}  // namespace quarnel::exporterhelper
