#ifndef ZOLM_AUTO_UNLINK_H
#define ZOLM_AUTO_UNLINK_H

// Removal of a temporary file at scope exit:
//   std::string tmp = mktmpname();
//   Auto_Unlink remove_tmp = defer_unlink(&tmp);
// The path object stays the caller's; only the file is removed, and only
// when the path is not empty. A failed removal is ignored.

#include <ace/OS_NS_unistd.h>

#include <cerrno>
#include <memory>
#include <string>

template <typename Path>
struct Unlink_Deleter
{
  void operator()(const Path *path) const
  {
    if (path == nullptr || path->empty())
      return;
    // Clean-up must not change the errno a caller may still report.
    int const saved = errno;
    ACE_OS::unlink(path->c_str());
    errno = saved;
  }
};

typedef std::unique_ptr<const std::string, Unlink_Deleter<std::string>> Auto_Unlink;

inline Auto_Unlink defer_unlink(const std::string *path)
{
  return Auto_Unlink(path);
}

#endif
