#ifndef RUNTIME_IOVEC_ADVANCE_H
#define RUNTIME_IOVEC_ADVANCE_H

#include <sys/uio.h>

#include <cstddef>

// Moves a gathered write's parts past the sent bytes (what writev or
// sendmsg answered): the parts sent whole are dropped, the first one left
// starts after what of it went.
inline void advance_iovec(struct iovec *&parts, int &count, size_t sent)
{
  while (count > 0 && sent >= parts->iov_len)
  {
    sent -= parts->iov_len;
    ++parts;
    --count;
  }
  if (count > 0)
  {
    parts->iov_base = static_cast<char *>(parts->iov_base) + sent;
    parts->iov_len -= sent;
  }
}

#endif
