// A shared library loaded at run time (dlopen) and the functions taken
// from it, for libraries the program uses only in some configurations and
// so does not link.
//
//   DynamicLibrary lib("libcurl", "libcurl.so.4");
//   lib.Resolve(table.curl_easy_init, "curl_easy_init");
//   ...
//   if (Error err = lib.Done()) return err;  // the table is complete
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace quarnel {

class DynamicLibrary {
 public:
  // Loads soname (its symbols bound at once, not exported to later
  // libraries); `what` names it in errors.
  DynamicLibrary(std::string_view what, const char* soname);
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Sets fn to the library's function `name` (null when absent or when the
  // library did not load).
  template <typename F>
  void Resolve(F*& fn, const char* name) {
    static_assert(std::is_function_v<F>);
    fn = reinterpret_cast<F*>(Symbol(name));
  }

  // Empty when the library loaded and had every function asked for; it then
  // stays loaded for the life of the process. Else "cannot load <what>
  // (<soname>): <the loader's reason>" or "...: no function <name>" for the
  // first one missing, and the library is closed (the resolved functions
  // must not be called).
  Error Done();

 private:
  void* Symbol(const char* name);

  std::string what_;
  std::string soname_;
  void* handle_ = nullptr;
  std::string load_error_;
  const char* missing_ = nullptr;
};

// A table of functions filled once: load(table) resolves them through a
// DynamicLibrary and returns its Done(); a table whose load failed is left
// empty. Kept in a function-local static, it loads on first use,
// thread-safe.
template <typename Table>
struct LoadedFunctions {
  template <typename F>
  explicit LoadedFunctions(F&& load) : err(load(table)) {
    if (err) table = Table{};
  }
  Table table{};
  Error err;
};

}  // namespace quarnel

// Defines the function `name` that forwards to the table member of that name
// (the table from `table()`, null while the library is not loaded), or
// returns `fallback`: for the lists of a loaded library's functions, each
// entry result, name, (parameters), (arguments), fallback.
#define QUARNEL_DYNLIB_FORWARD(table, result, name, params, args, fallback) \
  result name params {                                                      \
    const auto* t = table();                                                \
    return t != nullptr ? t->name args : fallback;                          \
  }
