#include "runtime/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  const bool SANITIZED = true;
#else
  const bool SANITIZED = false;
#endif
#else
  const bool SANITIZED = false;
#endif
}

bool disable_core_dumps()
{
  struct rlimit const none = {0, 0};
  bool const limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
  if (!limited)
    std::fprintf(stderr, "cannot turn core dumps off: %s\n", std::strerror(errno));
  // A core handler reached through a pipe (core_pattern "|...") is not bound
  // by the size limit; an undumpable process reaches none.
  if (!SANITIZED)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return limited;
}
