// Helpers shared by the data model's tests.
#pragma once

#include <gtest/gtest.h>

#include "featuregate/registry.h"
#include "tdata/internal/pool.h"

namespace quarnel::tdata {

// Switches record pooling on or off for one test and restores it after.
class ScopedPooling {
 public:
  explicit ScopedPooling(bool on) : was_(UseProtoPoolingGate().IsEnabled()) { Set(on); }
  ~ScopedPooling() { Set(was_); }

 private:
  static void Set(bool on) {
    Error err = featuregate::GlobalRegistry().Set("tdata.useProtoPooling", on);
    EXPECT_FALSE(err) << err.Message();
  }
  bool was_;
};

#define EXPECT_MISUSE(stmt, text)                          \
  do {                                                     \
    try {                                                  \
      stmt;                                                \
      ADD_FAILURE() << "expected MisuseError: " << (text); \
    } catch (const ::quarnel::MisuseError& e) {            \
      EXPECT_EQ(std::string(e.what()), std::string(text)); \
    }                                                      \
  } while (0)

inline constexpr const char* kSharedAccess = "invalid access to shared data";

}  // namespace quarnel::tdata
