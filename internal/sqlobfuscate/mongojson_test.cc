/*
 * Compares whole output strings for commands that can be read, and checks that input that cannot
 * be read comes back as a bare "?". The marker word hunter2 stands in for a sensitive value in the
 * refused texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {
namespace {

// Values under these names stay when the name is at the top level, so "find" keeps "users" while
// "limit" turns from 5 into "?".
const MongoJSONOptions kCommandKeys{{"$db", "find", "aggregate", "count", "collection"}};

TEST(ObfuscateMongoJSON, LiteralsGoCollectionAndDatabaseStay) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"find":"users","filter":{"email":"a@b.c","age":{"$gt":30}},"limit":5,"$db":"shop"})",
       R"({"find":"users","filter":{"email":"?","age":{"$gt":"?"}},"limit":"?","$db":"shop"})"},
      // Structure, key order and empty containers stay; wrappers keep their key.
      {R"({"aggregate":1,"pipeline":[{"$match":{"_id":{"$oid":"65f0a1b2c3d4e5f601234567"}}},{"$sort":{"x":-1}}],"cursor":{}})",
       R"({"aggregate":1,"pipeline":[{"$match":{"_id":{"$oid":"?"}}},{"$sort":{"x":"?"}}],"cursor":{}})"},
      {R"({"find":"t","filter":{"$in":[1,"a",null,true]}})", R"({"find":"t","filter":{"$in":["?","?","?","?"]}})"},
      // A keep key below the top level is data like any other.
      {R"({"insert":"t","documents":[{"count":12,"find":"secret","collection":"x"}]})",
       R"({"insert":"?","documents":[{"count":"?","find":"?","collection":"?"}]})"},
      // Kept values are copied whole, nested content included.
      {R"({"count":{"nested":[1,2]},"query":{"a":1}})", R"({"count":{"nested":[1,2]},"query":{"a":"?"}})"},
      {R"({"find":"a\"b<c>","filter":{"s":"x\u0000y"}})", R"({"find":"a\"b<c>","filter":{"s":"?"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ObfuscateMongoJSON(c.in, kCommandKeys), c.want) << c.in;
}

TEST(ObfuscateMongoJSON, WhatCannotBeReadLeaksNothing) {
  EXPECT_EQ(ObfuscateMongoJSON("", kCommandKeys), "");
  // The first text lacks its two closing braces, the next two are valid JSON but not objects, and
  // the last is not JSON at all.
  for (const char* bad : {R"({"find":"users","filter":{"pw":"hunter2")", R"(["hunter2"])", R"("hunter2")", "hunter2"}) {
    EXPECT_EQ(ObfuscateMongoJSON(bad, kCommandKeys), "?") << bad;
  }
  std::string deep = R"({"find":"t","f":)";
  // Every bracket is closed again below, so the text is well formed and only its depth, more than
  // kMaxPlanDepth, makes the parser refuse it.
  for (size_t i = 0; i < kMaxPlanDepth + 5; ++i) deep += "[";
  deep += "\"hunter2\"";
  for (size_t i = 0; i < kMaxPlanDepth + 5; ++i) deep += "]";
  deep += "}";
  EXPECT_EQ(ObfuscateMongoJSON(deep, kCommandKeys), "?");
}

}  // namespace
}  // namespace quarnel::sqlobfuscate
