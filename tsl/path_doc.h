// One path of a statement context as the reference lists it: how a
// statement writes it, the type it reads as and what it names. Each
// context's path functions keep a table of these beside their code; the
// reference page is generated from the tables and a test parses every row.
#pragma once

#include <string_view>

namespace quarnel::tsl {

struct PathDoc {
  std::string_view path;
  std::string_view type;
  std::string_view meaning;
};

}  // namespace quarnel::tsl
