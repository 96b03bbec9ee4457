/*
 * Makes each component type once, on the first call, and returns the same object by reference from
 * then on.
 */
#include "receiver/filelogreceiver/internal/metadata/metadata.h"

namespace quarnel::filelogreceiver::metadata {

const component::Type& Type() {
  static const component::Type t = component::MustNewType("file_log");
  return t;
}

const component::Type& DeprecatedType() {
  static const component::Type t = component::MustNewType("filelog");
  return t;
}

}  // namespace quarnel::filelogreceiver::metadata
