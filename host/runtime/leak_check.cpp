/*
 * Maps the compilers' differing sanitizer signs onto two macros, which choose the function bodies
 * at build time.
 */
#include "runtime/leak_check.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUM_LEAK_CHECK 1
#endif
#if __has_feature(thread_sanitizer)
#define KESTRUM_THREAD_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUM_LEAK_CHECK 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTRUM_THREAD_CHECK 1
#endif

#if defined(KESTRUM_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>

void check_leaks_before_exit()
{
  __lsan_do_leak_check();
}
#else
void check_leaks_before_exit()
{
}
#endif

// A thread sanitizer build answers true as well, although check_leaks_before_exit() does nothing
// there.
bool sanitizer_checks_at_exit()
{
#if defined(KESTRUM_LEAK_CHECK) || defined(KESTRUM_THREAD_CHECK)
  return true;
#else
  return false;
#endif
}
