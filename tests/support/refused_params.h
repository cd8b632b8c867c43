#ifndef TESTS_SUPPORT_REFUSED_PARAMS_H
#define TESTS_SUPPORT_REFUSED_PARAMS_H

#include "support/json_text.h"

#include "json_spirit/json_spirit_value.h"

#include <gtest/gtest.h>

#include <string>

// One way of spoiling a servant's params: a member set to other JSON, or
// removed, and what the reason must say.
struct Params_Case
{
  const char *name;
  const char *key;
  const char *value; // JSON text; null removes the member
  const char *reason;
};

// Loads the params spoilt as the case says and expects them refused with
// its reason, a reason that never quotes the access key ("secret-key") or
// the password ("pw") of the sample.
template <class Params>
void expect_params_refused(json_spirit::Object params, const Params_Case &spoil)
{
  if (spoil.value == nullptr)
    params.erase(spoil.key);
  else
    params[spoil.key] = json(spoil.value);
  Params got;
  std::string error;
  EXPECT_FALSE(got.load(json_spirit::Value(params), error));
  EXPECT_NE(error.find(spoil.reason), std::string::npos) << error;
  EXPECT_EQ(error.find("secret-key"), std::string::npos);
  EXPECT_EQ(error.find("pw"), std::string::npos);
}

#endif
