/*
 * Picks the root anew on each call; product_path() joins it to the path without adding a slash.
 */
#include "runtime/install_root.h"

#include <cstdlib>

const char *install_root()
{
#ifndef KESTRUM_PRODUCTION_BUILD
  if (const char *root = std::getenv("KESTRUM_INSTALL_ROOT"))
    return root;
#endif
  return KESTRUM_INSTALL_ROOT;
}

std::string product_path(const std::string &path)
{
  return std::string(install_root()) + path;
}
