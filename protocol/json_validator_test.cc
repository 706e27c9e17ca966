// The JSON grammar a request must satisfy before any field is looked at.
#include "protocol/json_validator.h"

#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

#include "protocol/request.h"

namespace metacached::protocol {
namespace {

// `levels` nested containers, arrays and objects by turns, around the number 1.
std::string nested(size_t levels) {
  std::string doc;
  for (size_t i = 0; i < levels; ++i) doc += i % 2 == 0 ? "[" : "{\"a\":";
  doc += "1";
  for (size_t i = levels; i-- > 0;) doc += i % 2 == 0 ? "]" : "}";
  return doc;
}

TEST(JsonValidatorTest, AcceptsValidDocuments) {
  const std::string accepted[] = {
      "{}", "[]", "\"\"", "0", "-0", "1.5e-3", "2E+10", "-12.25", "true", "false", "null",
      " \t\r\n{\"a\" : [1, {\"b\": null}, \"c\"]} \n",
      "{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uABcd\"}",
      "\"\\ud800\"",                                  // lone surrogate escapes are grammatical
      "\"\x7f\x80\xff\xed\xa0\x80\xc3\"",             // bytes from 0x7F pass unchecked
      "[[],{},[{}]]",
  };
  for (const std::string& doc : accepted) EXPECT_TRUE(validateJson(doc).ok()) << doc << ": " << validateJson(doc).error();
}

TEST(JsonValidatorTest, RefusesInvalidDocuments) {
  const std::string refused[] = {
      "", " \t\r\n",                                              // no value
      "{}{}", "{},", "{}\nx", "{} x", "1 2", "{}\f",              // more after the value
      "\xEF\xBB\xBF{}",                                           // byte-order mark
      "{\"a\":1,}", "[1,]", "[,1]", "{,}", "[1,,2]",               // stray commas
      "{a:1}", "{'a':1}", "['a']", "{\"a\" 1}", "{\"a\":}", "{1:1}",
      "True", "NULL", "nul", "truex", "undefined",
      "+1", "01", "-01", "1.", ".5", "0x1F", "NaN", "Infinity", "-", "1e", "1e+", "-.5",
      std::string("\"a\0b\"", 5), "\"a\tb\"", "\"a\nb\"", "\"\x1f\"",  // raw control bytes
      "\"\\'\"", "\"\\x41\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\U0041\"", "\"\\",
      "\"abc", "{\"a\":1", "[1", "{\"a\"", "[}", "{]", "}", "]",
      nested(10001),
  };
  for (const std::string& doc : refused) EXPECT_FALSE(validateJson(doc).ok()) << doc;
}

TEST(JsonValidatorTest, DepthLimitCountsTheTopLevelAsTheFirstLevel) {
  EXPECT_TRUE(validateJson(nested(10000)).ok());
  EXPECT_TRUE(validateJson(std::string(10000, '[') + std::string(10000, ']')).ok());
  EXPECT_FALSE(validateJson(std::string(10001, '[') + std::string(10001, ']')).ok());
  // The limit holds anywhere in the document, not only along the first branch.
  EXPECT_FALSE(validateJson("[1,[]," + std::string(10000, '[') + std::string(10000, ']') + "]").ok());
  EXPECT_TRUE(validateJson("[1,[]," + std::string(9999, '[') + std::string(9999, ']') + "]").ok());
}

// The socket service decodes on threads with small stacks; the deepest accepted
// document, and a much deeper refused one, must fit in 64 KiB.
TEST(JsonValidatorTest, DeepDocumentsFitASmallStack) {
  struct Outcome {
    std::string deepest = "{\"t\":\"u\",\"z\":" + nested(9999) + ",\"c\":\"g\"}";
    std::string tooDeep = std::string(1 << 20, '[');
    bool deepestOk = false, tooDeepOk = true;
    cachecommand command;
  } outcome;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* o = static_cast<Outcome*>(arg);
    o->deepestOk = decodeRequest(o->deepest, o->command).ok();
    o->tooDeepOk = validateJson(o->tooDeep).ok();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &outcome), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(outcome.deepestOk);
  EXPECT_EQ(outcome.command.ObjectType, "u");
  EXPECT_EQ(outcome.command.Command, "g");
  EXPECT_FALSE(outcome.tooDeepOk);
}

}  // namespace
}  // namespace metacached::protocol
