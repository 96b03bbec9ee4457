/*
 * Opens a library with dlopen and remembers the first failure, so that a caller can resolve a
 * whole table of functions and check once through Done().
 */
#include "internal/base/dynlib.h"

#include <dlfcn.h>

namespace quarnel {

DynamicLibrary::DynamicLibrary(std::string_view what, const char* soname) : what_(what), soname_(soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    load_error_ = why != nullptr ? why : "unknown reason";
  }
}

void* DynamicLibrary::Symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* sym = dlsym(handle_, name);
  // Only the pointer is kept, so name must stay valid until Done(), as a string literal does.
  if (sym == nullptr && missing_ == nullptr) missing_ = name;
  return sym;
}

Error DynamicLibrary::Done() {
  if (handle_ == nullptr) return Errorf("cannot load {} ({}): {}", what_, soname_, load_error_);
  if (missing_ == nullptr) return {};
  dlclose(handle_);
  handle_ = nullptr;
  return Errorf("cannot load {} ({}): no function {}", what_, soname_, missing_);
}

}  // namespace quarnel
