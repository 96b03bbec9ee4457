/*
 * Makes the operator types available by calling the Register function of each operator namespace
 * in turn: inputs first, then outputs, parsers and transformers. No type is listed by name here;
 * the names come with the registrations. A new operator needs both its header above and a call
 * below, and an entry in the list of shipped types in the test so that its keys and example are
 * checked.
 */
#include "lumbra/operator/builtin/builtin.h"

#include "lumbra/operator/input/journald/journald.h"
#include "lumbra/operator/input/syslog/syslog.h"
#include "lumbra/operator/input/tcp/tcp.h"
#include "lumbra/operator/input/udp/udp.h"
#include "lumbra/operator/output/file/output.h"
#include "lumbra/operator/output/stdout/output.h"
#include "lumbra/operator/parser/container/container.h"
#include "lumbra/operator/parser/csv/parser.h"
#include "lumbra/operator/parser/jsonarray/parser.h"
#include "lumbra/operator/parser/jsonparser/parser.h"
#include "lumbra/operator/parser/keyvalue/parser.h"
#include "lumbra/operator/parser/regex/parser.h"
#include "lumbra/operator/parser/scope/parser.h"
#include "lumbra/operator/parser/severity/parser.h"
#include "lumbra/operator/parser/syslog/syslog.h"
#include "lumbra/operator/parser/timeparser/parser.h"
#include "lumbra/operator/parser/trace/parser.h"
#include "lumbra/operator/parser/uri/parser.h"
#include "lumbra/operator/transformer/add/add.h"
#include "lumbra/operator/transformer/assignkeys/assignkeys.h"
#include "lumbra/operator/transformer/copy/copy.h"
#include "lumbra/operator/transformer/filter/filter.h"
#include "lumbra/operator/transformer/flatten/flatten.h"
#include "lumbra/operator/transformer/move/move.h"
#include "lumbra/operator/transformer/noop/noop.h"
#include "lumbra/operator/transformer/recombine/recombine.h"
#include "lumbra/operator/transformer/regexreplace/regexreplace.h"
#include "lumbra/operator/transformer/remove/remove.h"
#include "lumbra/operator/transformer/retain/retain.h"
#include "lumbra/operator/transformer/router/router.h"
#include "lumbra/operator/transformer/sanitizeutf8/sanitizeutf8.h"
#include "lumbra/operator/transformer/unquote/unquote.h"

namespace quarnel::builtin {

void RegisterOperators() {
  input::journald::Register();
  // Two namespaces are called syslog: this one registers the input, and parser::syslog further
  // down registers the parser. The qualifier keeps them apart.
  input::syslog::Register();
  input::tcp::Register();
  input::udp::Register();
  file::Register();
  // The namespace is not called stdout because the C library header defines stdout as a macro,
  // which would be replaced in the code.
  stdoutput::Register();
  parser::container::Register();
  parser::csv::Register();
  parser::jsonarray::Register();
  parser::jsonparser::Register();
  parser::keyvalue::Register();
  parser::regex::Register();
  parser::scope::Register();
  parser::severity::Register();
  parser::syslog::Register();
  parser::timeparser::Register();
  parser::trace::Register();
  parser::uri::Register();
  transformer::add::Register();
  // This type depends on the logs.assignKeys gate, which is on by default. The gates are
  // registered before the operators at start-up, so the gate exists by the time this call runs.
  transformer::assignkeys::Register();
  transformer::copy::Register();
  transformer::filter::Register();
  transformer::flatten::Register();
  transformer::move::Register();
  transformer::noop::Register();
  transformer::recombine::Register();
  transformer::regexreplace::Register();
  transformer::remove::Register();
  transformer::retain::Register();
  transformer::router::Register();
  transformer::sanitizeutf8::Register();
  transformer::unquote::Register();
}

}  // namespace quarnel::builtin
