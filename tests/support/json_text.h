#ifndef TESTS_SUPPORT_JSON_TEXT_H
#define TESTS_SUPPORT_JSON_TEXT_H

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_value.h"

#include <gtest/gtest.h>

#include <string>

// The value of a JSON text written in a test; text that is not JSON fails
// the test and reads as null.
inline json_spirit::Value json(const std::string &text)
{
  json_spirit::Value value;
  EXPECT_TRUE(json_spirit::read(text, value)) << text;
  return value;
}

#endif
