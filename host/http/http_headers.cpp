/*
 * Keeps header fields in a vector and finds them by a linear scan that ignores case, which
 * preserves insertion order. The calls by number translate to a name and go through the calls by
 * name; an unknown number gives a null name, which get answers with null and put ignores.
 */
#include "http/http_headers.h"

#include "http/http_defs.h"

#include <strings.h>

HTTP_Headers::Fields::iterator HTTP_Headers::find(const char *name)
{
  for (auto it = fields_.begin(); it != fields_.end(); ++it)
  {
    if (strcasecmp(it->first.c_str(), name) == 0)
      return it;
  }
  return fields_.end();
}

HTTP_Headers::Fields::const_iterator HTTP_Headers::find(const char *name) const
{
  for (auto it = fields_.begin(); it != fields_.end(); ++it)
  {
    if (strcasecmp(it->first.c_str(), name) == 0)
      return it;
  }
  return fields_.end();
}

const char *HTTP_Headers::get(int head, bool) const
{
  return get(http_head_string(head, 0));
}

const char *HTTP_Headers::get(const char *name) const
{
  if (name == nullptr)
    return nullptr;
  auto it = find(name);
  return it != fields_.end() ? it->second.c_str() : nullptr;
}

void HTTP_Headers::put(int head, const char *value, bool replace)
{
  put(http_head_string(head, 0), value, replace);
}

void HTTP_Headers::put(const char *name, const char *value, bool replace)
{
  if (name == nullptr || *name == '\0')
    return;
  auto it = find(name);
  if (value == nullptr)
  {
    if (it != fields_.end())
      fields_.erase(it);
    return;
  }
  // An empty value is replaced even without the replace flag, so "b" is not stored as ", b"; "a"
  // and then "b" gives "a, b".
  if (it == fields_.end())
    fields_.emplace_back(name, value);
  else if (replace || it->second.empty())
    it->second = value;
  else
    it->second.append(", ").append(value);
}
