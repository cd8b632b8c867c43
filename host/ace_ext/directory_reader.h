#ifndef HOST_ACE_EXT_DIRECTORY_READER_H
#define HOST_ACE_EXT_DIRECTORY_READER_H

// Reads a directory's entries one by one, each with its stat data.
// "." and ".." are left out. A read that fails says whether the directory
// ran out (last_error() 0) or an error stopped it (last_error() its errno).

#include <ace/OS_NS_sys_stat.h>

#include <memory>
#include <string>

// Kinds of reparse points (Windows) to report; nothing on this platform.
typedef unsigned int reparse_types_t;

template <typename TChar>
struct Directory_Entry_T
{
  std::basic_string<TChar> name;
  ACE_stat stat;
  reparse_types_t reparse_types = 0;

  Directory_Entry_T() : stat() {}
};

typedef Directory_Entry_T<char> Directory_Entry;

class Directory_Reader
{
public:
  Directory_Reader();
  ~Directory_Reader();

  Directory_Reader(const Directory_Reader &) = delete;
  Directory_Reader &operator=(const Directory_Reader &) = delete;

  // pattern: a shell wildcard the names must match, or null for all.
  // dereference: stat follows symbolic links (else the link itself).
  bool open(const char *directory, const char *pattern, bool dereference,
            reparse_types_t types);
  bool read(Directory_Entry &entry);
  void close();

  int last_error() const { return impl_ ? impl_->error : 0; }

private:
  struct Impl
  {
    virtual ~Impl() {}
    int error = 0;
  };
  struct Posix_Impl;

  std::unique_ptr<Impl> impl_;
};

#endif
