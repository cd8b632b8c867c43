#ifndef CLIENT_IO_RATE_LIMITS_H
#define CLIENT_IO_RATE_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One bandwidth limit of a job: rate bytes per second (0: unlimited) from
// minute begin to minute end of the week (0 to 10080; begin == end: always).
struct Rate_Control_Entry
{
  uint32_t begin = 0;
  uint32_t end = 0;
  uint64_t rate = 0;
};

// The bandwidth limits of a job definition, towards the storage (dest) and
// from the source (src).
struct Rate_Limits
{
  typedef std::vector<Rate_Control_Entry> Entries_Type;

  static const char *const dest_key;
  static const char *const src_key;

  Entries_Type dest_rate_limits;
  Entries_Type src_rate_limits;

  // Shares each limit among the channels a job runs at once, so that together
  // they keep to it; a limit never drops to unlimited (at least 1 byte/s).
  // 0 channels count as 1.
  void set_rate_limits_by_channels(size_t channels);
};

#endif
