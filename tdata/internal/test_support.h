// Helpers shared by the data model's tests.
#pragma once

#include <gtest/gtest.h>

#include "featuregate/testing/gate.h"
#include "tdata/internal/pool.h"

namespace quarnel::tdata {

// Switches record pooling on or off for one test and restores it after.
class ScopedPooling : public featuregate::testing::ScopedGate {
 public:
  explicit ScopedPooling(bool on) : ScopedGate(UseProtoPoolingGate(), on) {}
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
