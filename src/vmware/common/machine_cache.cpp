/*
 * Makes unique local file names by appending a random uuid to a base name. One function places the
 * name in a machine's cache directory through Path_Conf, the other beside a given path; the file
 * itself is left for the caller to create.
 */
#include "vmware/common/machine_cache.h"

#include "runtime/path_conf.h"
#include "runtime/uuid_string.h"

#include <ace/Log_Msg.h>

const char *const VMWARE_CACHE_DIR = "/var/cache/quorvan/kestrum3/vmware";

namespace
{
const mode_t CACHE_DIR_MODE = 0750;
}

std::string machine_cache_file(const std::string &id, const std::string &base)
{
  if (id.empty() || base.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to make a local file name for %C in the cache of %C\n"),
               base.c_str(), id.c_str()));
    return std::string();
  }
  std::string const name = base + "." + uuid_string();
  Path_Conf path(VMWARE_CACHE_DIR, id.c_str(), true, name.c_str(), CACHE_DIR_MODE);
  if (!path.valid())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to make a local file name for %C in the cache of %C\n"),
               base.c_str(), id.c_str()));
    return std::string();
  }
  return std::move(path).str();
}

std::string sibling_temp_file(const std::string &path)
{
  size_t const slash = path.rfind('/');
  // The slash stays in dir: "/a/b.vmx" splits into "/a/" and "b.vmx", giving "/a/.b.vmx." plus the
  // uuid.
  std::string const dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos)
    return "./." + name + "." + uuid_string();
  return dir + "." + name + "." + uuid_string();
}
