#ifndef JSON_SPIRIT_JSON_PARAMS_HELPER_H
#define JSON_SPIRIT_JSON_PARAMS_HELPER_H

// The params list of a job alert: one or two texts, such as the machine's
// name, or its name and uuid.

#include "json_spirit/json_spirit_value.h"

#include <utility>

namespace json_spirit
{
  // result becomes an array holding p1; whatever it held is discarded.
  inline void params_to_array(Value &result, String_type p1)
  {
    Array params;
    params.emplace_back(std::move(p1));
    result = Value(std::move(params));
  }

  // result becomes an array holding p1 then p2.
  inline void params_to_array(Value &result, String_type p1, String_type p2)
  {
    Array params;
    params.reserve(2);
    params.emplace_back(std::move(p1));
    params.emplace_back(std::move(p2));
    result = Value(std::move(params));
  }
}

#endif
