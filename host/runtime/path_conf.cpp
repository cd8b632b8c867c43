/*
 * Builds product paths from a prefix, checking each variable part before it is joined. Both
 * constructors start with expand, which fills in the component name and hands the result to
 * product_path. The longer one then checks id and basename, makes the directory if asked, and
 * stores the path as its last step, so an early return leaves the object invalid.
 */
#include "runtime/path_conf.h"

#include "runtime/get_env_r.h"
#include "runtime/install_root.h"
#include "runtime/mkdir_p.h"

#include <ace/Log_Msg.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace
{
  // One plain file-system name: not empty, no '/', not "." or "..".
  bool is_plain_name(const std::string &name)
  {
    // An embedded NUL would cut the path short in c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
  }

  void replace_all(std::string &text, const std::string &from, const std::string &to)
  {
    // Resumes after the inserted text, so a replacement that contains the searched text cannot
    // loop for ever.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
      text.replace(pos, from.size(), to);
  }
}

std::string Path_Conf::component()
{
  std::string name = get_env_r("COMPONENT");
  return name.empty() ? std::string("agent") : name;
}

std::string Path_Conf::expand(const char *prefix)
{
  if (prefix == nullptr || *prefix == '\0')
    return std::string();
  std::string path(prefix);
  if (path.find("$COMPONENT") != std::string::npos || path.find("${COMPONENT}") != std::string::npos)
  {
    std::string const name = component();
    if (!is_plain_name(name))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refused COMPONENT '%C': not a plain name.\n"), name.c_str()));
      return std::string();
    }
    replace_all(path, "${COMPONENT}", name);
    replace_all(path, "$COMPONENT", name);
  }
  return product_path(path);
}

Path_Conf::Path_Conf(const char *prefix) : prefix_(expand(prefix))
{
}

Path_Conf::Path_Conf(const char *prefix, const char *id, bool create, const char *basename, mode_t mode)
{
  std::string path = expand(prefix);
  if (path.empty())
    return;
  // Both parts are checked before mkdir_p runs, so a refused basename leaves no directory behind.
  for (const char *part : {id, basename})
  {
    if (part == nullptr || *part == '\0')
      continue;
    if (!is_plain_name(part))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refused path part '%C' under %C: not a plain name.\n"), part, path.c_str()));
      return;
    }
  }
  // Keeps "/x/" joined with "id" from becoming "/x//id"; a lone "/" stays.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (id != nullptr && *id != '\0')
    path += '/' + std::string(id);
  // Runs before basename is added, so the file name is not made a directory.
  if (create && !mkdir_p(path, mode))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create directory %C, %m\n"), path.c_str()));
    return;
  }
  if (basename != nullptr && *basename != '\0')
    path += '/' + std::string(basename);
  prefix_ = std::move(path);
}
