#ifndef ZOLM_MEM_MAP_HANDLE_H
#define ZOLM_MEM_MAP_HANDLE_H

// A record of type T shared between processes through a memory-mapped file
// under C::prefix (a product path that may hold $COMPONENT). One side creates
// the file (DEFAULT_SIZE bytes, zero-filled, mode 0640) and the other opens it
// as it is; both map it shared, so each sees the other's writes.
//
//   Mem_Map_Handle<Progress_Info, Progress_Info_Path_Conf, 4096> h;
//   if (h.open(def_id, vm_moid, false, true, 0750) == 0) h->processed_size = n;
//
// A file shorter than T is refused rather than mapped: reading a record past
// the end of its file raises SIGBUS and would take the whole process down.

#include "runtime/path_conf.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>
#include <ace/Mem_Map.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_sys_stat.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <string>

template <class T, class C, size_t DEFAULT_SIZE>
class Mem_Map_Handle
{
  static_assert(sizeof(T) <= DEFAULT_SIZE, "the record must fit the file");

public:
  Mem_Map_Handle() = default;
  Mem_Map_Handle(const Mem_Map_Handle &) = delete;
  Mem_Map_Handle &operator=(const Mem_Map_Handle &) = delete;
  ~Mem_Map_Handle() { close(); }

  // Maps C::prefix/id/basename; 0 on success, -1 after a log line. create
  // makes the file (and C::prefix/id with mode) when missing; an existing
  // file keeps its contents. cloexec keeps the descriptor out of servant
  // processes started later.
  int open(const char *id, const char *basename, bool create, bool cloexec, mode_t mode)
  {
    ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(id, -1);
    ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(basename, -1);
    close();
    Path_Conf path(C::prefix, id, create, basename, mode);
    if (!path.valid())
      return -1;
    int flags = O_RDWR;
    if (create)
      flags |= O_CREAT;
    if (cloexec)
      flags |= O_CLOEXEC;
    return open_i(path.str(), flags);
  }

  T *operator->() const { return get(); }

  T *get() const { return mapped_ ? static_cast<T *>(map_.addr()) : nullptr; }

  // Unmaps and closes the file; harmless when nothing is mapped.
  void close()
  {
    if (mapped_)
    {
      map_.close();
      mapped_ = false;
    }
  }

protected:
  int open_i(const std::string &path, int flags)
  {
    size_t const length = (flags & O_CREAT) ? DEFAULT_SIZE : static_cast<size_t>(-1);
    int prot = PROT_READ;
    if ((flags & O_ACCMODE) == O_RDWR)
      prot = PROT_READ | PROT_WRITE;
    else if ((flags & O_ACCMODE) == O_WRONLY)
      prot = PROT_WRITE;

    // The descriptor is opened here, close-on-exec from the start when asked
    // for, so that no servant started meanwhile on another thread inherits
    // it; the map owns it from here on and closes it with itself.
    if (map_.open(path.c_str(), flags, 0640) != 0)
      return fail(path);
    if (!(flags & O_CREAT) && !long_enough(map_.handle()))
      return fail(path);
    if (map_.map(length, prot, MAP_SHARED) != 0)
      return fail(path);
    mapped_ = true;
    return 0;
  }

  int fail(const std::string &path)
  {
    int const error = errno;
    map_.close();
    errno = error;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to memory map %C, errno=%d, %m\n"), path.c_str(), error));
    return -1;
  }

  // A file that holds at least the whole record.
  static bool long_enough(ACE_HANDLE handle)
  {
    ACE_stat st;
    if (ACE_OS::fstat(handle, &st) != 0)
      return false;
    if (static_cast<unsigned long long>(st.st_size) < sizeof(T))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The mapped file holds %q bytes, less than its %B-byte record.\n"),
                 static_cast<long long>(st.st_size), sizeof(T)));
      errno = EINVAL;
      return false;
    }
    return true;
  }

  mutable ACE_Mem_Map map_;
  bool mapped_ = false;
};

#endif
