// Reading YAML into configuration values.
#pragma once

#include <string_view>

#include "cfgmap/value.h"
#include "internal/base/error.h"

namespace quarnel::cfgmap {

// Parses text as one YAML document (anything after it, a second document
// included, is an error). Plain scalars are typed by the
// YAML 1.2 core schema (null, true/false, decimal/0x/0o integers, floats
// with .inf and .nan); quoted scalars stay text; "<<" merge keys are
// resolved; a key given twice in one mapping is an error. An empty document
// gives null. Errors read "yaml: line N: ...". The event parser of libyaml
// reads the text; typing, merge keys and duplicate checks are done here.
Result<Value> ParseYAML(std::string_view text);

// The place in the text that a ParseYAML error is about; found in the
// error's tree with As<YAMLPlace>. Lines and columns count from 1.
class YAMLPlace final : public ErrorBase {
 public:
  YAMLPlace(Error err, size_t line, size_t column, size_t offset)
      : err_(std::move(err)), line_(line), column_(column), offset_(offset) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  size_t Line() const { return line_; }
  size_t Column() const { return column_; }
  // Byte offset of the place in the text.
  size_t Offset() const { return offset_; }

 private:
  Error err_;
  size_t line_, column_, offset_;
};

}  // namespace quarnel::cfgmap
