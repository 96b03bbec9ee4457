// Every operator type the log library ships: inputs, parsers, transformers
// and outputs, registered by their type names so a log receiver's
// `operators` section can name any of them. The file input lives with the
// file consumer and is registered by the file log receiver.
#pragma once

namespace quarnel::builtin {

// Registers every shipped operator type; safe to call more than once.
void RegisterOperators();

}  // namespace quarnel::builtin
