// A place in the text of a statement, condition or value expression, as the
// grammar gives it for every token and parse-tree record.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel::tsl::tslerror {

// Offsets count bytes from 0; lines and columns count from 1, columns in
// characters (code points), not bytes. The file name is always empty for the
// language's texts; an all-zero position means "no place known".
struct LexerPosition {
  std::string filename{};
  int64_t offset = 0;
  int64_t line = 0;
  int64_t column = 0;
};

}  // namespace quarnel::tsl::tslerror
