// The server's log lines are whatever the server (or a client's comment in
// it) wrote: any text must be refused or give an entry without crashing or
// recursing past the depth limit; an accepted line has a command, and the
// command's Extended JSON reads back to the same text (what the receiver
// sends to explain is what the line said).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/mongodbreceiver/ejson.h"
#include "receiver/mongodbreceiver/queries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::mongodbreceiver;
  const std::string line(reinterpret_cast<const char*>(data), size);
  SlowQueryEntry e;
  if (!ParseLogLine(line, e)) return 0;
  if (e.command.fields.empty()) std::abort();
  const std::string json = ToJSON(e.command);
  auto back = ParseExtendedJSON(json);
  if (!back.ok() || ToJSON(*back) != json) std::abort();
  (void)ObfuscateCommand(StripCommand(e.command, kStrippedCommandKeys));
  (void)PlanJSON(ObfuscateExplainPlan(Value::Doc(e.command)));
  return 0;
}
