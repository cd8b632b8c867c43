#ifndef ZOLM_TIME_HELPER_H
#define ZOLM_TIME_HELPER_H

// A time formatted with strftime into a buffer of N characters, in local
// time or UTC. Any failure (no format, a time that cannot be converted, a
// text longer than the buffer) leaves the empty text.

#include <ace/OS_NS_string.h>
#include <ace/OS_NS_time.h>

#include <cstddef>
#include <ctime>

template <size_t N, bool local>
class POSIX_Time_Format
{
public:
  POSIX_Time_Format(time_t time, const char *format)
  {
    buf_[0] = '\0';
    if (format == nullptr)
      return;
    struct tm parts;
    struct tm *converted = local ? ACE_OS::localtime_r(&time, &parts)
                                 : ACE_OS::gmtime_r(&time, &parts);
    if (converted == nullptr)
      return;
    if (ACE_OS::strftime(buf_, N, format, &parts) == 0)
      buf_[0] = '\0';
  }

  const char *c_str() const { return buf_; }
  size_t length() const { return ACE_OS::strlen(buf_); }

protected:
  char buf_[N];
};

#endif
