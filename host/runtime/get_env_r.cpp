/*
 * Guards std::getenv against a null name and copies what it finds.
 */
#include "runtime/get_env_r.h"

#include <cstdlib>

std::string get_env_r(const char *name)
{
  if (name == nullptr)
    return std::string();
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
