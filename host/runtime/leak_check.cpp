#include "runtime/leak_check.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUM_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUM_LEAK_CHECK 1
#endif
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
