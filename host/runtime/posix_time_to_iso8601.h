#ifndef HOST_RUNTIME_POSIX_TIME_TO_ISO8601_H
#define HOST_RUNTIME_POSIX_TIME_TO_ISO8601_H

// A time in UTC as "%Y-%m-%d %H:%M:%S", the form of the times in job results.
// Built on the runtime's header template, compiled into each user.

#include "zolm/time_helper.h"

class POSIX_Time_To_ISO8601 : public POSIX_Time_Format<32, false>
{
public:
  explicit POSIX_Time_To_ISO8601(time_t time, const char *format = "%Y-%m-%d %H:%M:%S")
    : POSIX_Time_Format<32, false>(time, format)
  {
  }
};

#endif
