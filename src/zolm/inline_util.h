#ifndef ZOLM_INLINE_UTIL_H
#define ZOLM_INLINE_UTIL_H

#include "zolm/string_sprintf.h"

#include <ace/Lib_Find.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_stat.h>
#include <ace/UUID.h>

#include <string>

// A new name in the temporary directory, made unique by a UUID; "" when no
// name can be made. No file is created: whoever creates it should open it
// with O_CREAT | O_EXCL, so that a file someone else placed under the same
// name is never written through.
inline std::string mktmpname()
{
  // The process-wide generator: its lock and clock sequence keep names
  // made in the same instant, by any thread, apart.
  ACE_Utils::UUID_Generator *generator = ACE_Utils::UUID_GENERATOR::instance();
  if (generator == nullptr)
    return std::string();
  ACE_Utils::UUID uuid;
  generator->generate_UUID(uuid, 0x0001, 0x80);
  const ACE_CString *text = uuid.to_string();
  if (text == nullptr || text->length() == 0)
    return std::string();
  char dir[4096];
  if (ACE::get_temp_dir(dir, sizeof dir) == -1)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get temp dir.\n")));
    return std::string();
  }
  return string_sprintf("%s%s", dir, text->c_str());
}

// True for a regular file, following symbolic links.
inline bool is_regular_file(const char *path)
{
  ACE_stat st;
  return path != nullptr && ACE_OS::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

inline bool is_regular_file(const std::string &path)
{
  return is_regular_file(path.c_str());
}

#endif
