/*
 * Walks a directory with readdir and hands out one entry per read, together with its stat data.
 * open builds a new state object and swaps it in whether or not it succeeds, which closes the
 * directory open before and keeps the error for last_error. read then goes on from that state
 * until it returns false.
 */
#include "ace_ext/directory_reader.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

struct Directory_Reader::Posix_Impl : Directory_Reader::Impl
{
  ~Posix_Impl() override
  {
    if (dir != nullptr)
      ::closedir(dir);
  }

  DIR *dir = nullptr;
  std::string path;
  std::string pattern;
  bool has_pattern = false;
  bool dereference = false;
};

Directory_Reader::Directory_Reader() {}

Directory_Reader::~Directory_Reader() {}

bool Directory_Reader::open(const char *directory, const char *pattern, bool dereference,
                            reparse_types_t types)
{
  std::unique_ptr<Posix_Impl> impl(new Posix_Impl);
  if (directory == nullptr || *directory == '\0')
  {
    impl->error = ENOENT;
    impl_ = std::move(impl);
    return false;
  }
  impl->dir = ::opendir(directory);
  if (impl->dir == nullptr)
  {
    // Saved before the swap below, since closing the previous directory may change errno.
    impl->error = errno;
    impl_ = std::move(impl);
    return false;
  }
  impl->path = directory;
  if (impl->path.back() != '/')
    impl->path += '/';
  impl->has_pattern = pattern != nullptr;
  if (pattern != nullptr)
    impl->pattern = pattern;
  impl->dereference = dereference;
  impl_ = std::move(impl);
  return true;
}

bool Directory_Reader::read(Directory_Entry &entry)
{
  Posix_Impl *impl = static_cast<Posix_Impl *>(impl_.get());
  if (impl == nullptr || impl->dir == nullptr)
    return false;
  for (;;)
  {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must start at 0.
    errno = 0;
    struct dirent *ent = ::readdir(impl->dir);
    if (ent == nullptr)
    {
      impl->error = errno;
      return false;
    }
    const char *name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
      continue;
    // With no flags a leading dot is not special: * also matches .profile.
    if (impl->has_pattern && ::fnmatch(impl->pattern.c_str(), name, 0) != 0)
      continue;
    std::string const full = impl->path + name;
    ACE_stat st;
    int const rc = impl->dereference ? ACE_OS::stat(full.c_str(), &st)
                                     : ACE_OS::lstat(full.c_str(), &st);
    if (rc != 0)
    {
      // An entry removed since readdir saw it, or a dangling link being
      // followed, is no longer there to report.
      if (errno == ENOENT)
        continue;
      // The directory stays open, so another read goes on with the next entry.
      impl->error = errno;
      return false;
    }
    entry.name = name;
    entry.stat = st;
    entry.reparse_types = 0;
    impl->error = 0;
    return true;
  }
}

void Directory_Reader::close()
{
  impl_.reset();
}
