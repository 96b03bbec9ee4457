#include "tsl/grammar_parser.h"

#include <gtest/gtest.h>

namespace quarnel::tsl::grammar {
namespace {

TEST(Grammar, Smoke) { EXPECT_TRUE(ParseStatement("set(x, 1)").ok()); }

}  // namespace
}  // namespace quarnel::tsl::grammar
